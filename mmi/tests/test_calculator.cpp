// The calculator as a technician types into it, and its plot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "calculator.hpp"
#include "console_state.hpp"

namespace {

// Feeds entries to the calculator one at a time and checks both the text it prints and the stack
// it leaves. The stack is global, so it is reset before each test and again wherever a test starts
// a new sum. Commands that ask for more input read descriptor 0, so vStdin must queue their
// answers before sType runs the entry; sType then captures what is printed. The plot is also
// called directly, with its samples and statistics passed in.
class Calc : public testing::Test {
protected:
    void SetUp() override {
        vRpnReset();
        _lEntryTime = 60;
    }
    void TearDown() override { vStdin(""); }
    // Descriptor 0 reads these lines (the calculator's sub-entries), one
    // line per read as a terminal in line mode gives them.
    void vStdin(const std::string& bytes) {
        // The original descriptor 0 is duplicated once, before the first replacement. A later call
        // must not save again, or it would keep a test socket instead of the real input.
        if (saved < 0) saved = dup(0);
        int p[2];
        // A SOCK_SEQPACKET socket keeps each write as its own record, so one read never returns
        // two queued lines. A pipe could hand over "y\nX\n" in one piece.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p), 0);
        // Every line must end in a newline: "y\nX\n" goes out as two records of two bytes, while
        // an unterminated tail fails the assertion.
        for (size_t a = 0, b; a < bytes.size(); a = b + 1) {
            b = bytes.find('\n', a);
            ASSERT_NE(b, std::string::npos);
            ASSERT_EQ(write(p[1], bytes.data() + a, b + 1 - a), static_cast<ssize_t>(b + 1 - a));
        }
        // With the writing end closed, a reader that asks for more than was queued gets end of
        // file instead of blocking the test.
        close(p[1]);
        dup2(bytes.empty() ? saved : p[0], 0);
        close(p[0]);
    }
    std::string sType(const std::vector<std::string>& entries) {
        testing::internal::CaptureStdout();
        for (const std::string& e : entries) bRpnEntry(e.c_str(), buf, sizeof buf);
        // The capture works on the descriptor, so text still in the stdio buffer has to be flushed
        // before it is collected.
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    char buf[513] = {};
    int saved = -1;
};

TEST_F(Calc, ArithmeticAndDivideByZero) {
    EXPECT_NE(sType({"7", "2", "-"}).find("\nStack[0] = 5\n"), std::string::npos);
    ASSERT_EQ(iRpnDepth(), 1);
    EXPECT_EQ(fRpnAt(0), 5.0f);
    vRpnReset();
    const std::string out = sType({"7", "0", "/"});
    EXPECT_NE(out.find("\nERROR: Divide by zero"), std::string::npos) << out;
    // Both operands are gone after the failed division.
    EXPECT_EQ(iRpnDepth(), 0);
    vRpnReset();
    // Both operands are cut to integers first: 7 mod 2 is 1, where a floating remainder of 7.9 and
    // 2.2 would be 1.3.
    EXPECT_NE(sType({"7.9", "2.2", "M"}).find("\nStack[0] = 1\n"), std::string::npos);
    vRpnReset();
    sType({"7", "0.4", "m"});  // truncates to 0: the divide error
    EXPECT_EQ(iRpnDepth(), 0);
    vRpnReset();
    EXPECT_NE(sType({"2", "10", "P"}).find("Power( 2.000000 ^ 10.000000 ) \nStack[0] = 1024\n"), std::string::npos);
    vRpnReset();
    const std::string inv = sType({"0", "I"});
    // Unlike the division, a failed inversion leaves its operand on the stack.
    EXPECT_NE(inv.find("Invert( 0.000000 ) ERROR: Divide by zero\nStack[0] = 0\n"), std::string::npos) << inv;
}

TEST_F(Calc, EntryForms) {
    sType({"1F"});  // two characters ending in F: its first character, no operator
    ASSERT_EQ(iRpnDepth(), 1);
    EXPECT_EQ(fRpnAt(0), 1.0f);
    EXPECT_NE(sType({"-2.5"}).find("\nStack[1] = -2.5\n"), std::string::npos);
    EXPECT_EQ(sType({"+"}), "\nStack[0] = -1.5\n");
    EXPECT_EQ(sType({"*"}), "\nStack[0] = -1.5\n");  // too few values: nothing done, the top shown
    const std::string d = sType({"4", "D"});
    EXPECT_NE(d.find("\n0=> -1.5\n1=> 4"), std::string::npos) << d;
    EXPECT_NE(sType({"E"}).find("Erase 2 \n0=> -1.5"), std::string::npos);
    // The sum replaces the values it adds: -1.5 and 3 become the single entry 1.5.
    EXPECT_NE(sType({"3", "S"}).find("Sum of 2 \nStack[0] = 1.5\n"), std::string::npos);
    EXPECT_EQ(sType({"C"}), "Clear Stack ");
    EXPECT_EQ(iRpnDepth(), 0);
    EXPECT_EQ(sType({"A"}), "");
}

TEST_F(Calc, StackHoldsSeventyNine) {
    // Pushes 10 to 88. The next value is dropped and the top stays 88, so a full stack neither
    // shifts nor overwrites.
    for (int i = 0; i < 79; ++i) sType({std::to_string(i + 10)});
    EXPECT_EQ(iRpnDepth(), 79);
    sType({"999"});
    EXPECT_EQ(iRpnDepth(), 79);
    EXPECT_EQ(fRpnAt(78), 88.0f);
}

TEST_F(Calc, AnalysisAndPlot) {
    // The first line becomes the plot's caption, the second answers its closing prompt.
    vStdin("y\nX\n");
    const std::string out = sType({"2", "4", "4", "4", "5", "5", "7", "9", "A"});
    // The squared deviations add up to 32, and the root of 32/7 is 2.13809: the divisor is n-1,
    // not n.
    EXPECT_NE(out.find("\nAverage Value=5\nStandard Dev=2.13809\n"), std::string::npos) << out;
    EXPECT_NE(out.find("8 Samples, Avg=    5, StdDev=2.13809. Press 'X' Enter ."), std::string::npos) << out;
    EXPECT_NE(out.find("(0.3333 per line) y"), std::string::npos) << out;
    EXPECT_EQ(iRpnDepth(), 8);  // the analysis leaves the stack
}

TEST_F(Calc, PlotRows) {
    const float v[] = {1, 2, 3};
    char caption[64] = "run";
    testing::internal::CaptureStdout();
    vRPN_Plot(v, 3, 2, 1, caption);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Also takes a last line without a newline, as the closing prompt is; q is then set to the end
    // so that the loop stops.
    for (size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos || p < out.size(); p = q + 1) {
        if (q == std::string::npos) q = out.size();
        lines.push_back(out.substr(p, q - p));
    }
    ASSERT_EQ(lines.size(), 25u);  // the leading newline, then 24 lines
    // Samples start at column 11, one column each, so the third stands at column 13. The 22 rows
    // span 21 steps: (3 - 1) / 21 is 0.09524 per line.
    EXPECT_EQ(lines[1], "3         ]--*-=----+----=----+----=----+----=----+----=----+----=----+[");
    EXPECT_EQ(lines[1].size(), 72u);
    EXPECT_EQ(lines[11].substr(0, 12), "2         ]=");
    EXPECT_EQ(lines[11][12], '*');
    EXPECT_EQ(lines[22].substr(0, 12), "1         ]*");
    EXPECT_EQ(lines[23], "(0.09524 per line) run");
    EXPECT_EQ(lines[24], "3 Samples, Avg=    2, StdDev=    1. Press 'X' Enter .");

    // Equal samples leave no range to scale the rows by, so a message comes in place of the grid.
    const float same[] = {4, 4};
    testing::internal::CaptureStdout();
    vRPN_Plot(same, 2, 4, 0, caption);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("\nWhat's the point?\n", 0), 0u);
}

TEST_F(Calc, FloatConversion) {
    // 1.0 is the float to show as bytes. The next four lines are hex bytes, highest first: 40 49
    // 0f 00 is 3.1415405.
    vStdin("1.0\n40\n49\nf\n0\n0\n");
    const std::string out = sType({"F"});
    EXPECT_NE(out.find("Hex MSB to LSB = 3f 80 0 0"), std::string::npos) << out;
    EXPECT_NE(out.find("\nEnter Hex Byte 3 \nEnter Hex Byte 2 \nEnter Hex Byte 1 \nEnter Hex Byte 0 "),
              std::string::npos);
    EXPECT_NE(out.find("\nFloating value =   3.1415405\n"), std::string::npos) << out;
    EXPECT_EQ(iRpnDepth(), 0);

    vStdin("1.0\n0\n0\n0\n0\n0\n0\n0\n0\n");
    const std::string dbl = sType({"ff"});
    EXPECT_NE(dbl.find("Hex MSB to LSB = 3f f0 0 0 0 0 0 0"), std::string::npos) << dbl;
    EXPECT_NE(dbl.find("\nDBL-Floating value ="), std::string::npos) << dbl;
}

TEST_F(Calc, Trig) {
    vStdin("S\n");
    const std::string out = sType({"0", "T"});
    EXPECT_NE(out.find("Sine( 0 )\nStack[0] = 0\n"), std::string::npos) << out;
    // The stdin line picks the function: "aC" gives the arc cosine, 0 for 1, and the unknown "z"
    // further down leaves its 2 untouched. The "C" among the entries is the command that clears
    // the stack.
    vStdin("aC\n");
    sType({"C", "1", "T"});
    EXPECT_EQ(fRpnAt(0), 0.0f);
    vStdin("z\n");
    sType({"C", "2", "T"});
    EXPECT_EQ(fRpnAt(0), 2.0f);
}

}  // namespace
