// How a thread ends the module when it finds the own queue gone.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

namespace saltrune {

namespace {

// The process that removed its own queue: a child forked later is not it.
std::atomic<pid_t> g_remover{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void vSleepMs(long lMs) {
    timespec t{lMs / 1000, (lMs % 1000) * 1000000L};
    while (lMs > 0 && nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

void vNoteOwnQueueRemoval() { g_remover.store(getpid(), std::memory_order_seq_cst); }

bool bOwnQueueRemovedHere() { return g_remover.load(std::memory_order_seq_cst) == getpid(); }

void vEndOnQueueGone(long lGraceMs) {
    // The remover may be sending the reply that went with the removal.
    vSleepMs(lGraceMs);
    if (!bOwnQueueRemovedHere()) {
        // Removed from outside: a stop.
        std::fflush(nullptr);
        _exit(0);
    }
    // Ours removed it and ends the process itself, with its own status; a 0
    // from here would turn a failure into a stop nobody restarts.
    for (long waited = 0; waited < OWN_END_WAIT_MS; waited += 100) vSleepMs(100);
    vVxDiagLog(DIAG_FATAL, "Own queue removed and the module did not end; ending");
    std::fflush(nullptr);
    _exit(1);
}

}  // namespace saltrune
