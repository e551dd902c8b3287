/*
 * Checks what a module process does around its start: reading its version, name, configuration and
 * log file, answering control messages, and reaping child processes. The control tests pass one
 * message through uServeControl, which turns the request into its reply in place and returns the
 * length to send. They work on process-wide variables, so the fixture puts back the diagnostic
 * level and name and clears the RTU list after each test. The signal scenario installs a real
 * handler and therefore runs in a process of its own. The file tests use temporary files and set
 * SALTRUNE_ROOT only for as long as they need it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "diag_capture.hpp"

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

using namespace saltrune;

TEST(ModuleStarter, VersionFromRevisionText) {
    const struct {
        const char* text;
        uint16_t v, r;
    } cases[] = {
        {"$Revision: 1.6 $", 1, 6}, {"$Revision: 1.02 $", 1, 2}, {"$Revision: 12.345 $", 12, 345},
        {"no version here", 0, 0},  {nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        // Starts from 99 so that a text without a version, or a null one, has to write the zeros
        // and not just leave the variables alone.
        uint16_t v = 99, r = 99;
        vParseVersion(c.text, &v, &r);
        // Streaming a null char pointer is not allowed, so the null case gets a printable name.
        EXPECT_EQ(v, c.v) << (c.text ? c.text : "null");
        EXPECT_EQ(r, c.r) << (c.text ? c.text : "null");
    }
}

// What counts is a "d" at the end of the part before the first dot of the file name, as in
// TtyServer01d.5.cfg. The same name without any extension is not a daemon's, and neither is one
// with nothing before the dot.
TEST(ModuleStarter, DaemonConfigNames) {
    const struct {
        const char* path;
        bool daemon;
    } cases[] = {
        {"/usr/saltrune/config/TtyServer01d.5.cfg", true},
        {"TtyServer01d.5.cfg", true},
        {"/usr/saltrune/config/Channel01.1.cfg", false},
        {"/usr/saltrune/config/TtyServer01d", false},
        {"/a.d/b/Mb.1.cfg", false},  // a "d" in a folder name does not count
        {".cfg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bIsDaemonConfig(c.path), c.daemon) << c.path;
}

namespace {

// Keeps one zeroed control message per test and guards the globals that uServeControl reads or
// changes.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = _lDiagLevel;
        savedName_ = _sDiagName;
        _iMyMSQID = 42;
        std::memset(&m_, 0, sizeof m_);
        m_.lType = MT_CONTROL;
        m_.iReplyId = 7;
    }
    void TearDown() override {
        _lDiagLevel = savedLevel_;
        _sDiagName = savedName_;
        // The list nodes live on a test's stack, so the global must not point to them once the
        // test is over.
        _pRtuList = nullptr;
        vVxDiagSet(6);
    }
    // Sets only the command and first word. The rest of m_ still holds the previous reply, as when
    // a buffer is used again, so iReplyId is 42 from the second call on.
    size_t serve(uint32_t cmd, int32_t word0, bool rtu) {
        m_.uCmd = cmd;
        m_.vSetWord0(word0);
        return uServeControl(&m_, rtu);
    }
    ModuleMessage m_;
    uint32_t savedLevel_;
    const char* savedName_;
};

}  // namespace

TEST_F(ControlTest, StatusAndDiagnosticLevel) {
    EXPECT_EQ(serve(CMD_MOD_STAT, 99, false), 16u);
    EXPECT_EQ(m_.uCmd, 0x4001u);
    EXPECT_EQ(m_.iReplyId, 42);
    // The 99 sent must be overwritten; a reply that merely echoed the request would fail here.
    EXPECT_EQ(m_.iWord0(), 0);

    const struct {
        int32_t word;
        uint32_t level;
    } cases[] = {{1, 2}, {9, 6}, {-1, 6}, {4, 4}};
    // Levels are held between 2 and 6: 1 is raised to 2 and 9 is cut to 6. A word of -1 ends at 6,
    // not at 2, as a very large unsigned number would.
    for (const auto& c : cases) {
        EXPECT_EQ(serve(CMD_SET_DIAG, c.word, false), 16u);
        EXPECT_EQ(_lDiagLevel, c.level);
        EXPECT_EQ(m_.iWord0(), c.word);  // the reply repeats the word as sent
        EXPECT_EQ(serve(CMD_GET_DIAG, 0, false), 16u);
        EXPECT_EQ(m_.iWord0(), static_cast<int32_t>(c.level));
    }
}

TEST_F(ControlTest, LogName) {
    _sDiagName = "CHANNL01";
    // Of the 20 bytes, 8 are the command and reply id, which leaves 12 for the 8 characters and
    // their terminator.
    EXPECT_EQ(serve(CMD_GET_DIAG_NAME, 0, false), 20u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData), "CHANNL01");
}

TEST_F(ControlTest, UnknownCodesAndRtuOnlyCodes) {
    // The RTU codes are refused because serve is told this is not the RTU thread. The last code
    // has the low 16 bits of a known command, so it shows that the whole word is compared.
    for (uint32_t cmd : {0x1234u, CMD_REFRESH_RTU, CMD_GET_CFG_NAME, CMD_MOD_STAT | 0x10000u}) {
        EXPECT_EQ(serve(cmd, 0, false), 16u);
        EXPECT_EQ(m_.uCmd, cmd | MSG_REPLY | MSG_ERROR);
        EXPECT_EQ(m_.iWord0(), ERR_NOT_SUPPORTED);
    }
    // The RTU thread has no stop sequence: CMD_TERMINATE is just unknown.
    EXPECT_EQ(serve(CMD_TERMINATE, static_cast<int32_t>(TERMINATE_MAGIC), true), 16u);
    EXPECT_EQ(m_.iWord0(), ERR_NOT_SUPPORTED);
}

TEST_F(ControlTest, RtuConfiguredName) {
    RtuNode b{nullptr, 12, "Tank farm"};
    // The list runs from 3 to 12, so asking for 12 has to follow the link past the first node, and
    // asking for 5 runs off the end.
    RtuNode a{&b, 3, "Well 3"};
    _pRtuList = &a;
    EXPECT_EQ(serve(CMD_GET_CFG_NAME, 12, true), 16u + 9);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData), "Tank farm");
    EXPECT_EQ(serve(CMD_GET_CFG_NAME, 5, true), 16u);
    EXPECT_EQ(m_.uCmd, CMD_GET_CFG_NAME | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(m_.iWord0(), ERR_NOT_FOUND);
}

namespace {

pid_t spawnExiting() {
    const pid_t pid = fork();
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise print twice.
    if (pid == 0) _exit(0);
    return pid;
}

// Waits (bounded) until the handler has reaped the child.
bool bReaped(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        // Signal 0 only tests for existence. A child that has ended still exists as a zombie until
        // it is waited for, so ESRCH means it was reaped, not just that it ended.
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        usleep(2000);
    }
    return false;
}

}  // namespace

namespace {

// What the handler reaps and logs, checked in a process of its own: in a run
// of the whole binary other tests' children and the notes their ends left
// would show up here. Exits 0 when all matched, else prints what did not.
[[noreturn]] void vReapAndLogScenario() {
    int bad = 0;
    // Compares the captured lines with the wanted ones and counts a mismatch without stopping, so
    // one run reports every difference.
    auto check = [&bad](const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what) {
        if (got == want) return;
        ++bad;
        std::fprintf(stderr, "%s: got", what);
        for (const auto& l : got) std::fprintf(stderr, " [%s]", l.c_str());
        std::fprintf(stderr, ", want");
        for (const auto& l : want) std::fprintf(stderr, " [%s]", l.c_str());
        std::fprintf(stderr, "\n");
    };
    vOpenCapturedDiag("SIGTEST");
    _lDiagLevel = 6;
    vVxDiagSet(6);
    struct sigaction sa {};
    sa.sa_handler = Module_Starter_Signal_Handler;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);

    const pid_t a = spawnExiting();
    if (!bReaped(a)) std::fprintf(stderr, "first child not reaped\n"), std::_Exit(1);
    // The handler only notes the end of a child, and the log lines appear when vDrainSignalLog
    // runs in normal context, because writing a log is not allowed inside a signal handler.
    // Without a slot table the line is a general one.
    check(captureDiag("SIGTEST", [] { vDrainSignalLog(); }), {"Unknown server shutdown indicated."}, "no slot table");

    // A daemon listener's slot table: the child's slot becomes free, and a
    // starting slot met on the way is freed too.
    int32_t slots[8] = {-3, -1, 0, -2, -2, -2, -2, -2};
    // The handler finds the table through this global. Slot 0 holds -3, a starting slot, and slot
    // 2 will get the child's pid; both must end as -1. Log lines count from 1, so index 0 is
    // slot[1] and index 2 is instance 3.
    _pSrvrPidTbl = slots;
    sigset_t block, prev;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &prev);  // the slot is set before the end is seen
    const pid_t b = spawnExiting();
    slots[2] = b;
    sigprocmask(SIG_SETMASK, &prev, nullptr);
    if (!bReaped(b)) std::fprintf(stderr, "second child not reaped\n"), std::_Exit(1);
    check(captureDiag("SIGTEST", [] { vDrainSignalLog(); }),
          {"Found unstarted Child slot[1]", "Server instance 3 shutdown (" + std::to_string(b) + ")."}, "slot table");
    if (slots[0] != -1 || slots[2] != -1) ++bad, std::fprintf(stderr, "slots %d and %d not freed\n", slots[0], slots[2]);
    // Draining uses the notes up, so a second drain must log nothing.
    check(captureDiag("SIGTEST", [] { vDrainSignalLog(); }), {}, "second drain");
    // The table is a local array, so the handler must not be left with a pointer to it.
    _pSrvrPidTbl = nullptr;
    std::_Exit(bad ? 1 : 0);
}

}  // namespace

TEST(Signals, ChildEndsAreReapedInTheHandlerAndLoggedLater) {
    // "threadsafe" runs the scenario in a fresh run of this binary.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(vReapAndLogScenario(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(ModuleFiles, ConfigurationRestAndStartUpLog) {
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    // The literal is split because a hex escape takes every hex digit that follows: joined, the
    // "b" of "body" would become part of the last escape.
    std::fwrite("\x01\x00\x01\x00" "body", 1, 8, fp);
    std::fseek(fp, 4, SEEK_SET);
    // Reading starts at the current position, here behind the first 4 bytes, and stops at the
    // bound, so 3 of the 4 remaining bytes come back.
    const std::vector<uint8_t> rest = saltrune::vReadModuleConfig(fp, 3);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "bod");
    EXPECT_EQ(fp, nullptr);  // closed
    // The call above has set fp to null, and a null file gives an empty result.
    EXPECT_TRUE(saltrune::vReadModuleConfig(fp).empty());

    // Files longer than one read: whole, or cut at the bound.
    std::string big(10000, 0);
    // The i * 7 part alone repeats every 256 bytes. Adding i / 251 shifts the pattern, so a block
    // read twice or left out changes the result.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    // The bounds lie above the file size, exactly on it, and below it.
    for (const size_t uMax : {size_t{1} << 20, size_t{10000}, size_t{9000}, size_t{4096}}) {
        fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        std::fwrite(big.data(), 1, big.size(), fp);
        std::rewind(fp);
        const std::vector<uint8_t> got = saltrune::vReadModuleConfig(fp, uMax);
        EXPECT_EQ(std::string(got.begin(), got.end()), big.substr(0, uMax)) << uMax;
        EXPECT_EQ(fp, nullptr);
    }

    ::setenv("SALTRUNE_ROOT", "/r", 1);
    EXPECT_EQ(saltrune::sServiceLogPath("SparkplugPublisher0"), "/r/tmp/SparkplugPublisher0.log");
    // Slashes in a name become underscores, so the name cannot lead out of the tmp folder.
    EXPECT_EQ(saltrune::sServiceLogPath("../x/y"), "/r/tmp/.._x_y.log");
    ::unsetenv("SALTRUNE_ROOT");
}

// The start-up file sits at a predictable name under a shared /tmp: a link
// planted there is refused and its target left as it was.
TEST(ModuleFiles, StartUpLogNeverFollowsALink) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/svclogXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string root = dir;
    ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
    const std::string target = root + "/victim", log = root + "/tmp/Svc.log";
    // Returns the whole content of a file, or an empty string when it cannot be opened.
    auto text = [](const std::string& p) {
        std::string s;
        if (std::FILE* f = std::fopen(p.c_str(), "r")) {
            for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
            std::fclose(f);
        }
        return s;
    };
    {
        std::FILE* f = std::fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("keep me", f);
        std::fclose(f);
    }
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    ::setenv("SALTRUNE_ROOT", root.c_str(), 1);
    errno = 0;
    EXPECT_EQ(saltrune::iOpenServiceLog("Svc"), -1);
    // ELOOP is what open reports when O_NOFOLLOW meets a link as the last part of the path. errno
    // is cleared before the call, so the value is not left over from earlier.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(text(target), "keep me");

    // Without the link the file is made, and emptied on the next start.
    ASSERT_EQ(::unlink(log.c_str()), 0);
    // The second line is shorter than the first, so a file that was not emptied would still show
    // the end of the first line.
    for (const char* line : {"first start, longer line\n", "second\n"}) {
        const int fd = saltrune::iOpenServiceLog("Svc");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
        // With close-on-exec set, a program started later by exec does not inherit the log
        // descriptor.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
        EXPECT_EQ(text(log), line);
    }
    ::unsetenv("SALTRUNE_ROOT");
    ::unlink(log.c_str());
    ::unlink(target.c_str());
    ::rmdir((root + "/tmp").c_str());
    ::rmdir(dir);
}
