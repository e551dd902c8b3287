// How a thread ends the module when it finds the own queue gone.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/rtos.hpp"

namespace saltrune {

namespace {

// The process that removed its own queue: a child forked later is not it.
std::atomic<pid_t> g_remover{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
// The status the remover ends with, with the pid it was noted in (a child
// forked later inherits the copy): pid in the high half, status + 1 in the
// low, 0 while none is known.
std::atomic<uint64_t> g_ownEnd{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

uint64_t uOwnEndWord(pid_t pid, int iStatus) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | (static_cast<uint32_t>(iStatus & 0xFF) + 1);
}

// The status noted by this process's remover, or -1.
int iNotedOwnEnd() {
    const uint64_t w = g_ownEnd.load(std::memory_order_seq_cst);
    if (w == 0 || static_cast<pid_t>(w >> 32) != getpid()) return -1;
    return static_cast<int>((w & 0xFFFFFFFFu) - 1);
}

}  // namespace

void vNoteOwnQueueRemoval() { g_remover.store(getpid(), std::memory_order_seq_cst); }

bool bOwnQueueRemovedHere() { return g_remover.load(std::memory_order_seq_cst) == getpid(); }

void vEndOnQueueGone(long lGraceMs) {
    // The remover may be sending the reply that went with the removal.
    vSleepWholeMs(lGraceMs);
    if (!bOwnQueueRemovedHere()) {
        // Removed from outside: a stop.
        vRemovePrivateQueues();
        std::fflush(nullptr);
        _exit(0);
    }
    // Ours removed it and ends the process itself, with its own status; a 0
    // from here would turn a failure into a stop nobody restarts. A status it
    // noted is ended with here, so the process does not outlive its work
    // (a connection child holds its daemon's slot until it is gone).
    for (long waited = 0; waited < OWN_END_WAIT_MS; waited += 100) {
        if (const int st = iNotedOwnEnd(); st >= 0) {
            std::fflush(nullptr);
            _exit(st);
        }
        vSleepWholeMs(100);
    }
    vVxDiagLog(DIAG_FATAL, "Own queue removed and the module did not end; ending");
    std::fflush(nullptr);
    _exit(1);
}

void vEndRemovingOwnQueue(int iStatus, long lMaxMs) {
    // Noted before the queue goes, so a thread that sees it gone sees the status.
    g_ownEnd.store(uOwnEndWord(getpid(), iStatus), std::memory_order_seq_cst);
    vRemovePrivateQueues();
    iQueueRemove(_iMyMSQID);
    vSleepWholeMs(lMaxMs);
    std::fflush(nullptr);
    _exit(iStatus);
}

}  // namespace saltrune
