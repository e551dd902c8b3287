// A request/reply ping-pong with a forked server process over two private
// System V queues, for the benchmarks that set a module's round trips
// beside the bare queue's: the server echoes every request with the
// length it came with, through the library's helpers or bare msgsnd and
// msgrcv. A watchdog posts kCmdServerGone when the server ends or stalls,
// so a loop's blocking receive always returns.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <thread>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "saltrune/message.hpp"

namespace bench_ping {

using namespace std::chrono_literals;

// Codes private to this benchmark; no module ever sees them.
inline constexpr uint32_t kCmdPing = 0x7100;
inline constexpr uint32_t kCmdStop = 0x7101;
inline constexpr uint32_t kCmdServerGone = 0x7102;  // posted by the watchdog, never by the server
inline constexpr long kType = 1;  // requester's selector, echoed in the reply

// Without the library: selector, command word, reply queue id, one int32 and
// the four bytes more that uSendLen(4) carries on a 64-bit host.
struct BareMsg {
    long lType;
    uint32_t uCmd;
    int32_t iReplyId;
    int32_t iWord;
    int32_t iSpare;
};
inline constexpr size_t kBareLen = sizeof(BareMsg) - sizeof(long);
static_assert(kBareLen == uSendLen(4), "both variants must move the same bytes");

// No round trip takes seconds; a server that is alive but silent that long
// is killed so the blocked receive in the loop can end.
inline constexpr auto kStallLimit = 10s;
inline constexpr auto kStopGrace = 2s;
inline constexpr auto kWatchPeriod = 10ms;

// The server's queues, for its signal handler.
inline volatile sig_atomic_t g_iChildReq = -1;
inline volatile sig_atomic_t g_iChildRep = -1;

// In the server only: the parent died or the group was interrupted. Nobody
// else is left to remove the queues.
inline void vChildCleanupSignal(int) {
    msgctl(g_iChildReq, IPC_RMID, nullptr);
    msgctl(g_iChildRep, IPC_RMID, nullptr);
    _exit(1);
}

// Server loops, each reply as long as its request: return when told to stop, when the queue is removed, or on
// any failure (the watchdog then tells the parent).
inline void vServeLibrary(int iQid) {
    ModuleMessage m;
    for (;;) {
        ssize_t n = saltrune::lMsgRecv(iQid, &m, MSG_TEXT_MAX, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (m.uCmd == kCmdStop) return;
        const int iTo = saltrune::iMakeReply(&m, iQid);
        if (saltrune::iMsgSend(iTo, &m, static_cast<size_t>(n)) != 0) return;
    }
}

inline void vServeBare(int iQid) {
    BareMsg m;
    for (;;) {
        ssize_t n = msgrcv(iQid, &m, kBareLen, 0, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (m.uCmd == kCmdStop) return;
        const int iTo = m.iReplyId;
        m.iReplyId = iQid;
        m.uCmd |= MSG_REPLY;
        if (msgsnd(iTo, &m, kBareLen, IPC_NOWAIT) != 0) return;
    }
}

// Two private queues and a forked server on the request queue. Teardown
// stops, kills and reaps the server and removes both queues; a watchdog
// thread posts kCmdServerGone to the reply queue when the server ends or
// stalls, so the loop's blocking receive always returns.
class PingPong {
public:
    PingPong(bool bBare, void (*pServe)(int)) : bBare_(bBare) {
        iReq = iCreate();
        iRep = iCreate();
        if (iReq < 0 || iRep < 0) {
            sError_ = "cannot create queues";
            return;
        }
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) {
            sError_ = "fork failed";
            return;
        }
        if (pid_ == 0) vChild(parent, pServe);
        // A throw here would skip the destructor and leave the server running.
        try {
            watchdog_ = std::thread([this] { vWatch(); });
        } catch (const std::system_error&) {
            sError_ = "cannot start the watchdog";
        }
    }

    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    ~PingPong() {
        // Stop the watchdog first, so it never peeks at a reaped pid.
        bStop_.store(true);
        if (watchdog_.joinable()) watchdog_.join();
        if (pid_ > 0) vStopChild();
        vRemove(iReq);
        vRemove(iRep);
    }

    const char* error() const { return sError_; }
    void vProgress(uint64_t n) { progress_.store(n, std::memory_order_relaxed); }

    int iReq = -1;
    int iRep = -1;

private:
    int iCreate() const {
        return bBare_ ? msgget(IPC_PRIVATE, IPC_CREAT | 0600) : saltrune::iQueueCreate(IPC_PRIVATE);
    }
    void vRemove(int qid) const {
        if (qid < 0) return;
        if (bBare_) {
            msgctl(qid, IPC_RMID, nullptr);
        } else {
            saltrune::iQueueRemove(qid);
        }
    }

    [[noreturn]] void vChild(pid_t parent, void (*pServe)(int)) {
        g_iChildReq = iReq;
        g_iChildRep = iRep;
        struct sigaction sa = {};
        sa.sa_handler = vChildCleanupSignal;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
        sigset_t unblock;
        sigemptyset(&unblock);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&unblock, sig);
        sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
        // Die with the parent, however it ends; checked once more in case it
        // ended before the request took hold.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) vChildCleanupSignal(0);
        pServe(iReq);
        _exit(0);
    }

    void vWatch() {
        uint64_t uLast = progress_.load(std::memory_order_relaxed);
        auto tLast = std::chrono::steady_clock::now();
        bool bKilled = false;
        while (!bStop_.load()) {
            siginfo_t si = {};
            // WNOWAIT: only look; teardown does the reaping.
            if (waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) {
                BareMsg gone = {kType, kCmdServerGone, -1, 0, 0};
                msgsnd(iRep, &gone, kBareLen, IPC_NOWAIT);
                return;
            }
            const uint64_t uNow = progress_.load(std::memory_order_relaxed);
            const auto tNow = std::chrono::steady_clock::now();
            if (uNow != uLast) {
                uLast = uNow;
                tLast = tNow;
            } else if (!bKilled && tNow - tLast > kStallLimit) {
                kill(pid_, SIGKILL);
                bKilled = true;
            }
            std::this_thread::sleep_for(kWatchPeriod);
        }
    }

    void vStopChild() {
        BareMsg stop = {kType, kCmdStop, -1, 0, 0};
        msgsnd(iReq, &stop, kBareLen, IPC_NOWAIT);
        const auto tEnd = std::chrono::steady_clock::now() + kStopGrace;
        int status = 0;
        while (std::chrono::steady_clock::now() < tEnd) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) return;
            std::this_thread::sleep_for(1ms);
        }
        kill(pid_, SIGKILL);
        // After SIGKILL the wait is bounded by the kernel tearing it down.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    const bool bBare_;
    pid_t pid_ = -1;
    const char* sError_ = nullptr;
    std::thread watchdog_;
    std::atomic<bool> bStop_{false};
    std::atomic<uint64_t> progress_{0};
};

}  // namespace bench_ping
