#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

// Signal handlers only do async-signal-safe work: remove the queue, reap,
// update the slot table. What they have to say is queued here and logged by
// the next thread that drains it.

namespace {

constexpr int kSlots = 8;
std::atomic<int> g_endedPid[kSlots];     // child that left slot k
std::atomic<int> g_unstarted[kSlots];    // starting slot k found and freed
std::atomic<unsigned> g_unknownEnds{0};  // reaped children without a slot
std::mutex g_drain;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

void vReapOne() {
    int st;
    const pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid <= 0) return;
    if (int32_t* t = _pSrvrPidTbl) {
        for (int k = 0; k < kSlots; ++k) {
            if (t[k] == pid) {
                t[k] = -1;
                g_endedPid[k].store(pid, std::memory_order_relaxed);
                return;
            }
            if (t[k] == -3) {
                g_unstarted[k].store(1, std::memory_order_relaxed);
                t[k] = -1;
            }
        }
    }
    g_unknownEnds.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void Module_Starter_Signal_Handler(int iSig) {
    const int saved = errno;
    switch (iSig) {
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            if (_iMyMSQID >= 0) msgctl(_iMyMSQID, IPC_RMID, nullptr);
            _exit(0);
        case SIGCHLD:
            vReapOne();
            break;
        default:  // SIGIO: caught only so that it does not end the process
            break;
    }
    errno = saved;
}

namespace saltrune {

void vDrainSignalLog() {
    std::unique_lock<std::mutex> lock(g_drain, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (int k = 0; k < kSlots; ++k) {
        if (g_unstarted[k].exchange(0)) vVxDiagLog(DIAG_STATUS, "Found unstarted Child slot[%d]", k + 1);
        if (int pid = g_endedPid[k].exchange(0)) vVxDiagLog(DIAG_STATUS, "Server instance %d shutdown (%d).", k + 1, pid);
    }
    for (unsigned n = g_unknownEnds.exchange(0); n > 0; --n) vVxDiagLog(DIAG_ERROR, "Unknown server shutdown indicated.");
}

}  // namespace saltrune
