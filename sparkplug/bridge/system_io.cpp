// The bridge's real IO: libmosquitto, System V queues, the clock, files and
// signals. Signal handlers only set flags; the loop acts on them.
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bridge.hpp"
#include "saltrune/private_shm.hpp"

namespace spbridge {

namespace {

// A handler ORs bits in here, bStopSignalled peeks at them without clearing, and uTakeSignals
// hands them to the loop and zeroes them. A wait cut short by a stop therefore still leaves the
// bit for the loop to find.
volatile sig_atomic_t g_iSignals = 0;

// A reply wait's alarm repeats after this, so one that fired just before
// the receive began cannot leave it blocked.
constexpr long ALARM_REPEAT_US = 20000;

// The empty body is enough: a caught SIGALRM makes a blocked msgrcv return EINTR, while the
// default action would end the process and ignoring it would leave the receive blocked.
void vOnAlarm(int) {}

// Each signal is one bit, so several of a kind arriving before the next take count as one.
void vfMySigHandler(int sig) {
    switch (sig) {
        case SIGINT:
        case SIGTERM: g_iSignals = g_iSignals | static_cast<int>(SIG_INT); break;
        case SIGPIPE: g_iSignals = g_iSignals | static_cast<int>(SIG_PIPE); break;
        case SIGCHLD: g_iSignals = g_iSignals | static_cast<int>(SIG_CHLD); break;
        case SIGUSR1: g_iSignals = g_iSignals | static_cast<int>(SIG_USR1); break;
        default: break;
    }
}

// SIG_PIPE ends a wait just as SIG_INT does; SIG_CHLD and SIG_USR1 do not, so a child ending never
// cuts a reply wait short.
bool bStopSignalled() { return (g_iSignals & static_cast<int>(SIG_INT | SIG_PIPE)) != 0; }

// The monotonic clock keeps the wait bounds right when the wall clock is set.
struct timespec tsMono() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}
// The nanosecond part may be negative and still comes out right: from 10 s 900000000 ns to 12 s
// 100000000 ns is 2000 - 800 = 1200 ms.
long long llMsSince(const timespec& a) {
    const timespec n = tsMono();
    return (n.tv_sec - a.tv_sec) * 1000LL + (n.tv_nsec - a.tv_nsec) / 1000000;
}
// Keep us below 1000000, as nanosleep refuses a nanosecond field of a full second. A signal ends
// the nap early, which suits iSend: it tries again anyway.
void vNap(long us) {
    struct timespec t {0, us * 1000};
    nanosleep(&t, nullptr);
}

// Owns the mosquitto client and the process's own message queue. Sends go to whatever queue id the
// caller names, receives come only from the own queue, and broker events reach the bridge only
// from inside iMqttLoop.
class SystemIo final : public BridgeIo {
public:
    SystemIo() {
        struct sigaction sa {};
        sa.sa_handler = vfMySigHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // waits see EINTR and look at the flags
        for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1}) sigaction(s, &sa, nullptr);
        // Ends a blocked reply wait at its bound.
        struct sigaction al {};
        al.sa_handler = vOnAlarm;
        sigemptyset(&al.sa_mask);
        al.sa_flags = 0;
        sigaction(SIGALRM, &al, nullptr);
    }
    // Both calls reset what they release, so it does no harm if they already ran at shutdown.
    ~SystemIo() override {
        vRemoveOwnQueue();
        vMqttDestroy();
    }

    bool bMqttCreate(const MqttConnectParams& p) override {
        mosquitto_lib_init();
        // Set before the client is made, so vMqttDestroy still undoes the library init when
        // mosquitto_new fails.
        bLib_ = true;
        // A null id lets the library make one up, which it accepts only with a clean session;
        // otherwise it returns null. Passing this makes it the obj of the callbacks below.
        mosq_ = mosquitto_new(p.sClientId.empty() ? nullptr : p.sClientId.c_str(), p.bCleanSession, this);
        if (!mosq_) return false;
        // The library wants plain function pointers, so the lambdas capture nothing and get the
        // object back through obj. An event that comes while pCur_ is null is dropped.
        mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* obj, int rc) {
            auto* io = static_cast<SystemIo*>(obj);
            if (io->pCur_) vOnConnect(*io->pCur_, rc);
        });
        // The message belongs to the library and is freed after the callback, so vOnMessage must
        // copy whatever it keeps.
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* m) {
            auto* io = static_cast<SystemIo*>(obj);
            if (io->pCur_ && m)
                vOnMessage(*io->pCur_, m->topic, static_cast<const uint8_t*>(m->payload), m->payloadlen);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* obj, int mid, int n, const int* qos) {
            auto* io = static_cast<SystemIo*>(obj);
            // A missing list or a negative count becomes an empty span.
            if (io->pCur_) vOnSubscribe(*io->pCur_, mid, {qos, qos ? static_cast<size_t>(n < 0 ? 0 : n) : 0});
        });
        mosquitto_log_callback_set(mosq_, [](mosquitto*, void* obj, int, const char* line) {
            auto* io = static_cast<SystemIo*>(obj);
            if (io->pCur_ && line) vOnLog(*io->pCur_, line);
        });
        return true;
    }

    // Login and will travel in the CONNECT packet, so both are set before connecting. Success here
    // does not mean the broker accepted: its answer comes later through vOnConnect, during
    // iMqttLoop.
    int iMqttConnect(const MqttConnectParams& p) override {
        if (!mosq_) return MOSQ_ERR_INVAL;
        if (p.bLogin) {
            const int rc = mosquitto_username_pw_set(mosq_, p.sUser.c_str(), p.sPassword.c_str());
            if (rc != MOSQ_ERR_SUCCESS) return rc;
        }
        int rc = mosquitto_will_set(mosq_, p.sWillTopic.c_str(), static_cast<int>(p.abWill.size()),
                                    p.abWill.empty() ? nullptr : p.abWill.data(), p.iWillQos, p.bWillRetain);
        if (rc != MOSQ_ERR_SUCCESS) return rc;
        if (p.sHost.empty()) return MOSQ_ERR_INVAL;
        return mosquitto_connect(mosq_, p.sHost.c_str(), p.iPort, p.iKeepAlive);
    }

    int iMqttPublish(const std::string& sTopic, std::span<const uint8_t> payload, int iQos, bool bRetain) override {
        if (!mosq_) return MOSQ_ERR_INVAL;
        return mosquitto_publish(mosq_, nullptr, sTopic.c_str(), static_cast<int>(payload.size()),
                                 payload.empty() ? nullptr : payload.data(), iQos, bRetain);
    }

    // The id stored in piMid comes back as mid in vOnSubscribe, which lets the caller match an
    // acknowledgement to its request.
    int iMqttSubscribe(const std::string& sTopic, int iQos, int* piMid) override {
        if (!mosq_) return MOSQ_ERR_INVAL;
        return mosquitto_subscribe(mosq_, piMid, sTopic.c_str(), iQos);
    }

    int iMqttLoop(Bridge& b) override {
        if (!mosq_) return MOSQ_ERR_INVAL;
        // The former value is put back rather than null, so a nested call from a callback leaves
        // the outer one's bridge in place.
        Bridge* prev = pCur_;
        pCur_ = &b;
        // With timeout 0 the call does not wait for the network; the caller sets the pace.
        const int rc = mosquitto_loop(mosq_, 0, 1);
        pCur_ = prev;
        return rc;
    }

    void vMqttDestroy() override {
        if (mosq_) mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        if (bLib_) mosquitto_lib_cleanup();
        bLib_ = false;
    }

    // The key is the pid, and IPC_EXCL makes a queue already under that key show up as EEXIST
    // instead of being silently shared. On failure iOwn_ becomes -1 and lRecv refuses to run.
    int32_t iCreateOwnQueue() override {
        const key_t key = static_cast<key_t>(getpid());
        int q = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
        if (q < 0 && errno == EEXIST) {
            // Left by an ended process that had our pid: ours now.
            const int old = msgget(key, 0);
            // Removed rather than reused, so that old messages in it are not taken for replies.
            if (old >= 0) msgctl(old, IPC_RMID, nullptr);
            q = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
        }
        iOwn_ = q;
        return q;
    }

    // System V queues outlive their process, so this has to be done explicitly.
    void vRemoveOwnQueue() override {
        if (iOwn_ >= 0) msgctl(iOwn_, IPC_RMID, nullptr);
        iOwn_ = -1;
    }

    // uLen counts the bytes after lType, as msgsnd does. Returns 0, or -1 with errno set.
    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) override {
        if (iQid < 0 || uLen > MSG_TEXT_MAX) {
            errno = EINVAL;
            return -1;
        }
        const timespec start = tsMono();
        for (;;) {
            // IPC_NOWAIT even for a waiting send: the wait is a poll every 2 ms, so the time bound
            // and the stop flags get checked between tries.
            if (msgsnd(iQid, &m, uLen, IPC_NOWAIT) == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EAGAIN || !bWait) return -1;
            // A full queue is waited for, but not for ever.
            if (llMsSince(start) >= REPLY_WAIT_MS || bStopSignalled()) {
                // A stop signal reports ETIMEDOUT too, so the caller cannot tell the two apart by
                // errno.
                errno = ETIMEDOUT;
                return -1;
            }
            vNap(2000);
        }
    }

    ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) override {
        if (iOwn_ < 0) {
            errno = EIDRM;
            return -1;
        }
        if (uLimit > MSG_TEXT_MAX) uLimit = MSG_TEXT_MAX;
        // A message already there is returned without arming the timer, even after a stop signal.
        // MSG_NOERROR cuts a longer message to uLimit instead of failing and leaving it queued.
        const ssize_t n = msgrcv(iOwn_, &m, uLimit, lType, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0 || bNoWait || (errno != ENOMSG && errno != EINTR)) return n;
        // A blocking receive takes the reply the moment it lands; the alarm bounds it.
        const timespec start = tsMono();
        for (;;) {
            if (bStopSignalled()) {
                errno = EINTR;
                return -1;
            }
            const long long left = iWaitMs - llMsSince(start);
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            struct itimerval it {};
            // With 1500 ms left this gives 1 s and 500000 us. Since left is at least 1, the value
            // is never zero, which would disarm the timer.
            it.it_value.tv_sec = static_cast<time_t>(left / 1000);
            it.it_value.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
            it.it_interval.tv_usec = ALARM_REPEAT_US;
            setitimer(ITIMER_REAL, &it, nullptr);
            const ssize_t k = msgrcv(iOwn_, &m, uLimit, lType, MSG_NOERROR);
            // Saved because the setitimer below may change errno.
            const int e = errno;
            struct itimerval off {};
            // A zero value disarms the repeating alarm, which would otherwise interrupt later
            // sleeps and reads.
            setitimer(ITIMER_REAL, &off, nullptr);
            if (k >= 0) return k;
            // EINTR may be the alarm or another signal; the top of the loop decides by the flags
            // and the time left.
            if (e != EINTR) {
                errno = e;
                return -1;
            }
        }
    }

    time_t tNow() override { return time(nullptr); }

    void vSleepMs(uint32_t uMs) override {
        struct timespec t {static_cast<time_t>(uMs / 1000), static_cast<long>(uMs % 1000) * 1000000L};
        // The unslept rest is written back to t, so after SIGCHLD or SIGUSR1 the sleep goes on for
        // what remains, and only a stop ends it early.
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
            if (bStopSignalled()) return;
        }
    }

    void vTimeZone(long& lOffset, int& iDst) override {
        tzset();
        const time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        // Seconds east of UTC, with daylight saving already included when it is in force.
        lOffset = tm.tm_gmtoff;
        iDst = tm.tm_isdst > 0 ? 1 : 0;
    }

    bool bLocalTime(time_t t, std::tm& out) override { return localtime_r(&t, &out) != nullptr; }

    bool bReadFile(const std::string& sPath, std::string& sOut, size_t uMax) override {
        sOut.clear();
        const int fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > uMax) {
            // st starts zeroed, so a failed fstat has mode 0 and reports EINVAL, as a directory
            // does; only a regular file that is too large gives EFBIG.
            const int e = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
            close(fd);
            errno = e;
            return false;
        }
        char buf[8192];
        for (;;) {
            const ssize_t k = read(fd, buf, sizeof buf);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) {
                const int e = errno;
                close(fd);
                errno = e;
                return false;
            }
            if (k == 0) break;
            sOut.append(buf, static_cast<size_t>(k));
            // Checked again because the file may grow after fstat. Exactly uMax bytes still pass.
            if (sOut.size() > uMax) {
                close(fd);
                errno = EFBIG;
                return false;
            }
        }
        close(fd);
        return true;
    }

    bool bStat(const std::string& sPath, off_t& size, bool& bRegular) override {
        struct stat st {};
        if (stat(sPath.c_str(), &st) != 0) return false;
        size = st.st_size;
        bRegular = S_ISREG(st.st_mode);
        return true;
    }

    // The text goes to a .new file beside the target and is renamed over it, so a reader sees the
    // old content or the new, and a failed write leaves the old file alone.
    int iWriteFile(const std::string& sPath, std::string_view text, mode_t mode) override {
        const std::string tmp = sPath + ".new";
        // A leftover from an interrupted write would make O_EXCL fail.
        unlink(tmp.c_str());
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return -1;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t k = write(fd, text.data() + done, text.size() - done);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) {
                const int e = errno;
                close(fd);
                unlink(tmp.c_str());
                errno = e;
                return -1;
            }
            done += static_cast<size_t>(k);
        }
        // The umask may have taken bits from the mode given to open; this sets it exactly.
        fchmod(fd, mode);
        // Some file systems report a write error only at close, so that is checked before the old
        // file is replaced.
        if (close(fd) != 0 || rename(tmp.c_str(), sPath.c_str()) != 0) {
            const int e = errno;
            unlink(tmp.c_str());
            errno = e;
            return -1;
        }
        return 0;
    }

    std::FILE* pOpen(const std::string& sPath, const char* sMode) override { return std::fopen(sPath.c_str(), sMode); }

    std::string sRealPath(const std::string& sPath) override {
        char buf[PATH_MAX];
        return realpath(sPath.c_str(), buf) ? std::string(buf) : std::string();
    }

    void vOut(std::string_view s) override {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    }
    void vErr(std::string_view s) override {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
    }

    int32_t iUtfSegment(size_t uBytes) override { return shm_.iSegment(uBytes); }
    void vReleaseUtfSegment() override { shm_.vRelease(); }

    unsigned uTakeSignals() override {
        // Taken and cleared with the signals held off, so none is lost between.
        sigset_t all, old;
        // A signal that arrives while blocked stays pending and sets its bit once the old mask is
        // back, ready for the next take.
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        const unsigned s = static_cast<unsigned>(g_iSignals);
        g_iSignals = 0;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return s;
    }

private:
    saltrune::PrivateShm shm_;
    mosquitto* mosq_ = nullptr;
    bool bLib_ = false;
    // Set only while iMqttLoop runs.
    Bridge* pCur_ = nullptr;
    int iOwn_ = -1;
};

}  // namespace

std::unique_ptr<BridgeIo> pMakeSystemIo() { return std::make_unique<SystemIo>(); }

}  // namespace spbridge
