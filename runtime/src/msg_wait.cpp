// A receive that waits at most a given time. System V queues have no timed
// receive, so the thread blocks in msgrcv and a timer of its own interrupts
// it (msgrcv is never restarted after a signal handler). The timer repeats
// at a short interval: a signal that lands just before msgrcv starts to
// block is followed by another. Where no timer can be had the wait falls
// back to short naps between non-waiting receives.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "saltrune/message.hpp"

namespace saltrune {

namespace {

using Clock = std::chrono::steady_clock;

// Re-fire interval while a wait goes on past a missed signal.
constexpr long kRefireNs = 5 * 1000 * 1000;

int iWakeSignal() { return SIGRTMIN + 3; }

void vWakeHandler(int) {}  // its only work is to interrupt msgrcv

// Counts forks: a child has the thread-local timer record of the thread
// that forked, but not the timer.
std::atomic<unsigned> g_uForks{0};

bool bHandlerInstalled() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = vWakeHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the interrupted receive must return
        ok = sigaction(iWakeSignal(), &sa, nullptr) == 0 &&
             pthread_atfork(nullptr, nullptr, [] { g_uForks.fetch_add(1, std::memory_order_relaxed); }) == 0;
    });
    return ok;
}

// One timer per thread, aimed at that thread.
class WakeTimer {
public:
    ~WakeTimer() {
        if (bMade_ && uForks_ == g_uForks.load(std::memory_order_relaxed)) timer_delete(t_);
    }
    bool bArm(long lNs) {
        if (!bReady()) return false;
        itimerspec its{};
        its.it_value.tv_sec = lNs / 1000000000L;
        its.it_value.tv_nsec = lNs % 1000000000L;
        if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
        its.it_interval.tv_nsec = kRefireNs;
        return timer_settime(t_, 0, &its, nullptr) == 0;
    }
    void vDisarm() {
        itimerspec off{};
        timer_settime(t_, 0, &off, nullptr);
    }

private:
    bool bReady() {
        if (bMade_ && uForks_ == g_uForks.load(std::memory_order_relaxed)) return true;
        bMade_ = false;
        if (!bHandlerInstalled()) return false;
        // A thread that holds the signal back could never be woken.
        sigset_t held;
        if (pthread_sigmask(SIG_BLOCK, nullptr, &held) != 0 || sigismember(&held, iWakeSignal())) return false;
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = iWakeSignal();
#ifdef sigev_notify_thread_id
        ev.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
#else
        ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
#endif
        if (timer_create(CLOCK_MONOTONIC, &ev, &t_) != 0) return false;
        bMade_ = true;
        uForks_ = g_uForks.load(std::memory_order_relaxed);
        return true;
    }
    timer_t t_{};
    bool bMade_ = false;
    unsigned uForks_ = 0;
};

thread_local WakeTimer t_wake;

ssize_t lNapWait(int qid, ModuleMessage* m, size_t limit, long type, Clock::time_point deadline) {
    auto nap = std::chrono::microseconds(20);
    for (;;) {
        const ssize_t n = lMsgRecv(qid, m, limit, type, true);
        if (n >= 0) return n;
        if (errno != ENOMSG && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        std::this_thread::sleep_for(nap);
        if (nap < std::chrono::milliseconds(1)) nap *= 2;
    }
}

}  // namespace

ssize_t lMsgRecvWithin(int qid, ModuleMessage* m, size_t limit, long type, int iWaitMs) {
    // A message already there needs no timer (an answer often is: the
    // server may run the moment the request reaches it).
    const ssize_t first = lMsgRecv(qid, m, limit, type, true);
    if (first >= 0 || (errno != ENOMSG && errno != EINTR)) return first;
    const auto deadline = Clock::now() + std::chrono::milliseconds(iWaitMs > 0 ? iWaitMs : 0);
    if (iWaitMs <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (!t_wake.bArm(static_cast<long>(iWaitMs) * 1000000L)) return lNapWait(qid, m, limit, type, deadline);
    ssize_t n;
    for (;;) {
        n = lMsgRecv(qid, m, limit, type, false);
        if (n >= 0 || errno != EINTR) break;
        if (Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            break;
        }
    }
    const int e = errno;
    t_wake.vDisarm();
    errno = e;
    return n;
}

}  // namespace saltrune
