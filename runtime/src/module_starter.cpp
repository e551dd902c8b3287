/*
 * Brings a module process up under its launcher and hands it its configuration. Module_Starter
 * sets up signals, version and logging, has Init_Child create the own queue and register it with
 * the parent, then waits in pTakeConfiguration for the file to use. A daemon configuration leads
 * on into iTcpDaemon; otherwise the module gets the open file back, and vReadModuleConfig can read
 * the rest and close it. _iMyMSQID and _pMsg are shared by these steps, and a start that fails
 * once the queue exists removes it before exiting. The remaining functions serve the running
 * module: ends of children, heap trimming and the service log.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "saltrune/clients/root_client.hpp"
#include "saltrune/files/config_header.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/tcp_daemon.hpp"

// Stays -1 until Init_Child has returned, which is why vDieRemovingQueue tests it.
int32_t _iMyMSQID = -1;
ModuleMessage* _pMsg = nullptr;
uint16_t _uVersion = 0;
uint16_t _uRevision = 0;
RtuNode* _pRtuList = nullptr;
int32_t* _pSrvrPidTbl = nullptr;

// Only a program without a revision text of its own uses this one; the
// program's definition takes its place at load time.
__attribute__((weak)) const char* _sVersion = "$Revision: 1.7 $";

using namespace saltrune;

namespace {

// Failures after the configuration request end the module with a non-zero
// status, so the launcher and the operator can tell a refused file from a
// clean stop.
constexpr int kExitConfigFailed = 1;

char g_sRegistered[REGISTER_NAME_MAX + 1];  // the service name as it travelled to the parent
pid_t g_iStarter = 0;                       // the launcher's pid, taken at start-up; 0: none

[[noreturn]] void vDieRemovingQueue(int status) {
    if (_iMyMSQID >= 0) iQueueRemove(_iMyMSQID);
    std::exit(status);
}

void (*g_pfnModuleSignals)(int) = nullptr;  // the module's own, when it named one

void vInstallSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = g_pfnModuleSignals ? g_pfnModuleSignals : Module_Starter_Signal_Handler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a blocking call returns EINTR on a stop signal, so its caller gets to
    // run.
    sa.sa_flags = 0;
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGIO}) sigaction(s, &sa, nullptr);
    // SIGCHLD keeps the starter's handler even when the module named its own for the others, and
    // restarts what can be restarted.
    sa.sa_handler = Module_Starter_Signal_Handler;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
}

const char* pBaseName(const char* s) {
    const char* b = std::strrchr(s, '/');
    return b ? b + 1 : s;
}

void vUsage() {
    std::printf("The command line parameters should be as follows...\n");
    std::printf("MSQID of parent process.\n");
    std::printf("Service name to be reported by Init_Child.\n");
    std::printf("Initial diagnostic service level.\n");
    std::printf("Diagnostic logging module name.\n");
}

// Waits for CMD_CONFIGURE, checks the file and answers the parent. Returns
// the open file positioned after the header, and its path.
FILE* pTakeConfiguration(int32_t iParentQid, std::string& sPath) {
    for (;;) {
        ssize_t n = lMsgRecv(_iMyMSQID, _pMsg, MSG_TEXT_MAX, MT_CONFIGURE);
        if (n < 0) {
            // Any signal with a handler ends the receive, SIGCHLD too, as msgrcv is never
            // restarted; the wait simply begins again.
            if (errno == EINTR) {
                vDrainSignalLog();
                continue;
            }
            vVxDiagLog(DIAG_FATAL, "Failed getting config: %m");
            vDieRemovingQueue(kExitConfigFailed);
        }
        if (_pMsg->uCmd != CMD_CONFIGURE) continue;  // a stray reply or other code

        // The path must end inside what was received.
        ByteReader r = _pMsg->received(static_cast<size_t>(n));
        std::string_view sv = r.sCString();
        if (!r.bOk() || sv.empty()) {
            vVxDiagLog(DIAG_ERROR, "Configuration request without a file name ignored");
            continue;
        }
        const std::string path(sv);
        FILE* fp = std::fopen(path.c_str(), "rb");
        if (!fp) {
            vVxDiagLog(DIAG_FATAL, "Failed to open config file %s: %m", path.c_str());
            vDieRemovingQueue(kExitConfigFailed);
        }
        ModuleConfigHeader h;
        // A file shorter than the header leaves h reset, so the messages below then report its
        // default values.
        if (!bReadConfigHeader(fp, h) || !h.bAccepts(_uVersion, _uRevision)) {
            iQueueRemove(_iMyMSQID);
            std::fclose(fp);
            vVxDiagLog(DIAG_FATAL, "Config file %s wrong version/revision", path.c_str());
            if (h.uVersion != _uVersion)
                vVxDiagLog(DIAG_FATAL, "Version %d must be version %d", h.uVersion, _uVersion);
            else
                vVxDiagLog(DIAG_FATAL, "Revision %d must be equal or below %d", h.uRevision, _uRevision);
            std::exit(kExitConfigFailed);
        }
        // The request buffer itself becomes the reply. It is sent only after the header was
        // accepted, so the parent gets no reply for a refused file.
        _pMsg->iReplyId = _iMyMSQID;
        _pMsg->uCmd |= MSG_REPLY;
        if (iMsgSend(iParentQid, _pMsg, CONFIG_REPLY_LEN) != 0) {
            vVxDiagLog(DIAG_FATAL, "Failed to respond to request: %m");
            iQueueRemove(_iMyMSQID);
            std::fclose(fp);
            std::exit(kExitConfigFailed);
        }
        sPath = path;
        return fp;
    }
}

}  // namespace

namespace saltrune {

// "$Revision: 1.7 $" gives version 1 from the digits after ": " and revision 7 from those after
// the first dot. A part that is not found stays 0.
void vParseVersion(const char* sText, uint16_t* pVersion, uint16_t* pRevision) {
    *pVersion = 0;
    *pRevision = 0;
    if (!sText) return;
    if (const char* c = std::strstr(sText, ": ")) *pVersion = static_cast<uint16_t>(std::strtoul(c + 2, nullptr, 10));
    if (const char* d = std::strchr(sText, '.')) *pRevision = static_cast<uint16_t>(std::strtoul(d + 1, nullptr, 10));
}

// A 'd' right before the first dot of the base name marks a daemon: "gated.cfg" does, "gate.cfg"
// and ".cfg" do not. Dots in directory names do not count.
bool bIsDaemonConfig(const char* sPath) {
    const char* base = pBaseName(sPath);
    const char* dot = std::strchr(base, '.');
    return dot && dot > base && dot[-1] == 'd';
}

const char* sServiceName() { return g_sRegistered; }

// iParent must be the pid taken before the fork. Linux sends the signal when the thread that
// forked ends, not only when its whole process does.
void vEndWithParent(pid_t iParent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // It may have ended between the fork and the line above.
    if (getppid() != iParent) _exit(0);
}

// An orphan is given a new parent, so a changed getppid() means the launcher ended. Before
// Module_Starter has run, g_iStarter is 0 and the answer is false.
bool bParentGone() { return g_iStarter > 0 && getppid() != g_iStarter; }

std::string sHowEnded(int iWaitStatus) {
    char s[64];
    if (WIFSIGNALED(iWaitStatus)) {
        const int sig = WTERMSIG(iWaitStatus);
        // Gives the name without "SIG", or null for a number it does not know: 11 becomes "signal
        // 11 (SIGSEGV)".
        const char* name = sigabbrev_np(sig);
        std::snprintf(s, sizeof s, "signal %d (SIG%s)%s", sig, name ? name : "?",
                      WCOREDUMP(iWaitStatus) ? ", core dumped" : "");
    } else if (WIFEXITED(iWaitStatus)) {
        std::snprintf(s, sizeof s, "exit status %d", WEXITSTATUS(iWaitStatus));
    } else {
        std::snprintf(s, sizeof s, "wait status 0x%x", static_cast<unsigned>(iWaitStatus));
    }
    return s;
}

bool bEndedAbnormally(int iWaitStatus) { return !WIFEXITED(iWaitStatus) || WEXITSTATUS(iWaitStatus) != 0; }

// A function because SIGRTMIN is a run-time value in glibc. The offset must differ from that of
// the wake signal in msg_wait.cpp.
int iDaemonReleaseSignal() { return SIGRTMIN + 4; }

// The handler cancels the death signal set by vEndWithParent in whichever process receives it. It
// must be installed before the children are forked, which inherit it; without it the signal would
// end them by default.
void vArmDaemonRelease() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { prctl(PR_SET_PDEATHSIG, 0); };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(iDaemonReleaseSignal(), &sa, nullptr);
}

void vReleaseDaemonChildren() {
    if (!_pSrvrPidTbl) return;
    for (int k = 0; k < DAEMON_SLOTS; ++k) {
        // Another thread or process may change the slot meanwhile; a single load makes the test
        // and the kill use the same pid.
        const int32_t pid = std::atomic_ref<int32_t>(_pSrvrPidTbl[k]).load(std::memory_order_relaxed);
        // Zero or a negative pid would make kill address whole groups of processes.
        if (pid > 0) kill(pid, iDaemonReleaseSignal());
    }
}

bool bReadConfigHeader(std::FILE* fp, ModuleConfigHeader& h) {
    uint8_t b[ModuleConfigHeader::SIZE];
    if (std::fread(b, 1, sizeof b, fp) != sizeof b) {
        h = {};
        return false;
    }
    ByteReader r(b, sizeof b);
    return h.bRead(r);
}

}  // namespace saltrune

int32_t Init_Child(int32_t iParentQid, const char* sService) {
    // The key is the own pid; MSQID_Kill_Table reads it back from the queue to know whom to
    // signal.
    const int qid = iQueueCreate(static_cast<key_t>(getpid()));
    if (qid < 0) {
        vVxDiagLog(DIAG_ERROR, "Init_Child failed getting MSQID: %m");
        std::exit(1);
    }
    ModuleMessage m;
    std::memset(&m, 0, sizeof m);
    // At most 47 characters of the name travel; the rest of the 57 bytes is zero.
    const size_t len = std::min(std::strlen(sService), REGISTER_NAME_MAX);
    const size_t uSend = saltrune::root::uRegisterRequest(m, MT_REGISTER, qid, std::string_view(sService, len));
    std::memcpy(g_sRegistered, sService, len);
    g_sRegistered[len] = 0;
    if (iMsgSend(iParentQid, &m, uSend) != 0) {
        vVxDiagLog(DIAG_ERROR, "Init_Child failed sending MSQID: %m");
        // Removed through the local id, as _iMyMSQID is set only after the return.
        iQueueRemove(qid);
        std::exit(1);
    }
    return qid;
}

// Call it before Module_Starter, which installs the handlers once, near its start.
void Module_Starter_Use_Signal_Handler(void (*pfnHandler)(int)) { g_pfnModuleSignals = pfnHandler; }

// With a null ppConfig the module is only registered, and no configuration is awaited. With a
// daemon configuration the result is that of iTcpDaemon.
int Module_Starter(int argc, char** argv, FILE** ppConfig) {
    // One arena for every thread: a module's threads allocate little, and
    // an arena of their own costs each of them pages of its own.
    mallopt(M_ARENA_MAX, 1);
    g_iStarter = getppid();
    vInstallSignals();
    vParseVersion(_sVersion, &_uVersion, &_uRevision);

    // Answered ahead of the argument count, and before any queue exists.
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf("%s version %d.%d\n", pBaseName(argv[0]), _uVersion, _uRevision);
        std::exit(0);
    }
    if (argc != 5) {
        vUsage();
        std::exit(1);
    }

    // Comes before the first check that logs, so that its message already has a log name and
    // level.
    saltrune::vDiagFromArgs(argv[4], argv[3]);

    char* end = nullptr;
    const long parent = std::strtol(argv[1], &end, 10);
    // The whole text must be a number: "12x" and an empty text are refused. 0 passes, being a
    // valid System V queue id.
    if (end == argv[1] || *end != 0 || parent < 0 || parent > INT32_MAX) {
        vVxDiagLog(DIAG_FATAL, "Bad parent queue id %s", argv[1]);
        std::exit(1);
    }
    const int32_t iParentQid = static_cast<int32_t>(parent);
    _iMyMSQID = Init_Child(iParentQid, argv[2]);

    _pMsg = MSQID_Get_Buffer();
    if (!_pMsg) {
        iQueueRemove(_iMyMSQID);
        vVxDiagLog(DIAG_FATAL, "Could not obtain message buffer: %m");
        std::exit(1);
    }
    if (!ppConfig) return 0;
    std::string path;
    *ppConfig = pTakeConfiguration(iParentQid, path);
    vArmHeapTrim();
    // The listener stays inside; each child comes back with its connection.
    if (bIsDaemonConfig(path.c_str())) {
        // Must precede iTcpDaemon, so that its children start with the handler in place.
        vArmDaemonRelease();
        return iTcpDaemon(iParentQid, argv[2], argv[4], path.c_str(), ppConfig);
    }
    return 0;
}

namespace saltrune {

// Takes the file over: it is closed and fp set to null, so a second call returns an empty body.
// Content beyond uMax is left unread without a message.
std::vector<uint8_t> vReadModuleConfig(FILE*& fp, size_t uMax) {
    std::vector<uint8_t> body;
    if (!fp) return body;
    // Grown as it is read: a buffer of the bound would touch a megabyte in
    // every module for files of a few hundred bytes.
    uint8_t chunk[4096];
    while (body.size() < uMax) {
        // With uMax 5000 the reads ask for 4096 and then 904 bytes.
        const size_t want = std::min(sizeof chunk, uMax - body.size());
        const size_t got = std::fread(chunk, 1, want, fp);
        body.insert(body.end(), chunk, chunk + got);
        // A short read is the end of the file or an error; either way what came so far is kept.
        if (got < want) break;
    }
    body.shrink_to_fit();
    std::fclose(fp);
    fp = nullptr;
    return body;
}

namespace {
std::atomic<bool> g_bTrimArmed{false};
}

void vArmHeapTrim() { g_bTrimArmed.store(true, std::memory_order_relaxed); }

// Gives the heap left over from start-up back to the system once, just before the main thread
// first waits on the own queue. Type 0 counts as well, since it takes any message.
void vTrimHeapBeforeFirstWait(int qid, long type) {
    if (!g_bTrimArmed.load(std::memory_order_relaxed)) return;
    if (qid < 0 || qid != _iMyMSQID || (type != 0 && type != MT_MAIN_LOOP)) return;
    if (syscall(SYS_gettid) != getpid()) return;  // the control threads wait from the start
    // Disarmed first, so later waits cost only the load above.
    g_bTrimArmed.store(false, std::memory_order_relaxed);
    malloc_trim(0);
}

void vDiagFromArgs(const char* sLogName, const char* sLevel) {
    _sDiagName = sLogName;
    vVxDiagInit(_sDiagName);
    _lDiagLevel = uDiagClamp(static_cast<uint32_t>(std::strtol(sLevel, nullptr, 10)));
    vVxDiagSet(static_cast<uint16_t>(_lDiagLevel));
}

// Slashes become underscores to keep the log a single file in /tmp: service "a/b" gives
// "/tmp/a_b.log" as the path passed to sSysPath.
std::string sServiceLogPath(const std::string& sService) {
    std::string name = sService;
    for (char& c : name)
        if (c == '/') c = '_';
    return sSysPath("/tmp/" + name + ".log");
}

// Each open empties the log. A symbolic link in its place makes the open fail, and programs
// started by exec do not inherit the descriptor.
int iOpenServiceLog(const std::string& sService) {
    return ::open(sServiceLogPath(sService).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

std::FILE* pOpenServiceLog(const std::string& sService) {
    const int fd = iOpenServiceLog(sService);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "w");
    if (!f) {
        // close may overwrite errno, and the caller should see why fdopen failed.
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

}  // namespace saltrune
