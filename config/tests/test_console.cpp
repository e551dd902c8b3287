#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "front/console.hpp"

namespace {

// Keys come from a pipe, output goes to a scratch file.
struct ConsoleTest : ::testing::Test {
    int keys[2] = {-1, -1};
    int outFd = -1;
    char outPath[64] = "/tmp/console_outXXXXXX";

    void SetUp() override {
        ASSERT_EQ(::pipe(keys), 0);
        outFd = ::mkstemp(outPath);
        ASSERT_GE(outFd, 0);
        uff::vConsoleFds(keys[0], outFd);
        uff::SetPrintLevel(0);
        uff::where_x = uff::where_y = 1;
    }
    void TearDown() override {
        uff::vConsoleFds(0, 1);
        uff::SetPrintLevel(0);
        for (int& fd : keys) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (outFd >= 0) {
            ::close(outFd);
            ::unlink(outPath);
            outFd = -1;
        }
        std::strcpy(outPath, "/tmp/console_outXXXXXX");
    }
    // Queues keys; closing the pipe afterwards makes the input end.
    void vType(const std::string& s, bool close = true) {
        ASSERT_EQ(::write(keys[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
        if (close) {
            ::close(keys[1]);
            keys[1] = -1;
        }
    }
    // Everything written so far, and starts afresh.
    std::string sTaken() {
        std::string s;
        char buf[4096];
        ::lseek(outFd, 0, SEEK_SET);
        ssize_t n;
        while ((n = ::read(outFd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(::ftruncate(outFd, 0), 0);
        ::lseek(outFd, 0, SEEK_SET);
        return s;
    }
};

int g_iIdleCalls = 0;
int iCountIdle() { return ++g_iIdleCalls; }

TEST_F(ConsoleTest, PrintLevelAboveFourteenSilencesEverything) {
    uff::SetPrintLevel(15);
    EXPECT_EQ(uff::wPrintLevel, 15);
    EXPECT_EQ(uff::cprintf("\nhidden %d\n", 1), 0);
    EXPECT_EQ(sTaken(), "");
    uff::SetPrintLevel(14);
    EXPECT_EQ(uff::cprintf("\nshown %d\n", 2), '\n');
    EXPECT_EQ(sTaken(), "\r\nshown 2\n\r");
    // A negative level (an -a value of 128 to 255) prints too.
    uff::SetPrintLevel(static_cast<int8_t>(200));
    EXPECT_EQ(uff::cprintf("x"), 'x');
    EXPECT_EQ(sTaken(), "x");
    // Only the low 16 bits are kept.
    uff::SetPrintLevel(0x10000 + 15);
    EXPECT_EQ(uff::wPrintLevel, 15);
}

std::string g_sTapped;
void vTap(const char* text, size_t n) { g_sTapped.append(text, n).append("|"); }

// The tap sees the formatted text, without the added carriage returns, at
// every print level; the screen only at 14 and below.
TEST_F(ConsoleTest, TapSeesShownAndSuppressedText) {
    g_sTapped.clear();
    uff::vConsoleTap(vTap);
    uff::SetPrintLevel(15);
    EXPECT_EQ(uff::cprintf("\nhidden %d\n", 1), 0);
    uff::SetPrintLevel(0);
    EXPECT_EQ(uff::cprintf("\nshown %s\n", "x"), '\n');
    const std::string longer(3000, 'L');  // past the formatting buffer
    uff::cprintf("%s", longer.c_str());
    uff::vConsoleTap(nullptr);
    uff::cprintf("untapped");
    EXPECT_EQ(g_sTapped, "\nhidden 1\n|\nshown x\n|" + longer + "|");
    EXPECT_EQ(sTaken(), "\r\nshown x\n\r" + longer + "untapped");
}

TEST_F(ConsoleTest, CarriageReturnsAroundLineFeeds) {
    const struct {
        std::function<int()> call;
        const char* out;
        int result;
    } cases[] = {
        {[] { return uff::cprintf("\n"); }, "\r\n\r", '\n'},
        {[] { return uff::cprintf("a\n"); }, "a\n\r", 'a'},
        {[] { return uff::cprintf("\nb"); }, "\r\nb", '\n'},
        {[] { return uff::cprintf("in\nside"); }, "in\nside", 'i'},
        {[] { return uff::cprintf("%s", "arg\n"); }, "arg\n", '%'},  // the format decides, not the text
        {[] { return uff::cprintf("\n\r%s\n\r", "x"); }, "\r\n\rx\n\r", '\n'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.out;
        EXPECT_EQ(sTaken(), c.out);
    }
}

TEST_F(ConsoleTest, ScreenImitation) {
    uff::clrscr();
    EXPECT_EQ(sTaken(), "\n\r==========================\n\r");
    uff::gotoxy(40, 1);
    EXPECT_EQ(sTaken(), "");
    uff::gotoxy(1, 2);
    EXPECT_EQ(sTaken(), "\n\r");
    uff::gotoxy(99, 24);
    EXPECT_EQ(sTaken(), "\n\r");
    uff::wechochar(nullptr, 'q');
    EXPECT_EQ(sTaken(), "q");
}

TEST_F(ConsoleTest, KeysWithoutBlocking) {
    EXPECT_EQ(uff::kbhit(), 0);  // open pipe, nothing typed
    vType("\x11" "a\x13" "b", false);
    EXPECT_EQ(uff::wait_key(), 'a');
    EXPECT_EQ(uff::wait_key(), 'b');  // flow-control bytes never arrive as keys
    EXPECT_EQ(uff::kbhit(), 0);
    vType("c");
    EXPECT_EQ(uff::kbhit(), 'c');
    EXPECT_EQ(uff::kbhit(), 1);  // still held
    EXPECT_EQ(uff::wgetch(), 'c');
    // Ended input answers Enter, so waits and prompts cannot hang.
    EXPECT_EQ(uff::wait_key(), 13);
    EXPECT_EQ(uff::wait_key(), 13);
}

TEST_F(ConsoleTest, LineEditor) {
    const struct {
        const char* def;
        unsigned char cap;
        const char* allowed;
        std::string keys;
        const char* text;
        int last;
    } cases[] = {
        {"ORLO", 28, nullptr, "\r", "ORLO", 13},           // CR keeps the default
        {"ORLO", 28, nullptr, "\x1b", "", 27},             // ESC clears it
        {"ORLO", 28, nullptr, "X\x1b", "", 27},
        {"ORLO", 28, nullptr, "\x01" "A", "", 321},        // extended keys that cancel
        {"ORLO", 28, nullptr, "\x01" "B", "", 322},
        {"ORLO", 28, nullptr, "\x01" "D\r", "ORL", 13},    // extended key that deletes
        {"ORLO", 28, nullptr, "\b\t\r", "OR", 13},         // backspace and tab delete
        {"ORLO", 28, nullptr, "x*\r", "x*", 13},           // typing replaces the default
        {"ORLO", 28, nullptr, "\bx\r", "ORLx", 13},         // an erase key edits it instead
        {"", 2, nullptr, "abc\r", "a", 13},                // capacity 2: one character
        {"", 2, nullptr, "ab\bc\r", "c", 13},
        {"", 28, nullptr, "\b\bab\r", "ab", 13},           // backspace on an empty line
        {"ORLO", 28, nullptr, "\x7f\x7fX\r", "ORX", 13},    // DEL: Backspace of a Linux terminal
        {"", 28, nullptr, "\x7f" "a\x7f\x7f" "b\r", "b", 13},
        {"y", 28, "ynYN", "\x7fn\r", "n", 13},
        {"", 28, nullptr, "a\xc3" "b\r", "ab", 13},        // codes above 127 are not taken
        {"y", 28, "ynYN", "xn\r", "n", 13},                // the filter; n replaces y
        {"y", 28, "ynYN", "nY\r", "nY", 13},               // only the first key replaces
        {"y", 28, "ynYN", "\bn\r", "n", 13},
        {"N", 28, "ynYN", "\x1b", "", 27},
        {"ORLO", 28, nullptr, "", "ORLO", 13},             // input ended: Enter
        {"ABCDEFGHIJ", 5, nullptr, "\r", "ABCD", 13},      // a default longer than the field is cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        TearDown();
        SetUp();
        unsigned char b[2 + 28] = {};
        b[0] = c.cap;
        std::strncpy(reinterpret_cast<char*>(b + 2), c.def, sizeof b - 3);
        g_iIdleCalls = 0;
        vType(c.keys);
        EXPECT_EQ(uff::my_cgets(b, c.allowed, iCountIdle), c.last);
        EXPECT_STREQ(reinterpret_cast<char*>(b + 2), c.text);
        EXPECT_EQ(b[1], std::strlen(c.text));
        EXPECT_EQ(b[0], c.cap);
        EXPECT_GT(g_iIdleCalls, 0);
        const std::string shown = sTaken();
        EXPECT_EQ(shown.rfind("\r", 0), 0u) << "the default is shown first";
        if (c.allowed) {
            EXPECT_EQ(shown.find('x'), std::string::npos) << "a filtered key is not echoed";
        }
    }
}

TEST_F(ConsoleTest, EditorMovesTheCursorColumn) {
    unsigned char b[2 + 28] = {28, 0, 'a', 0};
    uff::where_x = 10;
    vType("\bbc\b\r");
    uff::my_cgets(b, nullptr, iCountIdle);
    EXPECT_EQ(uff::where_x, 10);
    EXPECT_STREQ(reinterpret_cast<char*>(b + 2), "b");
}

TEST_F(ConsoleTest, ReplacedDefaultIsBlankedOnTheLine) {
    // The cursor stood after the default; the replacement starts where it began.
    unsigned char b[2 + 28] = {28, 0, 'O', 'R', 'L', 'O', 0};
    uff::where_x = 5;
    vType("ab\r");
    uff::my_cgets(b, nullptr, iCountIdle);
    EXPECT_STREQ(reinterpret_cast<char*>(b + 2), "ab");
    EXPECT_EQ(uff::where_x, 3);
    const std::string shown = sTaken();
    EXPECT_NE(shown.find("\r    \ra"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 3), "\rab") << "the last redraw shows the answer alone";
}

TEST_F(ConsoleTest, IdleRoutinePrintsTheClock) {
    uff::where_y = 1;
    std::string line;
    for (int i = 0; i < 30 && line.empty(); ++i) {
        uff::multi_task();
        line = sTaken();
        if (line.empty()) uff::delay(100);
    }
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.substr(0, 16), std::string(16, ' '));
    ASSERT_EQ(line.size(), 16u + 19u);  // "MM/DD/YY HH:MM:SS \r"
    EXPECT_EQ(line[18], '/');
    EXPECT_EQ(line[21], '/');
    EXPECT_EQ(line[27], ':');
    EXPECT_EQ(line.substr(33), " \r");
}

// Waits for the clock's next second and returns what the idle routine drew.
std::string sNextClock(const std::function<std::string()>& taken) {
    std::string drawn;
    for (int i = 0; i < 30 && drawn.empty(); ++i) {
        uff::multi_task();
        drawn = taken();
        if (drawn.empty()) uff::delay(100);
    }
    return drawn;
}

// On a line that holds text (the closing line waiting for its key) the
// clock goes beside the text and the cursor back behind it; the text stays.
TEST_F(ConsoleTest, ClockIsDrawnBesideTheLineItIsOn) {
    uff::where_y = 1;
    uff::cprintf("\n\n\r%cFinished. Press any key.... [0 errors]", 7);
    sTaken();
    const std::string text = "Finished. Press any key.... [0 errors]";
    for (int tick = 0; tick < 2; ++tick) {
        SCOPED_TRACE(tick);
        const std::string drawn = sNextClock([&] { return sTaken(); });
        ASSERT_EQ(drawn.size(), 1 + text.size() + 16 + 18 + 1 + text.size()) << drawn;
        EXPECT_EQ(drawn.substr(0, 1 + text.size() + 16), "\r" + text + std::string(16, ' '));
        EXPECT_EQ(drawn[1 + text.size() + 16 + 2], '/');
        EXPECT_EQ(drawn.substr(1 + text.size() + 16 + 17), " \r" + text);
    }
    // A line too long for the clock beside it on 80 columns keeps its text alone.
    uff::cprintf("\n%s", std::string(70, 'x').c_str());
    sTaken();
    uff::delay(1100);
    uff::multi_task();
    EXPECT_EQ(sTaken(), "");
}

// A fault line that the report would run on from the line before it opens
// a line of its own; one that begins a line, or any other text, is as it was.
TEST_F(ConsoleTest, FaultLinesStartTheirOwnLine) {
    const struct {
        const char* before;
        const char* text;
        const char* shown;
    } cases[] = {
        {"\n  Date Format : mm/dd/yy", "ERROR: SerialMMI found no matching Port\n",
         "\n  Date Format : mm/dd/yy\r\nERROR: SerialMMI found no matching Port\n"},
        {"\n  Date Format : mm/dd/yy", "  WARNING: x", "\n  Date Format : mm/dd/yy\r\n  WARNING: x"},
        {"\n  Date Format : mm/dd/yy", "\nERROR: y", "\n  Date Format : mm/dd/yy\nERROR: y"},
        {"\n  Date Format : mm/dd/yy\n", "ERROR: z", "\n  Date Format : mm/dd/yy\nERROR: z"},
        {"\n  Caption     :", " ERRORS 3", "\n  Caption     : ERRORS 3"},
        {"\n  Value", " is no ERROR: line", "\n  Value is no ERROR: line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uff::vConsoleFds(keys[0], outFd);
        uff::cprintf("%s", c.before);
        uff::cprintf("%s", c.text);
        EXPECT_EQ(sTaken(), c.shown);
    }
}

}  // namespace
