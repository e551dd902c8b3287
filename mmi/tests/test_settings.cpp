// The console's settings file: the codes it takes, the lines it skips, and
// the files it refuses to trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "console_settings.hpp"

namespace {

// Each call parses into a fresh object, so a field that no line sets shows its default. The result
// and the error text are handed back only through the pointers a caller passes.
ConsoleSettings parse(const std::string& s, bool* pOk = nullptr, std::string* pErr = nullptr) {
    ConsoleSettings c;
    std::string e;
    const bool b = bParseConsoleSettings(s.data(), s.size(), &c, &e);
    if (pOk) *pOk = b;
    if (pErr) *pErr = e;
    return c;
}

TEST(ConsoleSettings, DefaultsKeepTheShellOff) {
    const ConsoleSettings c;
    EXPECT_FALSE(c.bShellEnabled);
    // Every hidden code differs from the others and from the shown items.
    const int codes[] = {c.iSerialNumberCode, c.iTunnelCode, c.iShellCode,  c.iChatCode,
                         c.iPublisherCode,    c.iKeyTestCode, c.iMonitorCode, c.iOverrideCode,
                         c.iModbusRtuCode,    c.iModbusTcpCode};
    // Each code must lie above 21 and miss 99, 510 and 535. A count of 1 is the code finding
    // itself; if two codes were equal, both would count 2 and both would be reported.
    for (int a : codes) {
        EXPECT_TRUE(a > 21 && a != 99 && a != 510 && a != 535) << a;
        EXPECT_EQ(std::count(std::begin(codes), std::end(codes), a), 1) << a;
    }
}

TEST(ConsoleSettings, LinesApplyInOrderAndBadOnesAreNamed) {
    struct Case {
        const char* text;
        bool ok;
        int shell;
        bool enabled;
        int monitor;
        const char* error;
    } cases[] = {
        {"SHELL_ENABLE=1\nSHELL_CODE=555\n", true, 555, true, 98, ""},
        {"  SHELL_CODE = 556  # local\r\n\n# all comment\n", true, 556, false, 98, ""},
        {"MONITOR_CODE=42\nMONITOR_CODE=43\n", true, 419, false, 43, ""},
        // Out of the code's digits, not a number, unknown key, no '=': skipped.
        {"MONITOR_CODE=5\nSHELL_CODE=555\n", false, 555, false, 98, "line 1: MONITOR_CODE=5"},
        {"SHELL_CODE=12a\n", false, 419, false, 98, "line 1: SHELL_CODE=12a"},
        {"SHELL_ENABLE=yes\nSHELL_CODE=-419\n", false, 419, false, 98, "line 1: SHELL_ENABLE=yes"},
        {"ROOT_SHELL=1\nSHELL_CODE\n", false, 419, false, 98, "line 1: ROOT_SHELL=1"},
        {"SHELL_CODE=0419\nSHELL_CODE=99999999999\n", false, 419, false, 98, "line 2: SHELL_CODE=99999999999"},
    };
    for (const Case& k : cases) {
        bool ok = false;
        std::string e;
        const ConsoleSettings c = parse(k.text, &ok, &e);
        EXPECT_EQ(ok, k.ok) << k.text;
        EXPECT_EQ(c.iShellCode, k.shell) << k.text;
        EXPECT_EQ(c.bShellEnabled, k.enabled) << k.text;
        EXPECT_EQ(c.iMonitorCode, k.monitor) << k.text;
        if (!k.ok) {
            EXPECT_EQ(e, k.error) << k.text;
        }
    }
}

class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/consetXXXXXX";
        dir_ = mkdtemp(t);
        mkdir((dir_ + "/etc").c_str(), 0755);
        setenv("SALTRUNE_ROOT", dir_.c_str(), 1);
        // The current settings belong to the process, not the fixture, so they are reset before
        // and after each test.
        vSetConsoleSettings(ConsoleSettings{});
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        vSetConsoleSettings(ConsoleSettings{});
        std::system(("rm -rf " + dir_).c_str());
    }
    void write(const std::string& s, mode_t m) {
        const std::string p = dir_ + "/etc/ConsoleMmi.conf";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode changes. The chmod sets exactly the mode asked for, where the umask could drop
        // write bits such as those in 0622.
        std::ofstream(p) << s;
        chmod(p.c_str(), m);
    }
    std::string dir_;
};

TEST_F(SettingsFile, APrivateFileIsTaken) {
    EXPECT_TRUE(bReadConsoleSettings());  // no file: the defaults
    EXPECT_FALSE(consoleSettings().bShellEnabled);
    write("SHELL_ENABLE=1\nCHAT_CODE=777\n", 0600);
    EXPECT_TRUE(bReadConsoleSettings());
    EXPECT_TRUE(consoleSettings().bShellEnabled);
    EXPECT_EQ(consoleSettings().iChatCode, 777);
}

TEST_F(SettingsFile, AFileOthersCanWriteOrALinkIsRefused) {
    write("SHELL_ENABLE=1\n", 0622);
    EXPECT_FALSE(bReadConsoleSettings());
    EXPECT_FALSE(consoleSettings().bShellEnabled);
    const std::string real = dir_ + "/real.conf";
    std::ofstream(real) << "SHELL_ENABLE=1\n";
    chmod(real.c_str(), 0600);
    // symlink fails if the name exists, so the old file goes first. The target is owned by the
    // same user with mode 0600, which leaves the link itself as the reason for the refusal.
    unlink((dir_ + "/etc/ConsoleMmi.conf").c_str());
    ASSERT_EQ(symlink(real.c_str(), (dir_ + "/etc/ConsoleMmi.conf").c_str()), 0);
    EXPECT_FALSE(bReadConsoleSettings());
    EXPECT_FALSE(consoleSettings().bShellEnabled);
}

}  // namespace
