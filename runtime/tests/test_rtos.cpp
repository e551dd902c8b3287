#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "saltrune/rtos.hpp"

namespace {
using Clock = std::chrono::steady_clock;

long lMsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}
}  // namespace

// Generous bounds: these check the arithmetic of the delay, not the speed.
TEST(Rtos, DelayUnits) {
    auto t0 = Clock::now();
    EXPECT_EQ(dlytsk(0, 1, 0), 0);
    EXPECT_EQ(dlytsk(0, 2, 0), 0);
    EXPECT_LT(lMsSince(t0), 50);

    t0 = Clock::now();
    EXPECT_EQ(dlytsk(0, 1, 1), 0);
    EXPECT_GE(lMsSince(t0), 11);

    t0 = Clock::now();
    EXPECT_EQ(dlytsk(0, 3, 5), -1);
    EXPECT_GE(lMsSince(t0), 500);

    t0 = Clock::now();
    EXPECT_EQ(dlytsk(0, 1, 100), 0);
    const long ms = lMsSince(t0);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1500);
}

TEST(Rtos, SysTimeFollowsTheClock) {
    const int32_t a = get_sys_time();
    dlytsk(0, 1, 5);
    const int32_t d = get_sys_time() - a;
    EXPECT_GE(d, 50);
    EXPECT_LT(d, 1000);
}

TEST(Rtos, OneShotTimers) {
    const int16_t n = uVxEvtNext();
    ASSERT_GT(n, 0);
    EXPECT_EQ(chkevt(n), 0);  // never armed

    oneshot(n, 0);
    EXPECT_EQ(chkevt(n), 1);
    EXPECT_LE(_lDeltaMsec, 0);
    EXPECT_GT(_lDeltaMsec, -100);
    EXPECT_EQ(chkevt(n), 0);  // reported once

    setevt(n);
    EXPECT_EQ(chkevt(n), 1);
    EXPECT_LE(_lDeltaMsec, -900);
    EXPECT_GE(_lDeltaMsec, -1100);

    oneshot(n, 1500);
    EXPECT_GE(_Event[n - 1].lUsec, 500000);  // no carry into the seconds
    EXPECT_EQ(chkevt(n), 0);
    clrevt(n);
    EXPECT_EQ(chkevt(n), 0);

    oneshot(n, 60);
    EXPECT_EQ(chkevt(n), 0);
    dlytsk(0, 1, 8);
    EXPECT_EQ(chkevt(n), 1);

    // A clock set back by more than a day: the timer is due at once.
    oneshot(n, 100);
    _Event[n - 1].lSec += 2 * 86400;
    EXPECT_EQ(chkevt(n), 0);  // expiry moved to now; the rest is under a second
    dlytsk(0, 1, 120);
    EXPECT_EQ(chkevt(n), 1);

    EXPECT_EQ(chkevt(0), 0);  // out of range numbers are harmless
    EXPECT_EQ(chkevt(17), 0);
    vVxEvtFree(n);
}

TEST(Rtos, TimerAllocation) {
    int16_t got[16];
    int count = 0;
    for (int16_t n; (n = uVxEvtNext()) != 0;) got[count++] = n;
    EXPECT_LE(count, 16);
    EXPECT_EQ(uVxEvtNext(), 0);
    // All 16 numbers are now handed out; freeing 5 makes it the next one.
    vVxEvtFree(5);
    EXPECT_EQ(uVxEvtNext(), 5);
    for (int i = 0; i < count; ++i) vVxEvtFree(got[i]);
    vVxEvtFree(5);
}

TEST(Rtos, ResourcesExcludeOtherThreads) {
    const int r = uVxResNext();
    ASSERT_GT(r, 0);
    getres(r, 0);  // free: at once
    std::atomic<bool> got{false};
    std::thread t([&] {
        getres(r, 0);
        got = true;
        relres(r);
    });
    dlytsk(0, 1, 10);
    EXPECT_FALSE(got.load());
    relres(r);
    t.join();
    EXPECT_TRUE(got.load());

    int last = r;
    for (int n; (n = uVxResNext()) != 0;) last = n;
    EXPECT_EQ(last, 16);
    EXPECT_EQ(uVxResNext(), 0);
}
