/*
 * Carries signals from the handlers to the main line. vReapChildren puts ended children into a
 * fixed set of atomic slots, and vLogEndedChildren later empties them, logs each end and passes it
 * on. A stop signal leaves its number and removes the queue armed through vArmStopQueue, which
 * makes the main line's receive fail.
 */
#include "process_signals.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "module_stop.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/paths.hpp"

namespace saltrune::core {

namespace {

constexpr int kChildNotes = 64;

volatile sig_atomic_t g_iStopQid = -1;
volatile sig_atomic_t g_iStopSig = 0;
// A note is 0 (free), kWriting while its status goes in, or the pid.
constexpr int kWriting = -1;
// g_aStatus[k] belongs to the pid in g_aEnded[k]: the status is stored first and the pid last, so
// a reader that sees a pid finds its status in place.
std::atomic<int> g_aEnded[kChildNotes];
std::atomic<int> g_aStatus[kChildNotes];
std::atomic<unsigned> g_uLost{0};

// A lock inside an atomic could hang a handler that interrupted the main line while it held that
// lock.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

}  // namespace

void vInstallHandler(void (*h)(int), std::initializer_list<int> signals) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = h;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int s : signals) sigaction(s, &sa, nullptr);
}

void vArmStopQueue(int iQid) { g_iStopQid = iQid; }

void vNoteStopSignal(int iSig) {
    const int saved = errno;
    if (g_iStopQid < 0) _exit(0);  // nothing made yet that needs undoing
    g_iStopSig = iSig;
    msgctl(g_iStopQid, IPC_RMID, nullptr);
    errno = saved;
}

int iStopSignal() { return g_iStopSig; }

void vReapChildren() {
    // A shell of iRunShell is running: its status is its caller's.
    if (bReapingHeld()) {
        vReapingDeferred();
        return;
    }
    const int saved = errno;
    // Several ends can merge into one SIGCHLD, so one call reaps until waitpid gives 0 (the rest
    // still run) or -1 (no child left).
    for (;;) {
        int st;
        const pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0) break;
        bool noted = false;
        for (int k = 0; k < kChildNotes && !noted; ++k) {
            int empty = 0;
            if (!g_aEnded[k].compare_exchange_strong(empty, kWriting)) continue;
            g_aStatus[k].store(st);
            g_aEnded[k].store(static_cast<int>(pid));
            noted = true;
        }
        if (!noted) g_uLost.fetch_add(1);
    }
    errno = saved;
}

int iTakeEndedChild(int* pStatus) {
    for (int k = 0; k < kChildNotes; ++k) {
        int pid = g_aEnded[k].load();
        if (pid <= 0) continue;
        const int st = g_aStatus[k].load();
        if (!g_aEnded[k].compare_exchange_strong(pid, 0)) continue;
        if (pStatus) *pStatus = st;
        return pid;
    }
    return 0;
}

// Read and reset are one step, so a loss counted by a handler in between is not dropped.
unsigned uTakeLostChildren() { return g_uLost.exchange(0); }

void vLogEndedChildren(const char* sWho, const std::function<void(int, int)>& fEnded) {
    int st = 0;
    while (const int pid = iTakeEndedChild(&st)) {
        // A child that ended cleanly (its stop) is no error to report.
        const bool clean = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        vVxDiagLog(clean ? DIAG_DISPLAY : DIAG_ERROR, "%s child %d death detected.", sWho, pid);
        if (const int q = iRemoveQueueOfEnded(pid); q >= 0)
            vVxDiagLog(DIAG_STATUS, "Removed queue %d left by child %d", q, pid);
        if (fEnded) fEnded(pid, st);
    }
    if (const unsigned lost = uTakeLostChildren())
        vVxDiagLog(DIAG_ERROR, "%u more children of %s ended while their notes were full", lost, sWho);
}

// A signal that arrives while blocked stays pending and reaches its handler on unblocking, so the
// queue must be armed by then, or vNoteStopSignal would exit and leave it behind.
void vHoldStopSignals(bool bHold) {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&s, sig);
    sigprocmask(bHold ? SIG_BLOCK : SIG_UNBLOCK, &s, nullptr);
}

}  // namespace saltrune::core
