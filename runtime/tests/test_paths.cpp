#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "saltrune/module.hpp"

#include "saltrune/paths.hpp"
#include "saltrune/tcp_daemon.hpp"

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
