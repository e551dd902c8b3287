// A receive that waits at most a given time. System V queues have no timed
// receive, so the thread blocks in msgrcv and, only when its time has run
// out, a watchdog thread of the process interrupts it with a signal (msgrcv
// is never restarted after a signal handler). Arming and disarming a wait
// are atomic stores in the waiter's slot: a wait that ends in time costs
// the one receive and no timer call. The watchdog sleeps until the earliest
// deadline and is woken only by a wait that must end before that; it keeps
// signalling a waiter that is late until the waiter notices, as a signal
// that lands just before msgrcv starts to block is lost. Where no slot or
// watchdog can be had the wait falls back to short naps between
// non-waiting receives.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace saltrune {

namespace {

constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kRefireNs = 5LL * 1000 * 1000;     // a late waiter is signalled again after this
constexpr int64_t kLingerNs = 1000LL * 1000 * 1000;  // a watchdog with no wait looks again once a second
constexpr int kSlots = 64;

enum SlotState : int { FREE, IDLE, ARMED, FIRING, FIRED };

struct Slot {
    std::atomic<int> state{FREE};
    std::atomic<int64_t> deadline{0};
    std::atomic<pid_t> tid{0};
    int64_t lastFire = 0;  // the watchdog's own
};

Slot g_slots[kSlots];
std::atomic<uint32_t> g_seq{0};         // the watchdog's futex word: bumped to wake it
std::atomic<int64_t> g_wakeAt{kNever};  // when the watchdog wakes next, at the latest
std::atomic<uint64_t> g_arms{0};
std::atomic<int> g_watch{0};            // 0 not started, 1 starting, 2 running, 3 failed
std::atomic<unsigned> g_forks{0};       // a child has none of the parent's threads

int iWakeSignal() { return SIGRTMIN + 3; }

void vWakeHandler(int) {}  // its only work is to interrupt msgrcv

int64_t llNowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void vAfterFork() {
    // Only the forking thread lives on, and it is not waiting.
    for (Slot& s : g_slots) s.state.store(FREE);
    g_wakeAt.store(kNever);
    g_watch.store(0);
    g_forks.fetch_add(1);
}

bool bHandlerInstalled() {
    static std::atomic<int> done{0};  // 0 not yet, 1 installed, 2 failed
    int d = done.load();
    if (d == 0) {
        struct sigaction sa {};
        sa.sa_handler = vWakeHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the interrupted receive must return
        const bool ok = sigaction(iWakeSignal(), &sa, nullptr) == 0 &&
                        pthread_atfork(nullptr, nullptr, vAfterFork) == 0;
        int expect = 0;
        done.compare_exchange_strong(expect, ok ? 1 : 2);
        d = done.load();
    }
    return d == 1;
}

void vFutexWait(uint32_t seen, int64_t until) {
    if (until == kNever) {
        syscall(SYS_futex, &g_seq, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        return;
    }
    timespec ts{static_cast<time_t>(until / 1000000000LL), static_cast<long>(until % 1000000000LL)};
    // Absolute, on the monotonic clock.
    syscall(SYS_futex, &g_seq, FUTEX_WAIT_BITSET_PRIVATE, seen, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void vWakeWatchdog() {
    g_seq.fetch_add(1);
    syscall(SYS_futex, &g_seq, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void* pWatch(void*) {
    const pid_t pid = getpid();
    uint64_t lastArms = g_arms.load();
    for (;;) {
        const uint32_t seq = g_seq.load();
        // Until the scan is done, a wait armed meanwhile wakes the watchdog.
        g_wakeAt.store(kNever);
        const int64_t now = llNowNs();
        int64_t next = kNever;
        bool any = false;
        for (Slot& s : g_slots) {
            int st = s.state.load();
            if (st != ARMED && st != FIRED) continue;
            any = true;
            int64_t due = s.deadline.load();
            if (st == FIRED && s.lastFire + kRefireNs > due) due = s.lastFire + kRefireNs;
            if (due <= now) {
                if (!s.state.compare_exchange_strong(st, FIRING)) {
                    next = now;  // it changed under us: look again at once
                    continue;
                }
                syscall(SYS_tgkill, pid, s.tid.load(), iWakeSignal());
                s.lastFire = now;
                s.state.store(FIRED);
                due = now + kRefireNs;
            }
            if (due < next) next = due;
        }
        const uint64_t arms = g_arms.load();
        if (!any && arms != lastArms) next = now + kLingerNs;  // waits keep coming: no wake-up per wait
        lastArms = arms;
        g_wakeAt.store(next);
        if (next > now) vFutexWait(seq, next);
    }
    return nullptr;
}

bool bWatchdog() {
    int w = g_watch.load();
    if (w == 2) return true;
    if (w == 3) return false;
    int expect = 0;
    if (!g_watch.compare_exchange_strong(expect, 1)) {
        while ((w = g_watch.load()) == 1) std::this_thread::yield();
        return w == 2;
    }
    // The watchdog takes no signal meant for the process's own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&a, 64 * 1024);
    const bool ok = pthread_create(&t, &a, pWatch, nullptr) == 0;
    pthread_attr_destroy(&a);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_watch.store(ok ? 2 : 3);
    return ok;
}

// This thread's slot, taken on first use and given back when it ends.
class SlotOwner {
public:
    ~SlotOwner() {
        if (p_ && uForks_ == g_forks.load()) p_->state.store(FREE);
    }
    Slot* pGet() {
        if (p_ && uForks_ == g_forks.load()) return p_;
        p_ = nullptr;
        if (!bHandlerInstalled()) return nullptr;
        // A thread that holds the signal back could never be woken.
        sigset_t held;
        if (pthread_sigmask(SIG_BLOCK, nullptr, &held) != 0 || sigismember(&held, iWakeSignal())) return nullptr;
        if (!bWatchdog()) return nullptr;
        for (Slot& s : g_slots) {
            int expect = FREE;
            if (s.state.compare_exchange_strong(expect, IDLE)) {
                s.tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
                p_ = &s;
                uForks_ = g_forks.load();
                return p_;
            }
        }
        return nullptr;
    }

private:
    Slot* p_ = nullptr;
    unsigned uForks_ = 0;
};

thread_local SlotOwner t_slot;

ssize_t lRecvOnce(int qid, ModuleMessage* m, size_t limit, long type, bool bNoWait, bool bTruncate) {
    if (!bTruncate) return lMsgRecv(qid, m, limit, type, bNoWait);
    if (limit > MSG_TEXT_MAX) limit = MSG_TEXT_MAX;
    return msgrcv(qid, m, limit, type, MSG_NOERROR | (bNoWait ? IPC_NOWAIT : 0));
}

ssize_t lNapWait(int qid, ModuleMessage* m, size_t limit, long type, bool bTruncate, int64_t deadline) {
    auto nap = std::chrono::microseconds(20);
    for (;;) {
        const ssize_t n = lRecvOnce(qid, m, limit, type, true, bTruncate);
        if (n >= 0) return n;
        if (errno != ENOMSG && errno != EINTR) return -1;
        if (llNowNs() >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        std::this_thread::sleep_for(nap);
        if (nap < std::chrono::milliseconds(1)) nap *= 2;
    }
}

void vDisarm(Slot& s) {
    int st = ARMED;
    if (s.state.compare_exchange_strong(st, IDLE)) return;
    // The watchdog signalled, or is about to: its signal lands here, not in
    // a later call of this thread.
    for (;;) {
        st = s.state.load();
        if (st == FIRING) {
            std::this_thread::yield();
            continue;
        }
        if (s.state.compare_exchange_strong(st, IDLE)) break;
    }
    syscall(SYS_getpid);  // a pending signal is taken on the way back
}

}  // namespace

ssize_t lMsgRecvWithin(int qid, ModuleMessage* m, size_t limit, long type, int iWaitMs, bool bTruncate) {
    if (iWaitMs <= 0) {
        const ssize_t n = lRecvOnce(qid, m, limit, type, true, bTruncate);
        if (n < 0 && errno == ENOMSG) errno = ETIMEDOUT;
        return n;
    }
    vTrimHeapBeforeFirstWait(qid, type);
    const int64_t deadline = llNowNs() + static_cast<int64_t>(iWaitMs) * 1000000LL;
    Slot* s = t_slot.pGet();
    if (!s) return lNapWait(qid, m, limit, type, bTruncate, deadline);
    s->deadline.store(deadline);
    s->state.store(ARMED);
    g_arms.fetch_add(1);
    if (deadline < g_wakeAt.load()) vWakeWatchdog();
    ssize_t n;
    for (;;) {
        n = lRecvOnce(qid, m, limit, type, false, bTruncate);
        if (n >= 0 || errno != EINTR) break;
        if (llNowNs() >= deadline) {
            errno = ETIMEDOUT;
            break;
        }
    }
    const int e = errno;
    vDisarm(*s);
    errno = e;
    return n;
}

}  // namespace saltrune
