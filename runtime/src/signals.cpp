#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/tcp_daemon.hpp"

// Signal handlers only do async-signal-safe work: remove the queue, reap,
// update the slot table. What they have to say is queued here and logged by
// the next thread that drains it.

namespace {

using saltrune::DAEMON_SLOTS;
using saltrune::SLOT_FREE;
using saltrune::SLOT_STARTING;

// Slot notes in the order they happened. A slot can end several children
// before the next drain (one connection at a time replaces slot 0 at every
// connection), so one note per slot would lose lines.
enum NoteKind : int { kEnded = 1, kUnstarted = 2 };

struct Note {
    std::atomic<uint32_t> uSeq{0};  // index + 1 once written, 0 while being written
    std::atomic<int> iKind{0};
    std::atomic<int> iSlot{0};
    std::atomic<int> iPid{0};
    std::atomic<int> iStatus{0};  // the wait status of an ended child
};

constexpr uint32_t kRing = 64;
Note g_ring[kRing];
std::atomic<uint32_t> g_head{0};         // next index to claim
uint32_t g_tail = 0;                     // next index to log; drainer only
std::atomic<unsigned> g_lostNotes{0};    // overwritten before they were logged
std::atomic<unsigned> g_unknownEnds{0};  // reaped children without a slot
std::atomic_flag g_draining = ATOMIC_FLAG_INIT;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

void vNote(int iKind, int iSlot, int iPid, int iStatus = 0) {
    const uint32_t i = g_head.fetch_add(1, std::memory_order_relaxed);
    Note& n = g_ring[i % kRing];
    n.uSeq.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    n.iKind.store(iKind, std::memory_order_relaxed);
    n.iSlot.store(iSlot, std::memory_order_relaxed);
    n.iPid.store(iPid, std::memory_order_relaxed);
    n.iStatus.store(iStatus, std::memory_order_relaxed);
    n.uSeq.store(i + 1, std::memory_order_release);
}

// Exit statuses of the last children reaped here, so that a thread waiting
// for its own child (a shell command) still learns how it ended when the
// handler got there first.
struct Reaped {
    std::atomic<int> iPid{0};
    std::atomic<int> iStatus{0};
};
constexpr uint32_t kReaped = 32;
Reaped g_reaped[kReaped];
std::atomic<uint32_t> g_reapedNext{0};

void vKeepStatus(pid_t pid, int st) {
    Reaped& r = g_reaped[g_reapedNext.fetch_add(1, std::memory_order_relaxed) % kReaped];
    r.iPid.store(0, std::memory_order_relaxed);
    r.iStatus.store(st, std::memory_order_relaxed);
    r.iPid.store(pid, std::memory_order_release);
}

std::atomic_ref<int32_t> slot(int32_t* t, int k) { return std::atomic_ref<int32_t>(t[k]); }

// The slot walk for one reaped child: its slot becomes free and the walk
// ends; a starting slot met on the way is freed as well.
void vNoteEnd(pid_t pid, int st) {
    if (int32_t* t = _pSrvrPidTbl) {
        for (int k = 0; k < DAEMON_SLOTS; ++k) {
            const int32_t v = slot(t, k).load(std::memory_order_relaxed);
            if (v == pid) {
                saltrune::vRemoveChildQueue(pid);  // left behind by a child killed outright
                slot(t, k).store(SLOT_FREE, std::memory_order_relaxed);
                vNote(kEnded, k, pid, st);
                return;
            }
            if (v == SLOT_STARTING) {
                slot(t, k).store(SLOT_FREE, std::memory_order_relaxed);
                vNote(kUnstarted, k, 0);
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
            saltrune::vRemovePrivateQueues();
            if (_iMyMSQID >= 0) msgctl(_iMyMSQID, IPC_RMID, nullptr);
            _exit(0);
        case SIGCHLD:
            // Signals of children that end together merge into one.
            saltrune::vReapChildren();
            break;
        default:  // SIGIO: caught only so that it does not end the process
            break;
    }
    errno = saved;
}

namespace saltrune {

void vReapChildren() {
    // A shell of iRunShell is running: its status is its caller's.
    if (bReapingHeld()) {
        vReapingDeferred();
        return;
    }
    const int saved = errno;
    for (;;) {
        int st;
        const pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid > 0) {
            vKeepStatus(pid, st);
            vNoteEnd(pid, st);
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        break;  // none ended yet, or no children at all
    }
    errno = saved;
}

bool bReapedStatus(pid_t pid, int* pStatus) {
    for (Reaped& r : g_reaped) {
        if (r.iPid.load(std::memory_order_acquire) == pid) {
            *pStatus = r.iStatus.load(std::memory_order_relaxed);
            r.iPid.store(0, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

void vSignalLogAfterFork() {
    for (Note& n : g_ring) n.uSeq.store(0, std::memory_order_relaxed);
    g_head.store(0, std::memory_order_relaxed);
    g_tail = 0;
    g_lostNotes.store(0, std::memory_order_relaxed);
    g_unknownEnds.store(0, std::memory_order_relaxed);
    g_draining.clear(std::memory_order_release);
}

void vDrainSignalLog() {
    if (g_draining.test_and_set(std::memory_order_acquire)) return;  // another thread is at it
    for (;;) {
        const uint32_t head = g_head.load(std::memory_order_acquire);
        if (g_tail == head) break;
        if (head - g_tail > kRing) {  // the writers lapped us
            g_lostNotes.fetch_add(head - kRing - g_tail, std::memory_order_relaxed);
            g_tail = head - kRing;
        }
        Note& n = g_ring[g_tail % kRing];
        const uint32_t s1 = n.uSeq.load(std::memory_order_acquire);
        if (s1 != g_tail + 1) {
            if (s1 == 0 || s1 < g_tail + 1) break;  // claimed, still being written
            g_lostNotes.fetch_add(1, std::memory_order_relaxed);
            ++g_tail;
            continue;
        }
        const int kind = n.iKind.load(std::memory_order_relaxed);
        const int k = n.iSlot.load(std::memory_order_relaxed);
        const int pid = n.iPid.load(std::memory_order_relaxed);
        const int st = n.iStatus.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (n.uSeq.load(std::memory_order_relaxed) != s1) {  // overwritten while read
            g_lostNotes.fetch_add(1, std::memory_order_relaxed);
            ++g_tail;
            continue;
        }
        ++g_tail;
        if (kind == kUnstarted) vVxDiagLog(DIAG_STATUS, "Found unstarted Child slot[%d]", k + 1);
        if (kind == kEnded) {
            vLogSlotEnded(k, pid);
            // A connection child ends with status 0 when its host goes; any
            // other end is a fault of its own.
            if (bEndedAbnormally(st))
                vVxDiagLog(DIAG_ERROR, "%s (pid %d) ended: %s", sDaemonChildName(sServiceName(), k).c_str(), pid,
                           sHowEnded(st).c_str());
        }
    }
    if (unsigned lost = g_lostNotes.exchange(0)) vVxDiagLog(DIAG_ERROR, "%u server shutdown notes lost", lost);
    for (unsigned n = g_unknownEnds.exchange(0); n > 0; --n) vVxDiagLog(DIAG_ERROR, "Unknown server shutdown indicated.");
    g_draining.clear(std::memory_order_release);
}

}  // namespace saltrune
