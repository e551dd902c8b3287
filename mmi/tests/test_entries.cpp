// The entry fields' filter, editing and ends, and the console's string and
// file-reading routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "console_state.hpp"
#include "entries.hpp"
#include "saltrune/text_search.hpp"

namespace {

// The edit works in place on the copy, and bytes of the old text may remain after the first n.
// Only those n are parsed, which is why "9\b8\n" comes out as 8.
int16_t iNumeric(const std::string& s) {
    std::string t = s;
    const size_t n = uBackspaceEdit(t.data(), t.size());
    return static_cast<int16_t>(lNumericValue(t.data(), n));
}

// A leading x selects hexadecimal, so x1F is 1 * 16 + 15 = 31, while 0x1F gives 1 and not 31. In
// 12abc and 1e3 the digits before the letter count, an entry without digits gives 0, and a
// backspace at the start of the line has no effect: 1\b\b2 gives 2.
TEST(Entries, NumericFilter) {
    struct Case {
        const char* in;
        int16_t out;
    } const cases[] = {
        {"x1F\n", 31},  {"0x1F\n", 1},  {"12abc\n", 12}, {"-5\n", -5},  {"1e3\n", 1},  {"X7fff\n", 32767},
        {"9\b8\n", 8},  {"\b\b\b\n", 0}, {"\n", 0},       {"abc\n", 0}, {" 4 \r\n", 4}, {"x\n", 0},
        {"1\b\b2\n", 2}, {"+17\n", 17}, {"99\n", 99},
    };
    for (const Case& c : cases) EXPECT_EQ(iNumeric(c.in), c.out) << c.in;
}

// Runs fn with descriptor 0 reading the given bytes from a pipe, the
// write end closed afterwards when bClose.
template <class Fn>
auto xWithStdin(const std::string& bytes, bool bClose, Fn fn) {
    int p[2];
    // EXPECT instead of ASSERT, because a fatal assertion returns without a value and this
    // function has to return fn's result.
    EXPECT_EQ(pipe(p), 0);
    // The duplicate keeps the real standard input reachable while the pipe takes over descriptor
    // 0.
    const int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    // The bytes are written before fn starts to read, so they have to fit the pipe's buffer; a
    // longer string would block here.
    if (!bytes.empty()) {
        EXPECT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // With the write end closed, fn meets end of file once the bytes are used up. Left open, the
    // pipe merely stays silent, and fn has to wait for its time limit.
    if (bClose) close(p[1]);
    auto r = fn();
    // Putting the old input back also closes the pipe's read end, since descriptor 0 was its last
    // copy here. The death tests leave fn by exiting, but they do so in a child process, so the
    // parent's input is untouched.
    dup2(saved, 0);
    close(saved);
    if (!bClose) close(p[1]);
    return r;
}

// The count returned is the length after editing. Only the newline is cut: "abc\r\n" gives 4
// characters with the carriage return kept, and "ab\bd\n" gives 2, the backspace having removed
// the b.
TEST(Entries, AlphaKeepsCarriageReturnAndCutsLineEnd) {
    char buf[64];
    EXPECT_EQ(xWithStdin("abc\n", false, [&] { return wGetAlphaEntry(buf, 63, 5, 0); }), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(xWithStdin("abc\r\n", false, [&] { return wGetAlphaEntry(buf, 63, 5, 0); }), 4);
    EXPECT_STREQ(buf, "abc\r");
    EXPECT_EQ(xWithStdin("ab\bd\n", false, [&] { return wGetAlphaEntry(buf, 63, 5, 0); }), 2);
    EXPECT_STREQ(buf, "ad");
    // At most max bytes in one read: the rest waits for the next entry.
    EXPECT_EQ(xWithStdin("abcdef\n", false, [&] { return wGetAlphaEntry(buf, 3, 5, 0); }), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(Entries, ReadEndsTellTimeOutFromLostLine) {
    char buf[16];
    // The odd start value makes the later check for 0 meaningful: the read has to store the count
    // itself.
    size_t n = 99;
    EXPECT_EQ(xWithStdin("", false, [&] { return eReadEntry(0, buf, 15, 1, &n); }), EntryRead::TimedOut);
    EXPECT_EQ(xWithStdin("", true, [&] { return eReadEntry(0, buf, 15, 1, &n); }), EntryRead::Gone);
    EXPECT_EQ(n, 0u);
    // Bytes that arrived before the close are still delivered as a line. The count 2 includes the
    // newline, which this lower layer leaves in place.
    EXPECT_EQ(xWithStdin("7\n", true, [&] { return eReadEntry(0, buf, 15, 1, &n); }), EntryRead::Line);
    EXPECT_EQ(n, 2u);
    // A polling loop's time-out without log-off is an empty entry.
    EXPECT_EQ(xWithStdin("", false, [&] { return wGetNumericEntry(buf, 15, 1, 0); }), 0);
}

TEST(EntriesDeath, LostLineLogsOffInsteadOfRedrawing) {
    char buf[16];
    // The closed input ends the console even for a polling entry: nobody
    // is left to answer.
    EXPECT_EXIT(xWithStdin("", true, [&] { return wGetNumericEntry(buf, 15, 5, 1); }), testing::ExitedWithCode(0),
                "");
    // The same silent pipe that returned 0 with a last argument of 0 ends the process here with
    // status 0, because the last argument is 1.
    EXPECT_EXIT(xWithStdin("", false, [&] { return wGetNumericEntry(buf, 15, 1, 1); }), testing::ExitedWithCode(0),
                "");
}

// The brace follows z directly in ASCII and the hyphen lies below the letters, so a range test
// that is one too wide would alter them.
TEST(Strings, UpperFindAndSearch) {
    char s[] = "abz-AZ{09";
    EXPECT_STREQ(strupr(s), "ABZ-AZ{09");

    char line[] = "MMITIMEOUT=5\nISSTDERROR=1\n";
    char* cur = line;
    char out[16];
    // The search moves the caller's cursor past the copied value, here to the newline after the 5.
    // A limit of 15 leaves the sixteenth byte of out for the terminator.
    ASSERT_EQ(lFindString(&cur, "MMITIMEOUT=", out, 15), 0);
    EXPECT_STREQ(out, "5");
    EXPECT_EQ(*cur, '\n');
    char* before = cur;
    // A failed search must leave the cursor alone, so that the caller can look for another key
    // from the same place.
    EXPECT_EQ(lFindString(&cur, "NOPE=", out, 15), -1);
    EXPECT_EQ(cur, before);
    cur = line;
    ASSERT_EQ(lFindString(&cur, "ISSTDERROR", out, 1), 0);  // max characters copied
    EXPECT_STREQ(out, "=");

    const char* t = "+++";
    EXPECT_EQ(pStriStr(t, "+++"), t);
    // The needle agrees with the text until the text ends, so the search has to stop at the
    // terminator and report no match.
    EXPECT_EQ(pStriStr("ab", "abc"), nullptr);
    const char* q = "cellmodem QuEcTeL";
    // "cellmodem " is ten characters long, and the result points into the original text, whose
    // mixed case is unchanged.
    EXPECT_EQ(pStriStr(q, "quectel"), q + 10);
}

// The setting is in minutes and the result in seconds, so 2 gives 2 * 60 = 120. No text, a missing
// key and a value of 0 all fall back to 240.
TEST(State, EntryTimeFromSerialMmi) {
    EXPECT_EQ(lEntryTimeFrom(nullptr), 240);
    EXPECT_EQ(lEntryTimeFrom("#!/bin/sh\nMMITIMEOUT=0\nISSTDERROR=1\n"), 240);
    EXPECT_EQ(lEntryTimeFrom("MMITIMEOUT=2\n"), 120);
    EXPECT_EQ(lEntryTimeFrom("MMITIMEOUT=1\n"), 60);
    EXPECT_EQ(lEntryTimeFrom("ISSTDERROR=1\n"), 240);
}

class Folder : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters with the name it picked, so this has to be a
        // writable array and not a pointer to a literal.
        char t[] = "/tmp/mmi_testXXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // Opening with "w" creates the file or empties an existing one. The method returns void so
    // that ASSERT can be used in it.
    void vTouch(const std::string& name, const std::string& text = "") {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string dir;
};

// The winner follows from the reader's own order of names, not from the files' age: MOLTRAZE is
// made after ORVANE-2.6 and still loses. Each read also sets the 400 flag anew, so it drops back
// to 0 once ORVANE outranks MOLTRAZE-400.
TEST_F(Folder, LastBoardMarkerWins) {
    vReadBoardMarkers(dir.c_str());
    EXPECT_STREQ(_pTargetCPU, "Unknown");
    vTouch("ORVANE-2.6");
    vTouch("MOLTRAZE");
    vReadBoardMarkers(dir.c_str());
    EXPECT_STREQ(_pTargetCPU, "ORVANE-2.6");
    EXPECT_EQ(_fMoltraze400, 0);
    std::remove((dir + "/ORVANE-2.6").c_str());
    vTouch("MOLTRAZE-400");
    vReadBoardMarkers(dir.c_str());
    EXPECT_STREQ(_pTargetCPU, "MOLTRAZE-400");
    EXPECT_EQ(_fMoltraze400, 1);
    EXPECT_STREQ(pScratchDir(), "/tmp/moltraze");
    vTouch("ORVANE");
    vReadBoardMarkers(dir.c_str());
    EXPECT_STREQ(_pTargetCPU, "ORVANE");
    EXPECT_EQ(_fMoltraze400, 0);
}

TEST_F(Folder, CustomerOptions) {
    // These are globals of the console, so the test sets its starting point and clears the serial
    // number option again at the end.
    _fSerialNumb = 0;
    _f99Channels = 0;
    // A missing customer file leaves the options as they were.
    vReadCustomer((dir + "/none").c_str());
    EXPECT_EQ(_fSerialNumb, 0);
    vTouch("customer", "ACME\nENABLE_SERNUMB=1\nALLOW_99_CHANNELS=0\n");
    vReadCustomer((dir + "/customer").c_str());
    EXPECT_EQ(_fSerialNumb, 1);
    EXPECT_EQ(_f99Channels, 0);
    EXPECT_EQ(iChannelCount(), 16);
    _fSerialNumb = 0;
}

}  // namespace

#include <pty.h>
#include <termios.h>

#include "menu.hpp"
#include "serial_port.hpp"

namespace {

class Root : public Folder {
protected:
    // The base has to run first, because it creates the folder that the environment variable and
    // the subfolders are built on.
    void SetUp() override {
        Folder::SetUp();
        setenv("SALTRUNE_ROOT", dir.c_str(), 1);
        std::system(("mkdir -p '" + dir + "/tmp/saltrune' '" + dir + "/dev'").c_str());
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        Folder::TearDown();
    }
    // A file that cannot be opened reads as an empty string, so a caller sees its absence as
    // missing text.
    std::string sRead(const std::string& rel) {
        std::string s;
        if (FILE* f = std::fopen((dir + rel).c_str(), "r")) {
            char b[512];
            size_t n;
            while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
            std::fclose(f);
        }
        return s;
    }
};

TEST_F(Root, ActionLogNewestFirst) {
    _fMoltraze400 = 0;
    EXPECT_EQ(vWriteToLog("Chan", 3, "1"), 0);
    EXPECT_EQ(vWriteToLog("Rtu", 5, "0"), 0);
    // The quote, the $(id) and the backquotes have to reach the log as typed, which shows that no
    // shell interprets them. The texts "1" and "0" are instead written as Enabled and Disabled.
    EXPECT_EQ(vWriteToLog("Scan", 7, "it's $(id) `x`"), 0);
    const std::string log = sRead("/tmp/mmi_cmd.log");
    const size_t a = log.find(" Scan-7: it's $(id) `x`\n");
    const size_t b = log.find(" Rtu-5: Disabled\n");
    const size_t c = log.find(" Chan-3: Enabled\n");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    ASSERT_NE(c, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
    // The temporary file beside the log must be gone after the last write.
    EXPECT_EQ(access((dir + "/tmp/mmi_cmd.tmp").c_str(), F_OK), -1);
}

TEST_F(Root, StartCommSettings) {
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The link makes the pty appear as serial port 3 under the scratch root, although the
    // console's message names the path without that root.
    ASSERT_EQ(symlink(name, (dir + "/dev/ttyS3").c_str()), 0);
    // A rate of 300 is opened at 1200, while 600 is kept. Parity without the even flag means odd,
    // hence PARODD, and mode 1 clears CLOCAL so that the modem lines count.
    struct Case {
        int32_t baud, word, parenb, pareven, mode;
        speed_t speed;
        tcflag_t size, parity;
        bool local;
    } const cases[] = {
        {300, 8, 0, 0, 0, B1200, CS8, 0, true},
        {600, 8, 0, 0, 0, B600, CS8, 0, true},
        {9600, 7, 1, 0, 0, B9600, CS7, PARENB | PARODD, true},
        {115200, 8, 1, 1, 1, B115200, CS8, PARENB, false},
    };
    for (const Case& c : cases) {
        const ConsolePortSettings s = {c.baud, 1, c.word, c.parenb, c.pareven, 0, c.mode, 0, 0};
        testing::internal::CaptureStdout();
        const long fd = lStartComm(3, s);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_GE(fd, 0) << out;
        EXPECT_NE(out.find("Opening /dev/ttyS3\n"), std::string::npos);
        termios t{};
        ASSERT_EQ(tcgetattr(static_cast<int>(fd), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ((t.c_cflag & CLOCAL) != 0, c.local) << c.baud;
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
        lStopComm(fd);
        // A pty keeps eight bits without parity whatever it is told: the
        // character format is checked on the settings the port is given.
        const termios want = saltrune::startcomm_termios_at(termios{}, xConsoleLine(s));
        EXPECT_EQ(want.c_cflag & CSIZE, c.size) << c.baud;
        EXPECT_EQ(want.c_cflag & (PARENB | PARODD), c.parity) << c.baud;
    }
    const ConsolePortSettings s = {9600, 1, 8, 0, 0, 0, 0, 0, 0};
    testing::internal::CaptureStdout();
    // Port 9 has no link under the root, so the open fails and the caller gets -1 along with a
    // printed error.
    EXPECT_EQ(lStartComm(9, s), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nERROR: could not open /dev/ttyS9 "), std::string::npos);
    close(master);
    close(slave);
}

TEST_F(Root, BannerSerialAndClockForms) {
    auto banner = [] {
        testing::internal::CaptureStdout();
        Banner("Main Menu");
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    };
    _fSerialNumb = 1;
    std::snprintf(_sSerialNumb, sizeof _sSerialNumb, "\x1b[7mUse System Serv Option-%d\x1b[0m", consoleSettings().iSerialNumberCode);
    _pTargetCPU = "HARL-3.12";
    std::string out = banner();
    // rfind with position 0 can match only at the very start, so this checks that the output
    // begins with the title.
    EXPECT_EQ(out.rfind("\n================ Main Menu ==============\nKestrow(V:5.", 0), 0u) << out;
    EXPECT_NE(out.find(")  UTC-> "), std::string::npos) << out;
    EXPECT_NE(out.find("  HARL-3.12 <\x1b[7mUse System Serv Option-"), std::string::npos) << out;
    // A real serial number and another board name change the form: the number is followed by
    // -SerialNumb and the UTC clock is left out.
    std::snprintf(_sSerialNumb, sizeof _sSerialNumb, "A123");
    _pTargetCPU = "ORVANE-2.6";
    out = banner();
    EXPECT_NE(out.find("  ORVANE-2.6  <A123>-SerialNumb\n-----"), std::string::npos) << out;
    EXPECT_EQ(out.find("UTC->"), std::string::npos);
    _fSerialNumb = 0;
    // The number is still in its buffer; with the option off the banner must not print it.
    EXPECT_EQ(banner().find("A123"), std::string::npos);
}

}  // namespace

#include "console_fake.hpp"

namespace {

// A password's entry on the operator's terminal with its echo on.
class SecretEntry : public console_fake::TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        termios t{};
        tcgetattr(0, &t);
        // Echo is switched on explicitly, since otherwise the test could not tell a restored echo
        // from one that was never touched.
        t.c_lflag |= ECHO;
        tcsetattr(0, TCSANOW, &t);
    }
    static bool bEcho() {
        termios t{};
        tcgetattr(0, &t);
        return (t.c_lflag & ECHO) != 0;
    }
};

// The echo comes back after the entry, after a time-out, and before a
// time-out ends the console.
TEST_F(SecretEntry, EchoComesBackWhateverEndsTheEntry) {
    char buf[64];
    vKeys({"s3cret"});
    EXPECT_EQ(wGetSecretEntry(buf, 63, 5, 1), 6);
    EXPECT_STREQ(buf, "s3cret");
    EXPECT_TRUE(bEcho());
    EXPECT_EQ(wGetSecretEntry(buf, 63, 1, 0), 0);
    EXPECT_TRUE(bEcho());
    // The entry ends a child process, but terminal settings belong to the device and not to a
    // process. The parent's check afterwards therefore sees what the child left behind.
    EXPECT_EXIT(wGetSecretEntry(buf, 63, 1, 1), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(bEcho());
}

}  // namespace
