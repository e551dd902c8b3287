#include "saltrune/tcp_daemon.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

using namespace saltrune;

namespace {

// How often the accept loop looks up from the socket to log what the
// SIGCHLD handler recorded and to see the stop flag.
constexpr int kPollMs = 200;
constexpr unsigned kBindRetryMs = 1000;
constexpr unsigned kStopIdleMs = 30;
constexpr unsigned kAcceptErrorPauseMs = 100;
constexpr unsigned kTermGraceMs = 1000;
constexpr unsigned kKillGraceMs = 1000;
constexpr int kDrainReads = 4096;  // 16 KiB of a refused peer's data at most

int32_t g_aiSlots[DAEMON_SLOTS];
// Only the listener logs children's ends, so its own count is the daemon's.
DiagRate g_xSlotEnds("daemon.ended");
// A host that connects again and again, or descriptors that stay short.
DiagRate g_xEndsEarlier("daemon.earlier", true);
DiagRate g_xAccept("daemon.accept");
// A child's names; the diagnostics keep pointing at the log name.
std::string g_sChildService;
std::string g_sChildLog;

// vDeferPreemption was called; in a child: its slot copy names the
// connections it replaces.
bool g_bDeferPreempt = false;
bool g_bReplacesEarlier = false;

std::atomic_ref<int32_t> slot(int32_t* t, int k) { return std::atomic_ref<int32_t>(t[k]); }

// SIGCHLD held off in this thread for a scope. The listener starts its
// control thread with SIGCHLD blocked, so the handler only ever runs on the
// accept loop's thread and a block here keeps it out entirely.
class ChildSignalsHeld {
public:
    ChildSignalsHeld() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &s, &prev_);
    }
    ~ChildSignalsHeld() { pthread_sigmask(SIG_SETMASK, &prev_, nullptr); }
    const sigset_t& prev() const { return prev_; }
    ChildSignalsHeld(const ChildSignalsHeld&) = delete;
    ChildSignalsHeld& operator=(const ChildSignalsHeld&) = delete;

private:
    sigset_t prev_;
};

// Sleeps the whole time, signals or not.
void vSleepMs(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The listener's own end after set-up failed: the thread is already running.
// A failure status, so the daemon is restarted rather than taken as stopped.
[[noreturn]] void vEndListener(FILE* fp) {
    iQueueRemove(_iMyMSQID);
    if (fp) std::fclose(fp);
    std::fflush(nullptr);
    _exit(1);
}

int iFirstFree(int32_t* t) {
    for (int k = 0; k < DAEMON_SLOTS; ++k)
        if (slot(t, k).load(std::memory_order_relaxed) == SLOT_FREE) return k;
    return -1;
}

// Sends sig to the child in slot k only while the slot still holds it: a
// held slot means the child has not been reaped, so its pid is not reused.
void vSignalSlot(int32_t* t, int k, int32_t pid, int sig) {
    ChildSignalsHeld held;
    if (slot(t, k).load(std::memory_order_relaxed) == pid) kill(pid, sig);
}

bool bSlotLeft(int32_t* t, int k, int32_t pid, unsigned ms) {
    for (unsigned waited = 0;; waited += 10) {
        if (slot(t, k).load(std::memory_order_relaxed) != pid) return true;
        if (waited >= ms) return false;
        vSleepMs(10);
    }
}

// One connection at a time: the child of the last one goes first.
void vEndPreviousChild(int32_t* t) {
    const int32_t pid = slot(t, 0).load(std::memory_order_relaxed);
    if (pid <= 0) return;  // unused or starting: nobody to signal
    vSignalSlot(t, 0, pid, SIGTERM);
    if (!bSlotLeft(t, 0, pid, kTermGraceMs)) {
        vSignalSlot(t, 0, pid, SIGKILL);
        bSlotLeft(t, 0, pid, kKillGraceMs);
    }
    vRemoveChildQueue(pid);  // in case the handler has not got there
}

// Closes a connection there is no room for. What the peer has already sent
// is read first, so it sees an orderly close rather than a reset.
void vRefuse(int c) {
    char b[4];
    for (int i = 0; i < kDrainReads && recv(c, b, sizeof b, MSG_DONTWAIT) > 0; ++i) {
    }
    shutdown(c, SHUT_RDWR);
    close(c);
}

// The child's own handle on the configuration file: the inherited one shares
// its file offset with the listener and every other child.
FILE* pOwnConfigHandle(FILE* inherited, const char* sPath) {
    FILE* own = std::fopen(sPath, "rb");
    struct stat a, b;
    if (own && fstat(fileno(own), &a) == 0 && fstat(fileno(inherited), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        std::fclose(inherited);
        inherited = own;
    } else if (own) {
        std::fclose(own);  // replaced since: keep the file that was checked
    }
    std::fseek(inherited, 8, SEEK_SET);
    return inherited;
}

int iBecomeChild(int k, int c, int ls, const sigset_t& prev, int32_t iParentQid, const char* sService,
                 const char* sLogName, const char* sPath, FILE** ppConfig) {
    vSignalLogAfterFork();
    _pSrvrPidTbl = nullptr;  // only the listener keeps slots
    pthread_sigmask(SIG_SETMASK, &prev, nullptr);
    close(ls);

    g_sChildService = sDaemonChildName(sService, k);
    g_sChildLog = sDaemonChildName(sLogName, k);
    _sDiagName = g_sChildLog.c_str();
    vVxDiagInit(_sDiagName);
    vVxDiagSet(static_cast<uint16_t>(_lDiagLevel));

    _iMyMSQID = Init_Child(iParentQid, g_sChildService.c_str());
    ModuleMessage* inherited = _pMsg;
    _pMsg = MSQID_Get_Buffer();
    if (!_pMsg) {
        const int e = errno;
        iQueueRemove(_iMyMSQID);
        errno = e;
        vVxDiagLog(DIAG_FATAL, "Could not obtain message buffer: %m");
        std::exit(1);
    }
    MSQID_Free_Buffer(inherited);
    *ppConfig = pOwnConfigHandle(*ppConfig, sPath);
    vSleepMs(DAEMON_CHILD_SETTLE_MS);
    return c;
}

}  // namespace

namespace saltrune {

void vRemoveChildQueue(pid_t pid) {
    if (pid <= 0) return;
    const int saved = errno;
    const int q = msgget(static_cast<key_t>(pid), 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
    errno = saved;
}

bool RefusalRun::bRefused() { return uRefused_++ == 0; }

unsigned RefusalRun::uServed() {
    const unsigned n = uRefused_;
    uRefused_ = 0;
    return n;
}

void vDeferPreemption() { g_bDeferPreempt = true; }

namespace {
// The parent of pid as /proc gives it, -1 when it is gone; a zombie counts
// as gone.
pid_t iParentOf(pid_t pid) {
    char sPath[32];
    std::snprintf(sPath, sizeof sPath, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(sPath, "r");
    if (!f) return -1;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* e = std::strrchr(buf, ')');
    char st = 0;
    int pp = -1;
    if (!e || std::sscanf(e + 1, " %c %d", &st, &pp) != 2 || st == 'Z' || st == 'X') return -1;
    return pp;
}

bool bGoneWithin(pid_t pid, pid_t parent, unsigned ms) {
    for (unsigned waited = 0;; waited += 10) {
        if (iParentOf(pid) != parent) return true;
        if (waited >= ms) return false;
        vSleepMs(10);
    }
}
}  // namespace

void vPreemptEarlierConnections() {
    if (!g_bReplacesEarlier) return;
    g_bReplacesEarlier = false;
    const pid_t self = getpid();
    const pid_t parent = getppid();
    for (int k = 0; k < DAEMON_SLOTS; ++k) {
        const int32_t pid = g_aiSlots[k];
        // Only a sibling still under the same listener: a pid reused since
        // belongs to somebody else.
        if (pid <= 0 || pid == self || iParentOf(pid) != parent) continue;
        vDiagLogRated(g_xEndsEarlier, DIAG_STATUS, "Ending the earlier connection (%d)", pid);
        kill(pid, SIGTERM);
        if (!bGoneWithin(pid, parent, kTermGraceMs)) {
            if (iParentOf(pid) == parent) kill(pid, SIGKILL);
            bGoneWithin(pid, parent, kKillGraceMs);
        }
        vRemoveChildQueue(pid);
    }
}

void vLogSlotEnded(int iSlot, pid_t pid) {
    vDiagLogRated(g_xSlotEnds, DIAG_DISPLAY, "Server instance %d shutdown (%d).", iSlot + 1, static_cast<int>(pid));
}

DiagRate& xSlotEndRate() { return g_xSlotEnds; }

int iDaemonSlotCount(const char* sPath) {
    const char* dot = std::strrchr(sPath, '.');
    if (!dot || dot == sPath) return 0;
    const char ch = dot[-1];
    return (ch >= '0' && ch <= '9') ? ch - '0' : 0;
}

void vInitSlots(int32_t* t, int iCount) {
    for (int k = 0; k < DAEMON_SLOTS; ++k) slot(t, k).store(SLOT_UNUSED, std::memory_order_relaxed);
    const int n = std::min(iCount - 1, DAEMON_SLOTS);
    for (int k = 0; k < n; ++k) slot(t, k).store(SLOT_FREE, std::memory_order_relaxed);
}

bool bPreemptive(const int32_t* t) {
    return std::atomic_ref<const int32_t>(t[1]).load(std::memory_order_relaxed) == SLOT_UNUSED;
}

std::string sDaemonChildName(std::string_view sName, int iSlot) {
    std::string s(sName);
    const size_t d = s.rfind('d');
    if (d != std::string::npos && iSlot >= 0 && iSlot < DAEMON_SLOTS) s[d] = static_cast<char>('1' + iSlot);
    return s;
}

void vSweepSlots(int32_t* t) {
    ChildSignalsHeld held;
    for (int k = 0; k < DAEMON_SLOTS; ++k) {
        if (slot(t, k).load(std::memory_order_relaxed) == SLOT_STARTING) {
            slot(t, k).store(SLOT_FREE, std::memory_order_relaxed);
            vVxDiagLog(DIAG_STATUS, "Found unstarted Child slot[%d]", k + 1);
        }
    }
    vReapChildren();  // ended children free their slots here
    for (int k = 0; k < DAEMON_SLOTS; ++k) {
        const int32_t pid = slot(t, k).load(std::memory_order_relaxed);
        if (pid <= 0) continue;
        int st;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        // Running (0) keeps the slot; so does any failure but "not a child".
        if (r == pid || (r < 0 && errno == ECHILD)) {
            // Reaped here: a killed child leaves its queue behind. A pid
            // that is no child any more was reaped elsewhere, queue and all.
            if (r == pid) vRemoveChildQueue(pid);
            slot(t, k).store(SLOT_FREE, std::memory_order_relaxed);
            vLogSlotEnded(k, pid);
        }
    }
}

int iTcpDaemon(int32_t iParentQid, const char* sService, const char* sLogName, const char* sPath,
               FILE** ppConfig) {
    FILE* fp = *ppConfig;
    int32_t* t = g_aiSlots;
    vInitSlots(t, 0);
    int rc;
    {
        ChildSignalsHeld held;  // the thread inherits the block
        rc = iStartThread(CheckMessages, CONTROL_THREAD_STACK);
    }
    if (rc != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        iQueueRemove(_iMyMSQID);
        std::fflush(nullptr);
        _exit(1);
    }
    const int n = iDaemonSlotCount(sPath);
    vInitSlots(t, n);
    _pSrvrPidTbl = t;

    uint8_t raw[4];
    if (std::fread(raw, 1, sizeof raw, fp) != sizeof raw) {
        vVxDiagLog(DIAG_FATAL, "Config file %s has no TCP port", sPath);
        vEndListener(fp);
    }
    ByteReader r(raw, sizeof raw);
    const uint16_t wPort = static_cast<uint16_t>(r.u32() & 0xFFFF);

    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) {
        vVxDiagLog(DIAG_FATAL, "TCP daemon failed getting listen socket: %m");
        vEndListener(fp);
    }
    // A restarted daemon must not wait out the old connections' TIME_WAIT.
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // The daemons serve every peer that can connect (writes reach field
    // devices); SALTRUNE_DAEMON_BIND keeps them on one local address.
    if (const char* bind = std::getenv("SALTRUNE_DAEMON_BIND"); bind && *bind) {
        in_addr ia{};
        if (inet_pton(AF_INET, bind, &ia) == 1)
            a.sin_addr = ia;
        else
            vVxDiagLog(DIAG_ERROR, "SALTRUNE_DAEMON_BIND %s is no IPv4 address; listening on all", bind);
    }
    a.sin_port = htons(wPort);
    while (bind(ls, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        vVxDiagLog(DIAG_ERROR, "Bind failed: %m");
        vDrainSignalLog();
        vSleepMs(kBindRetryMs);
    }
    if (listen(ls, n - 1) != 0) {
        vVxDiagLog(DIAG_FATAL, "TCP daemon failed starting listen: %m");
        close(ls);
        vEndListener(fp);
    }
    // Non-blocking, so a connection that goes away between poll and accept
    // cannot hold the loop.
    fcntl(ls, F_SETFL, fcntl(ls, F_GETFL) | O_NONBLOCK);
    vVxDiagLog(DIAG_STATUS, "TCP daemon listening on port %d", wPort);

    bool bOneAtATime = bPreemptive(t);
    bool bDeferred = false;
    if (bOneAtATime && g_bDeferPreempt) {
        // The children end each other; the listener only keeps them apart.
        vInitSlots(t, DAEMON_SLOTS + 1);
        bOneAtATime = false;
        bDeferred = true;
    }
    RefusalRun refusals;
    for (;;) {
        vDrainSignalLog();
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        const int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            vDiagLogRated(g_xAccept, DIAG_STATUS, "Accept failed: %m");
            vSleepMs(kAcceptErrorPauseMs);  // e.g. out of descriptors: do not spin
            continue;
        }
        if (_fReconfigure) {
            // Stopping: the control thread ends the process shortly.
            close(ls);
            close(c);
            for (;;) vSleepMs(kStopIdleMs);
        }
        int k = 0;
        if (bOneAtATime) {
            vEndPreviousChild(t);
        } else if ((k = iFirstFree(t)) < 0) {
            vRefuse(c);
            vSweepSlots(t);
            vDrainSignalLog();
            if (refusals.bRefused()) vVxDiagLog(DIAG_STATUS, "Max daemon processes exceeded");
            continue;
        }
        if (const unsigned uRefused = refusals.uServed())
            vVxDiagLog(DIAG_STATUS, "%u connections refused while every slot was busy", uRefused);
        // The handler must not see the slot between fork and the pid's
        // arrival: a child that ends at once would leave a dead pid behind.
        ChildSignalsHeld held;
        slot(t, k).store(SLOT_STARTING, std::memory_order_relaxed);
        std::fflush(nullptr);
        const pid_t self = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            const int e = errno;
            shutdown(c, SHUT_RDWR);
            close(c);
            errno = e;
            vVxDiagLog(DIAG_FATAL, "Error starting server: %m");
            continue;  // the slot stays starting until a walk or sweep frees it
        }
        if (pid == 0) {
            vEndWithParent(self);  // a connection ends with a listener that dies
            g_bReplacesEarlier = bDeferred;
            return iBecomeChild(k, c, ls, held.prev(), iParentQid, sService, sLogName, sPath, ppConfig);
        }
        slot(t, k).store(pid, std::memory_order_relaxed);
        close(c);
    }
}

}  // namespace saltrune
