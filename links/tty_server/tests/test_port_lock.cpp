// The lock of a port without a semaphore set, between real processes: the
// turn goes in the order the processes came, a holder that was killed
// loses its place, a wait ends at its bound and leaves no place behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "port_lock.hpp"

using namespace tserv;

namespace {

class PortLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char s[] = "/tmp/tserv-lock-XXXXXX";
        const int fd = mkstemp(s);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = s;
        ASSERT_EQ(lock_.iOpen(path_), 0);
    }
    void TearDown() override {
        for (pid_t p : kids_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        lock_.vClose();
        ::unlink(path_.c_str());
    }

    // A child with a lock of its own: takes it, writes its letter to fd,
    // holds it for hold_ms (forever when negative), gives it back, ends.
    pid_t Child(char c, int fd, int hold_ms) {
        const pid_t p = fork();
        if (p == 0) {
            PortLock l;
            if (l.iOpen(path_) != 0 || l.iTake(10000) != 0) _exit(1);
            if (::write(fd, &c, 1) != 1) _exit(1);
            if (hold_ms < 0) for (;;) pause();
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            _exit(l.iGive() == 0 ? 0 : 1);
        }
        kids_.push_back(p);
        return p;
    }

    int Queued() {
        int32_t a[PortLock::SLOTS];
        return lock_.iQueue(a, PortLock::SLOTS);
    }

    bool WaitQueued(int n) {
        for (int i = 0; i < 500; ++i) {
            if (Queued() == n) return true;
            usleep(2000);
        }
        return false;
    }

    std::string path_;
    PortLock lock_;
    std::vector<pid_t> kids_;
};

TEST_F(PortLockTest, WaitersAreServedInTheOrderTheyCame) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(lock_.iTake(1000), 0);
    for (char c : std::string("CADB")) {
        Child(c, fds[1], 20);
        ASSERT_TRUE(WaitQueued(static_cast<int>(kids_.size()) + 1));
    }
    ASSERT_EQ(lock_.iGive(), 0);
    std::string order;
    char c;
    while (order.size() < 4 && ::read(fds[0], &c, 1) == 1) order += c;
    EXPECT_EQ(order, "CADB");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(PortLockTest, AHolderKilledLosesItsPlaceAlsoBeforeItIsReaped) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Child('k', fds[1], -1);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ASSERT_EQ(lock_.iTake(100), -3) << "held by the child";
    kill(kids_.back(), SIGKILL);  // a zombie until waited for
    EXPECT_EQ(lock_.iTake(2000), 0);
    EXPECT_TRUE(lock_.bHeld());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(PortLockTest, AWaitThatEndsLeavesNoPlaceBehind) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Child('h', fds[1], -1);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(lock_.iTake(50), -3);
    EXPECT_FALSE(lock_.bHeld());
    EXPECT_EQ(Queued(), 1) << "only the holder";
    EXPECT_EQ(lock_.iGive(), 0) << "nothing to give back";
    EXPECT_EQ(Queued(), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
