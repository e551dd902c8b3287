#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "diag_capture.hpp"

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/tcp_daemon.hpp"

using namespace saltrune;

using Slots = std::array<int32_t, DAEMON_SLOTS>;

TEST(TcpDaemon, SlotCountTableAndMode) {
    constexpr int32_t U = SLOT_UNUSED, F = SLOT_FREE;
    const struct {
        const char* path;
        int n;
        Slots slots;
        bool preemptive;
    } cases[] = {
        {"/usr/saltrune/config/TtyServer01d.5.cfg", 5, {F, F, F, F, U, U, U, U}, false},
        {"ProbeSrv01d.3.cfg", 3, {F, F, U, U, U, U, U, U}, false},
        {"ProbeSrv01d.9.cfg", 9, {F, F, F, F, F, F, F, F}, false},
        {"ProbeSrv01d.2.cfg", 2, {F, U, U, U, U, U, U, U}, true},
        {"ProbeSrv01d.1.cfg", 1, {U, U, U, U, U, U, U, U}, true},
        {"ProbeSrv01d.0.cfg", 0, {U, U, U, U, U, U, U, U}, true},
        {"ProbeSrv01d.cfg", 0, {U, U, U, U, U, U, U, U}, true},  // no digit before the last "."
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iDaemonSlotCount(c.path), c.n) << c.path;
        Slots t;
        t.fill(12345);
        vInitSlots(t.data(), iDaemonSlotCount(c.path));
        EXPECT_EQ(t, c.slots) << c.path;
        EXPECT_EQ(bPreemptive(t.data()), c.preemptive) << c.path;
    }
}

TEST(TcpDaemon, ChildNames) {
    const struct {
        const char* name;
        int slot;
        const char* child;
    } cases[] = {
        {"TtyServer01d", 2, "TtyServer013"}, {"TtyServer01d", 0, "TtyServer011"}, {"TTYSV01d", 7, "TTYSV018"},
        {"PRBSV01d", 1, "PRBSV012"},         {"TTYSV01", 3, "TTYSV01"},           // no "d": kept
        {"dd", 4, "d5"},                     {"MbTcpd_x", 0, "MbTcp1_x"},         // the last "d", wherever it is
        {"", 0, ""},                         {"ProbeD", 0, "ProbeD"},             // only a lower-case "d"
    };
    for (const auto& c : cases) EXPECT_EQ(sDaemonChildName(c.name, c.slot), c.child) << c.name << " " << c.slot;
}

namespace {

pid_t spawn(bool bExit) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (bExit) _exit(0);
        for (;;) pause();
    }
    return pid;
}

// Waits until the child has ended, leaving it unreaped.
void vAwaitZombie(pid_t pid) {
    siginfo_t si;
    waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
}

bool bIsStillChild(pid_t pid) {
    int st;
    return waitpid(pid, &st, WNOHANG) == 0;
}

std::vector<std::string> drained() {
    auto lines = captureDiag("DAEMONT", [] { vDrainSignalLog(); });
    std::sort(lines.begin(), lines.end());
    return lines;
}

class DaemonSignals : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiag("DAEMONT");
        savedLevel_ = _lDiagLevel;
        _lDiagLevel = 6;
        vVxDiagSet(6);
        sigemptyset(&chld_);
        sigaddset(&chld_, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld_, &prev_);
        struct sigaction sa {};
        sa.sa_handler = Module_Starter_Signal_Handler;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGCHLD, &sa, &old_);
        vDrainSignalLog();
        // Every end told: these cases are about what is reaped and noted,
        // the limit of the line has its own.
        savedRate_ = xSlotEndRate();
        xSlotEndRate() = DiagRate("daemon.ended", false, 0);
    }
    void TearDown() override {
        xSlotEndRate() = savedRate_;
        _pSrvrPidTbl = nullptr;
        sigaction(SIGCHLD, &old_, nullptr);
        sigprocmask(SIG_SETMASK, &prev_, nullptr);
        _lDiagLevel = savedLevel_;
        vVxDiagSet(6);
    }
    sigset_t chld_, prev_;
    struct sigaction old_ {};
    uint32_t savedLevel_ = 0;
    DiagRate savedRate_{"daemon.ended"};
};

// The lines held back, read from the counts of those logged: 1 + N for a
// line that ends " (N more)".
unsigned uEndsTold(const std::vector<std::string>& lines) {
    unsigned n = 0;
    for (const auto& l : lines) {
        if (l.rfind("Server instance ", 0) != 0) continue;
        unsigned more = 0;
        const size_t at = l.rfind(" (");
        if (at != std::string::npos && l.size() > 6 && l.compare(l.size() - 6, 6, " more)") == 0)
            more = static_cast<unsigned>(std::stoul(l.substr(at + 2)));
        n += 1 + more;
    }
    return n;
}

}  // namespace

// Children that end together raise one SIGCHLD between them; every one of
// them must be reaped and free its slot, not just the first.
TEST_F(DaemonSignals, OneSignalReapsEveryEndedChild) {
    const pid_t a = spawn(true), b = spawn(true), c = spawn(true);
    for (pid_t p : {a, b, c}) vAwaitZombie(p);
    Slots t = {a, SLOT_FREE, b, SLOT_UNUSED, SLOT_UNUSED, SLOT_UNUSED, SLOT_UNUSED, SLOT_UNUSED};
    _pSrvrPidTbl = t.data();
    sigprocmask(SIG_UNBLOCK, &chld_, nullptr);  // the one pending signal arrives here
    sigprocmask(SIG_BLOCK, &chld_, nullptr);
    for (pid_t p : {a, b, c}) {
        int st;
        EXPECT_EQ(waitpid(p, &st, WNOHANG), -1) << "child " << p << " left unreaped";
    }
    EXPECT_EQ(t[0], SLOT_FREE);
    EXPECT_EQ(t[2], SLOT_FREE);
    std::vector<std::string> want = {"Server instance 1 shutdown (" + std::to_string(a) + ").",
                                     "Server instance 3 shutdown (" + std::to_string(b) + ").",
                                     "Unknown server shutdown indicated."};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(drained(), want);
}

// One slot can end several children before anyone logs: each end is told.
TEST_F(DaemonSignals, EveryEndOfOneSlotIsLogged) {
    Slots t;
    vInitSlots(t.data(), 2);
    _pSrvrPidTbl = t.data();
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i) {
        const pid_t p = spawn(true);
        t[0] = p;
        vAwaitZombie(p);
        vReapChildren();
        EXPECT_EQ(t[0], SLOT_FREE);
        want.push_back("Server instance 1 shutdown (" + std::to_string(p) + ").");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(drained(), want);
}

// A connection per peer ends a child per peer: a flood leaves the first
// line, then a count of the others with the next line after the interval.
TEST_F(DaemonSignals, EndsOfAFloodAreOneLineThenACount) {
    Slots t;
    vInitSlots(t.data(), 2);
    _pSrvrPidTbl = t.data();
    auto vEnd = [&] {
        const pid_t p = spawn(true);
        t[0] = p;
        vAwaitZombie(p);
        vReapChildren();
        EXPECT_EQ(t[0], SLOT_FREE);
        return p;
    };

    xSlotEndRate() = DiagRate("daemon.ended", false, 3600000);
    const pid_t first = vEnd();
    for (int i = 0; i < 5; ++i) vEnd();
    EXPECT_EQ(drained(), std::vector<std::string>{"Server instance 1 shutdown (" + std::to_string(first) + ")."});

    // However slowly the children come, every end is told once the next
    // line after an interval is out.
    xSlotEndRate() = DiagRate("daemon.ended", false, 200);
    for (int i = 0; i < 5; ++i) vEnd();
    std::vector<std::string> lines = captureDiag("DAEMONT", [] { vDrainSignalLog(); });  // in order
    usleep(300 * 1000);
    const pid_t last = vEnd();
    const auto tail = drained();
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].rfind("Server instance 1 shutdown (" + std::to_string(last) + ").", 0), 0u) << tail[0];
    lines.push_back(tail[0]);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].find("more)"), std::string::npos) << lines[0];  // the first of a run has no count
    EXPECT_EQ(uEndsTold(lines), 6u);
}

// The sweep of a full table frees what is gone and nothing that still runs.
TEST_F(DaemonSignals, SweepKeepsRunningChildren) {
    const pid_t running = spawn(false);
    const pid_t ended = spawn(true);
    vAwaitZombie(ended);
    const pid_t notOurs = getppid();
    Slots t = {running, ended, SLOT_STARTING, notOurs, running, SLOT_UNUSED, SLOT_UNUSED, SLOT_UNUSED};
    t[4] = SLOT_FREE;
    _pSrvrPidTbl = t.data();
    std::vector<std::string> lines = captureDiag("DAEMONT", [&] {
        vSweepSlots(t.data());
        vDrainSignalLog();
    });
    std::sort(lines.begin(), lines.end());

    EXPECT_EQ(t, (Slots{running, SLOT_FREE, SLOT_FREE, SLOT_FREE, SLOT_FREE, SLOT_UNUSED, SLOT_UNUSED, SLOT_UNUSED}));
    EXPECT_TRUE(bIsStillChild(running));
    int st;
    EXPECT_EQ(waitpid(ended, &st, WNOHANG), -1);  // reaped by the sweep
    std::vector<std::string> want = {"Found unstarted Child slot[3]",
                                     "Server instance 2 shutdown (" + std::to_string(ended) + ").",
                                     "Server instance 4 shutdown (" + std::to_string(notOurs) + ")."};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);

    kill(running, SIGKILL);
    waitpid(running, &st, 0);
}
