#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "saltrune/bounded_log.hpp"
#include "saltrune/module.hpp"

#include "saltrune/paths.hpp"
#include "saltrune/tcp_daemon.hpp"
#include "saltrune/wall_clock.hpp"

using namespace saltrune;

TEST(Paths, RootPrefixesAbsolutePathsOnly) {
    unsetenv("SALTRUNE_ROOT");
    EXPECT_EQ(sSysPath("/usr/saltrune/config"), "/usr/saltrune/config");
    setenv("SALTRUNE_ROOT", "/tmp/scratch/", 1);
    EXPECT_EQ(sSysPath("/usr/saltrune/config"), "/tmp/scratch/usr/saltrune/config");
    EXPECT_EQ(sSysPath("/dev/watchdog"), "/tmp/scratch/dev/watchdog");
    EXPECT_EQ(sSysPath("CoreMSQID"), "CoreMSQID");
    setenv("SALTRUNE_ROOT", "", 1);
    EXPECT_EQ(sSysPath("/tmp/saltrune"), "/tmp/saltrune");
    unsetenv("SALTRUNE_ROOT");
}

TEST(Paths, ShellQuoteKeepsOneWord) {
    EXPECT_EQ(sShellQuote("plain"), "'plain'");
    EXPECT_EQ(sShellQuote("a'b; rm -rf /"), "'a'\\''b; rm -rf /'");
    // The shell gives the text back unchanged.
    const std::string evil = "x'$(false)`true`\"; echo";
    EXPECT_EQ(iRunShell("test " + sShellQuote(evil) + " = 'x'\\''$(false)`true`\"; echo'"), 0);
}

TEST(Paths, RunShellReportsExitStatus) {
    EXPECT_EQ(iRunShell("true"), 0);
    EXPECT_EQ(iRunShell("exit 3"), 3);
    EXPECT_EQ(iRunShell("kill -9 $$"), -1);
}

TEST(Paths, RunShellKeepsTheStatusWhenTheHandlerReapsFirst) {
    // The module's SIGCHLD handler reaps every child, the shell included.
    struct sigaction sa {}, old {};
    sa.sa_handler = Module_Starter_Signal_Handler;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, &old);
    // The signal goes to another thread, which races the waiting one.
    sigset_t chld, prev;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &prev);
    std::atomic<bool> stop{false}, done{false};
    std::thread catcher([&] {
        pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
        while (!stop) pause();
        done = true;
    });
    for (int i = 0; i < 40; ++i) EXPECT_EQ(iRunShell("exit " + std::to_string(i % 5)), i % 5);
    stop = true;
    for (int i = 0; i < 1000 && !done; ++i) {
        pthread_kill(catcher.native_handle(), SIGCHLD);  // out of pause()
        usleep(1000);
    }
    catcher.join();
    pthread_sigmask(SIG_SETMASK, &prev, nullptr);
    sigaction(SIGCHLD, &old, nullptr);
}

TEST(Paths, RunShellHoldsReapingAndHandsBackWhatEndedMeanwhile) {
    struct sigaction sa {}, old {};
    sa.sa_handler = Module_Starter_Signal_Handler;
    sigaction(SIGCHLD, &sa, &old);
    // A child that ends while the shell runs: the handler leaves it alone
    // then, and takes it once the shell is done.
    const pid_t other = fork();
    if (other == 0) {
        usleep(50000);
        _exit(6);
    }
    ASSERT_GT(other, 0);
    EXPECT_FALSE(bReapingHeld());
    EXPECT_EQ(iRunShell("sleep 0.3; exit 4"), 4);
    EXPECT_FALSE(bReapingHeld());
    int st = 0;
    bool reaped = false;
    for (int i = 0; i < 200 && !reaped; ++i) {
        reaped = bReapedStatus(other, &st);
        if (!reaped) usleep(5000);
    }
    EXPECT_TRUE(reaped);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 6);
    sigaction(SIGCHLD, &old, nullptr);
    if (!reaped) waitpid(other, &st, 0);
}

// The background start returns while the program still waits for the
// test, leaves no child to reap, and hands outside text over as one
// argument each; a missing program is refused at once.
TEST(Paths, RunProgramNoWaitLeavesTheProgramRunningOnItsOwn) {
    char tmpl[] = "/tmp/nowaitXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, go = dir + "/go", out = dir + "/out";
    const std::string text = "a b;$(touch x)'\"";
    // Waits (bounded) for the go file, then writes its first argument.
    const std::string script = "i=0; while [ ! -e \"$1\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
                               "printf %s \"$2\" > \"$3\"";
    EXPECT_EQ(iRunProgramNoWait({"sh", "-c", script, "sh", go, text, out}), 0);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    FILE* f = std::fopen(go.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::string got;
    for (int i = 0; i < 500 && got != text; ++i) {
        usleep(10000);
        if (FILE* r = std::fopen(out.c_str(), "r")) {
            char b[64] = {};
            got.assign(b, std::fread(b, 1, sizeof b - 1, r));
            std::fclose(r);
        }
    }
    EXPECT_EQ(got, text);
    EXPECT_NE(access((dir + "/x").c_str(), F_OK), 0);
    EXPECT_EQ(iRunProgramNoWait({"no-such-program-of-saltrune"}), -1);
    EXPECT_EQ(iRunProgramNoWait({}), -1);
    std::filesystem::remove_all(dir);
}

// Standard input from one file, standard output into another (emptied
// first), the caller's own streams untouched; a file that does not open is
// refused before anything runs.
TEST(Paths, RunProgramRedirected) {
    char tmpl[] = "/tmp/redirXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, in = dir + "/in b;$(x)", out = dir + "/out";
    {
        FILE* f = std::fopen(in.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("a\0b\n", 1, 4, f);
        std::fclose(f);
        f = std::fopen(out.c_str(), "w");
        std::fputs("older and longer content", f);
        std::fclose(f);
    }
    EXPECT_EQ(iRunProgramRedirected({"tr", "ab", "AB"}, in, out), 0);
    FILE* r = std::fopen(out.c_str(), "rb");
    ASSERT_NE(r, nullptr);
    char b[64] = {};
    const size_t n = std::fread(b, 1, sizeof b, r);
    std::fclose(r);
    EXPECT_EQ(std::string(b, n), std::string("A\0B\n", 4));
    EXPECT_EQ(iRunProgramRedirected({"sh", "-c", "exit 4"}, in, ""), 4);
    EXPECT_EQ(iRunProgramRedirected({"cat"}, dir + "/missing", out), -1);
    EXPECT_EQ(iRunProgramRedirected({"cat"}, in, dir + "/no/such/dir"), -1);
    EXPECT_EQ(iRunProgramRedirected({"no-such-program-of-saltrune"}, in, out), -1);
    EXPECT_EQ(iRunProgramRedirected({}, in, out), -1);
    std::filesystem::remove_all(dir);
}

TEST(Paths, RunShellWithinStopsACommandAndItsGroupAtTheBound) {
    EXPECT_EQ(iRunShellWithin("exit 3", 5000), 3);
    char tmpl[] = "/tmp/shellwithinXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string marker = std::string(tmpl) + "/late";
    const auto t0 = std::chrono::steady_clock::now();
    // The background child goes with the shell: it never writes its file.
    EXPECT_EQ(iRunShellWithin("(sleep 1; touch " + marker + ") & sleep 30", 200), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    rmdir(tmpl);
}
// The bounded run: a program's status when it ends in time; a program
// past its bound is stopped with everything it started in its group, and
// the outside text stays one argument.
TEST(Paths, RunProgramWithinStopsAProgramPastItsBound) {
    char tmpl[] = "/tmp/withinXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, out = dir + "/out", pid = dir + "/pid";
    EXPECT_EQ(iRunProgramWithin({"sh", "-c", "printf %s \"$1\" > \"$2\"; exit 3", "sh", "a;$(id) b", out}, 5000), 3);
    std::string got;
    if (FILE* r = std::fopen(out.c_str(), "r")) {
        char b[64] = {};
        got.assign(b, std::fread(b, 1, sizeof b - 1, r));
        std::fclose(r);
    }
    EXPECT_EQ(got, "a;$(id) b");

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(iRunProgramWithin({"sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid}, 300), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    long lGrandchild = 0;
    if (FILE* r = std::fopen(pid.c_str(), "r")) {
        if (std::fscanf(r, "%ld", &lGrandchild) != 1) lGrandchild = 0;
        std::fclose(r);
    }
    ASSERT_GT(lGrandchild, 0);
    bool bGone = false;
    for (int i = 0; i < 200 && !bGone; ++i) {
        bGone = kill(static_cast<pid_t>(lGrandchild), 0) != 0;
        // A zombie nobody reaps yet is gone as well.
        if (FILE* st = std::fopen(("/proc/" + std::to_string(lGrandchild) + "/stat").c_str(), "r")) {
            char b[256] = {};
            const std::string line(b, std::fread(b, 1, sizeof b - 1, st));
            std::fclose(st);
            const size_t at = line.rfind(')');
            if (at != std::string::npos && at + 2 < line.size() && line[at + 2] == 'Z') bGone = true;
        }
        if (!bGone) usleep(10000);
    }
    EXPECT_TRUE(bGone) << "the program's own child outlived it";
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(iRunProgramWithin({"no-such-program-of-saltrune"}, 1000), 0);
    EXPECT_EQ(iRunProgramWithin({}, 1000), -1);
    std::filesystem::remove_all(dir);
}

// A scratch unit reads and sets a clock of its own: the faked instant while
// the file is there, the machine's clock otherwise, and sets only logged.
// A bounded log starts anew past its bound, with its restart line; a log
// another writer appends to is emptied past it; a link is never written.
TEST(Paths, BoundedLogsStartAnew) {
    char dir[] = "/tmp/boundedXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string sLog = std::string(dir) + "/a.log";
    for (int k = 0; k < 100; ++k) ASSERT_EQ(saltrune::iAppendBounded(sLog, "0123456789\n", 200, "Log restarted"), 0);
    std::ifstream in(sLog);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Log restarted");
    EXPECT_LE(lines.size(), 21u);
    EXPECT_FALSE(saltrune::bRestartIfOver(sLog, 1000));
    EXPECT_TRUE(saltrune::bRestartIfOver(sLog, 10));
    struct stat st {};
    ASSERT_EQ(stat(sLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    const std::string sLink = std::string(dir) + "/link.log";
    ASSERT_EQ(symlink(sLog.c_str(), sLink.c_str()), 0);
    EXPECT_EQ(saltrune::iAppendBounded(sLink, "x\n", 200), -1);
    std::filesystem::remove_all(dir);
}

TEST(Paths, ScratchWallClockIsFakedAndLogged) {
    char dir[] = "/tmp/wall_clock_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("SALTRUNE_ROOT", dir, 1);
    const std::string now = std::string(dir) + "/" + saltrune::WALL_CLOCK_NOW;
    const struct {
        const char* text;
        long sec, usec;
    } cases[] = {{"1700000000\n", 1700000000, 0},
                 {"1700000000.5\n", 1700000000, 500000},
                 {"1700000000.000750", 1700000000, 750}};
    for (const auto& c : cases) {
        std::FILE* fp = std::fopen(now.c_str(), "w");
        std::fputs(c.text, fp);
        std::fclose(fp);
        timeval tv{};
        ASSERT_EQ(saltrune::iGetWallClock(&tv), 0) << c.text;
        EXPECT_EQ(tv.tv_sec, c.sec) << c.text;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.text;
    }
    // Garbage in the file: the real clock, not zero.
    std::FILE* fp = std::fopen(now.c_str(), "w");
    std::fputs("soon\n", fp);
    std::fclose(fp);
    timeval tv{};
    ASSERT_EQ(saltrune::iGetWallClock(&tv), 0);
    EXPECT_GT(tv.tv_sec, 1700000000);
    std::remove(now.c_str());

    timeval set{1234, 56};
    ASSERT_EQ(saltrune::iSetWallClock(set), 0);
    std::ifstream log(std::string(dir) + "/" + saltrune::WALL_CLOCK_LOG);
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "settimeofday 1234.000056");
    // Set without end, the log stays bounded and ends with the newest set.
    const std::string sLog = std::string(dir) + "/" + saltrune::WALL_CLOCK_LOG;
    for (long k = 0; k < 5000; ++k) ASSERT_EQ(saltrune::iSetWallClock(timeval{1800000000 + k, 0}), 0);
    struct stat st {};
    ASSERT_EQ(stat(sLog.c_str(), &st), 0);
    EXPECT_LE(st.st_size, saltrune::WALL_CLOCK_LOG_BOUND + 64);
    std::ifstream again(sLog);
    std::string last;
    for (std::string l; std::getline(again, l);) last = l;
    EXPECT_EQ(last, "settimeofday 1800004999.000000");
    std::remove(sLog.c_str());
    rmdir(dir);
    unsetenv("SALTRUNE_ROOT");
}

namespace {
// Gone, or a zombie nobody has reaped yet; waits up to 2 s for it.
bool bProcessEnds(long lPid) {
    for (int i = 0; i < 200; ++i) {
        if (kill(static_cast<pid_t>(lPid), 0) != 0) return true;
        if (FILE* st = std::fopen(("/proc/" + std::to_string(lPid) + "/stat").c_str(), "r")) {
            char b[256] = {};
            const std::string line(b, std::fread(b, 1, sizeof b - 1, st));
            std::fclose(st);
            const size_t at = line.rfind(')');
            if (at != std::string::npos && at + 2 < line.size() && line[at + 2] == 'Z') return true;
        }
        usleep(10000);
    }
    return false;
}
long lPidIn(const std::string& f) {
    long v = 0;
    if (FILE* r = std::fopen(f.c_str(), "r")) {
        if (std::fscanf(r, "%ld", &v) != 1) v = 0;
        std::fclose(r);
    }
    return v;
}
}  // namespace

// What a line leaves in the background ends with its group, and only that:
// the same program started elsewhere keeps running; the group also ends
// when its caller dies without ending it.
TEST(Paths, ShellGroupEndsOnlyWhatItsLineStarted) {
    char tmpl[] = "/tmp/shellgroupXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, mine = dir + "/mine", other = dir + "/other", orphan = dir + "/orphan";
    ASSERT_EQ(iRunShellWithin("sleep 30 > /dev/null 2>&1 & echo $! > " + other, 5000), 0);
    const long lOther = lPidIn(other);
    ASSERT_GT(lOther, 0);

    ShellGroup g;
    EXPECT_EQ(iRunShellInGroup("sleep 30 > /dev/null 2>&1 & echo $! > " + mine + "; exit 3", 5000, &g), 3);
    const long lMine = lPidIn(mine);
    ASSERT_GT(lMine, 0);
    EXPECT_EQ(getpgid(static_cast<pid_t>(lMine)), g.iLeader);
    EXPECT_EQ(kill(static_cast<pid_t>(lMine), 0), 0) << "the background program must outlive the line";
    vEndShellGroup(&g);
    EXPECT_EQ(g.iLeader, -1);
    EXPECT_TRUE(bProcessEnds(lMine));
    EXPECT_EQ(kill(static_cast<pid_t>(lOther), 0), 0) << "a program of another group was ended";
    vEndShellGroup(&g);  // twice: nothing

    // A line past its bound: -1, and its group is gone.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(iRunShellInGroup("sleep 30", 200, &g), -1);
    EXPECT_EQ(g.iLeader, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

    const pid_t child = fork();
    if (child == 0) {
        ShellGroup h;
        iRunShellInGroup("sleep 30 > /dev/null 2>&1 & echo $! > " + orphan, 5000, &h);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    const long lOrphan = lPidIn(orphan);
    ASSERT_GT(lOrphan, 0);
    EXPECT_TRUE(bProcessEnds(lOrphan)) << "the group outlived its caller";

    kill(static_cast<pid_t>(lOther), SIGKILL);
    EXPECT_TRUE(bProcessEnds(lOther));
    std::filesystem::remove_all(dir);
}
