#include <gtest/gtest.h>

#include <cstdlib>

#include "saltrune/paths.hpp"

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
