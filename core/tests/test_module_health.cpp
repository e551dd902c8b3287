// What a launcher does when one of its modules ends: how the end is told,
// which ends count as faults, the restarts a minute allows, and orphans.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diag_capture.hpp"
#include "module_health.hpp"
#include "process_signals.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/launcher.hpp"
#include "saltrune/module.hpp"

using namespace saltrune;
using namespace saltrune::core;

namespace {

int exited(int code) { return (code & 0xff) << 8; }
int signalled(int sig) { return sig & 0x7f; }

// Forks a child that ends as told and returns its pid once it has ended
// (not reaped).
pid_t endedChild(void (*body)()) {
    const pid_t p = fork();
    if (p == 0) {
        body();
        _exit(0);
    }
    siginfo_t si{};
    waitid(P_PID, static_cast<id_t>(p), &si, WEXITED | WNOWAIT);
    return p;
}

LaunchedModule launched(pid_t pid, const char* service) {
    LaunchedModule m;
    m.iPid = pid;
    m.sProgram = "ProbeA";
    m.sService = service;
    m.sLogName = "PROBEA";
    m.asFiles = {"/x/ProbeA.1.cfg"};
    return m;
}

}  // namespace

TEST(ModuleHealth, HowAModuleEnded) {
    struct Case {
        int status;
        const char* text;
        bool abnormal;
    } cases[] = {
        {exited(0), "exit status 0", false},
        {exited(1), "exit status 1", true},
        {exited(255), "exit status 255", true},
        {signalled(SIGKILL), "signal 9 (SIGKILL)", true},
        {signalled(SIGSEGV) | 0x80, "signal 11 (SIGSEGV), core dumped", true},
        {signalled(SIGTERM), "signal 15 (SIGTERM)", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sHowEnded(c.status), c.text) << c.text;
        EXPECT_EQ(bEndedAbnormally(c.status), c.abnormal) << c.text;
    }
}

TEST(ModuleHealth, RestartBudgetIsPerKeyWithinARollingMinute) {
    using std::chrono::seconds;
    RestartBudget b(3);
    const auto t0 = RestartBudget::Clock::time_point{} + seconds(1000);
    EXPECT_TRUE(b.bTake("SCAN", t0));
    EXPECT_TRUE(b.bTake("SCAN", t0 + seconds(10)));
    EXPECT_TRUE(b.bTake("SCAN", t0 + seconds(20)));
    EXPECT_FALSE(b.bTake("SCAN", t0 + seconds(30)));  // the fourth within the minute
    EXPECT_TRUE(b.bTake("DBM", t0 + seconds(30)));    // another key has its own
    EXPECT_EQ(b.iUsed("SCAN", t0 + seconds(59)), 3);
    // The refusal was not counted: a minute after the first, one is free again.
    EXPECT_EQ(b.iUsed("SCAN", t0 + seconds(60)), 2);
    EXPECT_TRUE(b.bTake("SCAN", t0 + seconds(60)));
    EXPECT_FALSE(b.bTake("SCAN", t0 + seconds(61)));
    EXPECT_EQ(b.iUsed("SCAN", t0 + seconds(200)), 0);
}

TEST(ModuleHealth, LedgerFindsTakesAndReplacesByPid) {
    LaunchLedger l;
    l.vAdd(launched(100, "ProbeA"));
    l.vAdd(launched(200, "ProbeB"));
    l.vAdd(launched(100, "ProbeC"));  // a pid used again replaces its entry
    EXPECT_EQ(l.uSize(), 2u);
    ASSERT_NE(l.pFind(100), nullptr);
    EXPECT_EQ(l.pFind(100)->sService, "ProbeC");
    LaunchedModule m;
    EXPECT_TRUE(l.bTake(200, &m));
    EXPECT_EQ(m.sService, "ProbeB");
    EXPECT_EQ(m.asFiles, std::vector<std::string>{"/x/ProbeA.1.cfg"});
    EXPECT_FALSE(l.bTake(200, &m));
    EXPECT_EQ(l.aPids(), std::vector<pid_t>{100});
}

// Ends are logged with service, pid and how; only a module of the ledger
// that ended abnormally is handed back, once.
TEST(ModuleHealth, EndsAreLoggedAndFaultsHandedBack) {
    const pid_t killed = endedChild([] { raise(SIGKILL); });
    const pid_t failed = endedChild([] { _exit(3); });
    const pid_t stopped = endedChild([] { _exit(0); });
    const pid_t stranger = endedChild([] { raise(SIGKILL); });
    ModuleHealth h("Core");
    h.ledger().vAdd(launched(killed, "SCAN"));
    h.ledger().vAdd(launched(failed, "DBM"));
    h.ledger().vAdd(launched(stopped, "ProbeA"));

    std::set<pid_t> noted;
    vOpenCapturedDiag("CORE");
    const uint32_t level = _lDiagLevel;
    _lDiagLevel = DIAG_STATUS;
    const auto lines = captureDiag("CORE", [&] {
        for (int tries = 0; tries < 500 && noted.size() < 4; ++tries) {
            vReapChildren();
            int st = 0;
            while (const int pid = iTakeEndedChild(&st)) {
                noted.insert(pid);
                h.vEnded(pid, st);
            }
            usleep(2000);
        }
    });
    _lDiagLevel = level;
    ASSERT_EQ(noted.size(), 4u);
    const auto has = [&](const std::string& t) {
        for (const auto& l : lines)
            if (l.find(t) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("SCAN (pid " + std::to_string(killed) + ") ended: signal 9 (SIGKILL)"));
    EXPECT_TRUE(has("DBM (pid " + std::to_string(failed) + ") ended: exit status 3"));
    EXPECT_TRUE(has("ProbeA (pid " + std::to_string(stopped) + ") stopped: exit status 0"));
    EXPECT_FALSE(has("(pid " + std::to_string(stranger) + ")"));

    std::set<std::string> back;
    for (const EndedModule& e : h.aTakeAbnormal()) back.insert(e.m.sService);
    EXPECT_EQ(back, (std::set<std::string>{"SCAN", "DBM"}));
    EXPECT_TRUE(h.aTakeAbnormal().empty());
    EXPECT_EQ(h.ledger().uSize(), 0u);
}

// A module's launcher dies: the module gets SIGTERM; a launcher that was
// gone before the child could ask for that ends the child at once.
TEST(ModuleHealth, ChildOfAnEndedParentEnds) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphan comes back to us
    for (const bool bParentFirst : {false, true}) {
        int pids[2];
        ASSERT_EQ(pipe(pids), 0);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            const pid_t self = getpid();
            const pid_t child = fork();
            if (child == 0) {
                if (bParentFirst)
                    while (getppid() == self) usleep(1000);
                vEndWithParent(self);
                for (int k = 0; k < 5000; ++k) usleep(1000);  // 5 s at most
                _exit(7);
            }
            (void)!write(pids[1], &child, sizeof child);
            usleep(bParentFirst ? 0 : 100000);  // the child has asked by now
            _exit(0);
        }
        close(pids[1]);
        pid_t child = 0;
        ASSERT_EQ(read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        close(pids[0]);
        int st = 0;
        ASSERT_EQ(waitpid(parent, &st, 0), parent);
        ASSERT_EQ(waitpid(child, &st, 0), child);
        if (bParentFirst)
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        else
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}
