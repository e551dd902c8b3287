// The token scanner and the line reader: what each written form becomes,
// the messages of words it cannot use, and the bounds of a line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "script_fixture.hpp"
#include "scripts/script_store.hpp"

using namespace script_test;

namespace {

// What one scanned line produced: the token words the scanner counted, what it logged, and the
// word it left behind them.
struct Scan {
    std::vector<int32_t> tokens;
    std::vector<std::string> log;
    int32_t lEnd = 0;  // the word after the last token
};

// Runs the scanner over one line and keeps its tokens and its log together, so a case can check
// both. The text is the caller's, because a literal in the line changes it as a side effect.
Scan scan(const std::string& sLine, ModuleText& text, const saltrune::TagNames* pTags = nullptr) {
    Scan s;
    int32_t al[TOKEN_WORDS];
    // Filled with a pattern first, so finding TK_END behind the tokens proves the scanner wrote
    // it; a zeroed or untouched array could hide a missing end.
    std::memset(al, 0x5A, sizeof al);
    ScanRow row;
    // Null unless a test passes a list, so a $-name finds no tag by default.
    row.pTags = pTags;
    // This number comes back as "Row=3" in the messages the tests expect.
    row.uRowNum = 3;
    row.uRowNdx = 48;
    int32_t n = 0;
    s.log = captureDiag("ReportProc", [&] { n = lScriptTokens(sLine.c_str(), al, text, row); });
    s.tokens.assign(al, al + n);
    // In bounds only because the scanner returns at most TOKEN_WORDS - 1 words and so leaves room
    // for the end.
    s.lEnd = al[n];
    return s;
}

class Tokens : public ::testing::Test {
protected:
    void SetUp() override { vOpenCapturedDiagAll("ReportProc"); }
    // Shared by the scans of one test, so a literal set by one scan is still there for the next.
    ModuleText text;
};

// Each line is checked against its exact words. An operand follows its token as a word of its own,
// so "VAR1 -1 +" takes five: the variable and 1, the integer and -1, then the add.
TEST_F(Tokens, WrittenFormsAndTheirTokens) {
    struct Case {
        const char* sLine;
        std::vector<int32_t> tokens;
    };
    // A minus directly before a digit is a sign, with a blank after it a subtraction. The ^ makes
    // a number real and gives a power of ten: 2.5^3 is 2500.0, while 1.5 without it is cut to the
    // integer 1. VAR takes a single digit, so VAR12 is variable 1, but TIMER12 is timer 12.
    const std::vector<Case> cases = {
        {"5 =VAR1", {TK_INT, 5, TK_ASSIGN, TK_VAR, 1}},
        {"VAR1 -1 +", {TK_VAR, 1, TK_INT, -1, TK_ADD}},
        {"VAR1 1 -", {TK_VAR, 1, TK_INT, 1, TK_SUB}},
        {"VAR1 -1", {TK_VAR, 1, TK_INT, -1}},
        {"-7 2 /", {TK_INT, -7, TK_INT, 2, TK_DIV}},
        {"1.5 =FBUF0", {TK_INT, 1, TK_ASSIGN, TK_FBUF, 0}},
        {"1.5^0 =FBUF0", {TK_REAL, bits(1.5f), TK_ASSIGN, TK_FBUF, 0}},
        {"2.5^3 =FBUF1", {TK_REAL, bits(2500.0f), TK_ASSIGN, TK_FBUF, 1}},
        {"-2.5^0 =FBUF1", {TK_REAL, bits(-2.5f), TK_ASSIGN, TK_FBUF, 1}},
        // A number without a blank after it ends the line, as an integer.
        {"VAR1 1.5^0", {TK_VAR, 1, TK_INT, 1}},
        {"get =var2", {TK_GET, TK_ASSIGN, TK_VAR, 2}},
        // A keyword takes exactly one separator after it.
        {"GET=VAR1", {TK_GET, TK_VAR, 1}},
        {"VAR12", {TK_VAR, 1}},
        {"5", {}},
        {"# 5 =VAR1", {}},
        {"5 =VAR1 # note 6 =VAR2", {TK_INT, 5, TK_ASSIGN, TK_VAR, 1}},
        {"LABEL_3: 5 =VAR1", {}},
        {"VAR1 LABEL_3", {TK_VAR, 1, TK_JUMP, 3}},
        {"ABORT 5 =VAR1", {TK_ABORT}},
        {"1 SUCCESS 5 =VAR1", {TK_INT, 1, TK_SUCCESS}},
        {"1 2 == != >= <= > < && || & | ! + * / .", {TK_INT, 1, TK_INT, 2, TK_EQ, TK_NE, TK_GE, TK_LE, TK_GT, TK_LT,
                                                     TK_LAND, TK_LOR, TK_BAND, TK_BOR, TK_NOT, TK_ADD, TK_MUL, TK_DIV,
                                                     TK_DOT}},
        {"%(),:?^ B J K N O Q U X Z", {}},
        // Keywords that begin another are tried after it.
        {"TRIGWRAP TRIGVAL TRIGREG TRIG3 TGET", {TK_TRIGWRAP, TK_TRIGVAL, TK_TRIGREG, TK_TRIG, 3, TK_TGET}},
        {"TIMER12 =TIMER3", {TK_TIMER, 12, TK_ASSIGN, TK_TIMER, 3}},
        {"MBUF3 MGET MESSAGE MBWRITE MONTH MINUTE MSEC", {TK_MBUF, 3, TK_MGET, TK_MESSAGE, TK_MBWRITE, TK_MONTH,
                                                           TK_MINUTE, TK_MSEC}},
        {"CALL COPY CRC CLOCK", {TK_CALL, TK_COPY, TK_CRC, TK_CLOCK}},
        {"DEBUG DIFF DATREG DAY", {TK_DEBUG, TK_DIFF, TK_DATREG, TK_DAY}},
        {"EPOCH ERROR HOUR YEAR WDAY WRITE", {TK_EPOCH, TK_ERROR, TK_HOUR, TK_YEAR, TK_WDAY, TK_WRITE}},
        {"GET GENRPT", {TK_GET, TK_GENRPT}},
        {"INHIBREG INHIBTST RPTNDX RUN", {TK_INHIBREG, TK_INHIBTST, TK_RPTNDX, TK_RUN}},
        {"PUT PARM4 POLL", {TK_PUT, TK_PARM, 4, TK_POLL}},
        {"SHIFT SECOND FBUF9", {TK_SHIFT, TK_SECOND, TK_FBUF, 9}},
    };
    for (const Case& c : cases) {
        const Scan s = scan(c.sLine, text);
        // Expectations rather than assertions, so one failing form does not hide those after it;
        // the line is printed to tell which it was.
        EXPECT_EQ(s.tokens, c.tokens) << c.sLine;
        // Checked for lines without tokens too: the end must then stand in the first word.
        EXPECT_EQ(s.lEnd, TK_END) << c.sLine;
    }
}

// The index of a VAR, MBUF or FBUF is the next character minus '0', unchecked until then, which
// explains the odd numbers logged: 'X' is 88 - 48 = 40, a blank 32 - 48 = -16, 'A' 65 - 48 = 17.
// In GETVAR1 the V is taken as the separator after GET, so the complaint is about the A.
TEST_F(Tokens, WordsItCannotUseAreLoggedAndSkipped) {
    struct Case {
        const char* sLine;
        std::vector<int32_t> tokens;
        const char* sLog;
    };
    const std::vector<Case> cases = {
        {"GETVAR1", {TK_GET}, "ERR: Unknown 'A' command Row=3"},
        {"VARX 5", {TK_INT, 5}, "ERR: VAR index out of range 40 Row=3"},
        {"MBUF 5", {}, "ERR: MBUF index out of range -16 Row=3"},
        {"FBUFA", {}, "ERR: FBUF index out of range 17 Row=3"},
        {"VOLT 5", {TK_INT, 5}, "ERR: got unknown 'V' Row=3"},
        {"TANK 5", {TK_INT, 5}, "ERR: got unknown 'T' Row=3"},
        {"FLOW 5", {TK_INT, 5}, "ERR: got unknown 'F' cmd Row=3"},
        {"PUMP", {}, "ERR: Unknown 'P' command Row=3"},
        {"LABEL_3", {}, "ERR: Dest--> LABEL_3 misson COLON as last character Row=3"},
        {"LABEL_3 5 =VAR1", {}, "ERR: Dest--> LABEL_3 5 =VAR1 misson COLON as last character Row=3"},
    };
    for (const Case& c : cases) {
        const Scan s = scan(c.sLine, text);
        EXPECT_EQ(s.tokens, c.tokens) << c.sLine;
        // Only the presence of the message is checked; further messages from the rest of the word
        // do not fail the case.
        EXPECT_TRUE(bHas(s.log, c.sLog)) << c.sLine;
    }
}

// The text between two pairs of dots goes into ModuleText during the scan itself, not when the
// tokens run, and TK_STRING carries no operand. The three scans share one text on purpose: the
// second must find what the first left.
TEST_F(Tokens, LiteralsSetTheModuleTextWhileScanning) {
    Scan s = scan("..Echo Mixed Case.. MESSAGE", text);
    EXPECT_EQ(s.tokens, (std::vector<int32_t>{TK_STRING, TK_MESSAGE}));
    EXPECT_STREQ(text.s, "Echo Mixed Case");
    EXPECT_TRUE(text.bFromLiteral);

    // Without a closing mark the text stays and the rest is scanned as code.
    s = scan("..no close message", text);
    // The same two tokens as before, but here TK_MESSAGE comes from the word "message" inside the
    // unclosed text.
    EXPECT_EQ(s.tokens, (std::vector<int32_t>{TK_STRING, TK_MESSAGE}));
    EXPECT_STREQ(text.s, "Echo Mixed Case");

    // A literal that closes the line leaves nothing behind it to scan.
    s = scan("..at end..", text);
    EXPECT_EQ(s.tokens, (std::vector<int32_t>{TK_STRING}));
    EXPECT_STREQ(text.s, "at end");
    s = scan("....", text);
    // Two marks side by side are an empty literal, which replaces the old text rather than keeping
    // it.
    EXPECT_STREQ(text.s, "");
}

// $-names are whole tag names of the row's tag list: FLOW never answers
// for MAINFLOW's register, and names keep their case.
TEST_F(Tokens, TagNamesAreWholeNames) {
    saltrune::TagNames tags;
    // Register first, then name. MAINFLOW stands before FLOW, so a search for a mere part of a
    // name would answer $FLOW with 40001 instead of 40003.
    tags.vSetText("40001,MAINFLOW,10\n40003,FLOW,10\n40005,Temp_1,10\n");
    struct Case {
        const char* sLine;
        std::vector<int32_t> tokens;
        bool bNotFound;
    };
    const std::vector<Case> cases = {
        {"$FLOW GET", {TK_INT, 40003, TK_GET}, false},
        {"$MAINFLOW GET", {TK_INT, 40001, TK_GET}, false},
        {"$Temp_1 GET", {TK_INT, 40005, TK_GET}, false},
        {"$temp_1 GET", {TK_GET}, true},
        {"$AINFLOW GET", {TK_GET}, true},
        {"$FLO GET", {TK_GET}, true},
        {"GET $FLOW", {TK_GET}, true},  // no blank after the name
    };
    for (const Case& c : cases) {
        const Scan s = scan(c.sLine, text, &tags);
        EXPECT_EQ(s.tokens, c.tokens) << c.sLine;
        // Compared both ways: a missing name must be logged, and a found one must not be.
        EXPECT_EQ(bHas(s.log, "not found Row=3"), c.bNotFound) << c.sLine;
    }
    // Without any tag list a name is reported like an unknown one.
    const Scan s = scan("$FLOW GET", text, nullptr);
    EXPECT_TRUE(bHas(s.log, "ERROR: TagName $FLOW not found Row=3"));
}

// One of the TOKEN_WORDS is kept for TK_END, which leaves 63 for tokens. Each plus sign is one
// word, so this line fills them exactly and the surplus is logged.
TEST_F(Tokens, ALineHoldsAtMost63TokenWords) {
    Scan s = scan(std::string(SCRIPT_LINE_MAX, '+'), text);
    EXPECT_EQ(s.tokens.size(), TOKEN_WORDS - 1);
    EXPECT_EQ(s.lEnd, TK_END);
    EXPECT_TRUE(bHas(s.log, "token words on one line"));

    // Two-word tokens stop where the next would not fit.
    std::string ones;
    while (ones.size() + 2 <= SCRIPT_LINE_MAX) ones += "1 ";
    s = scan(ones, text);
    // Each "1 " needs two words: 31 of them make 62, and the next would need a 64th word. It is
    // left out whole, so no TK_INT stands without its value.
    EXPECT_EQ(s.tokens.size(), 62u);
    EXPECT_EQ(s.lEnd, TK_END);

    // A longer text than a line is scanned only as far as a line reaches.
    s = scan(std::string(400, '!'), text);
    EXPECT_EQ(s.tokens.size(), TOKEN_WORDS - 1);
}

// The carriage return ends the first line and the newline after it an empty one, hence the "" in
// second place. Tab and 0x01 end lines as well, but 0x7f and 0xe9 are kept: only bytes below the
// blank count as control bytes, compared without sign.
TEST(LineReader, ControlBytesEndLinesAndANulEndsTheText) {
    const char text[] = "#!/bin/sh\r\n5 =VAR1\tVAR2\x01\x7f\xe9X\n\nlast";
    std::vector<std::string> lines;
    // One byte more than the longest line, for the closing NUL.
    char sLine[SCRIPT_LINE_MAX + 1];
    const char* p = text;
    while ((p = pMyGets(sLine, SCRIPT_LINE_MAX, p))) lines.push_back(sLine);
    EXPECT_EQ(lines, (std::vector<std::string>{"#!/bin/sh", "", "5 =VAR1", "VAR2", "\x7f\xe9X", ""}));
    // The bytes before the NUL are no line.
    EXPECT_STREQ(sLine, "last");
}

// A line over the limit is cut without losing a byte: the returned pointer stands on the first
// character not yet copied, and the next call goes on from there.
TEST(LineReader, ALongLineGoesOnAsTheNextOne) {
    const std::string text = std::string(200, 'A') + "\n";
    char sLine[SCRIPT_LINE_MAX + 1];
    const char* p = pMyGets(sLine, SCRIPT_LINE_MAX, text.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::strlen(sLine), SCRIPT_LINE_MAX);
    EXPECT_EQ(p, text.c_str() + SCRIPT_LINE_MAX);
    p = pMyGets(sLine, SCRIPT_LINE_MAX, p);
    // The rest of the 200 characters; the newline ends this piece, so the third call meets the NUL
    // and returns null.
    EXPECT_EQ(std::strlen(sLine), 200 - SCRIPT_LINE_MAX);
    EXPECT_EQ(pMyGets(sLine, SCRIPT_LINE_MAX, p), nullptr);
}

// ------------------------------------------------------------ the store

class Store : public ScriptRow {};

// The store hands out one pointer for each script number and must keep it valid while others are
// added, since a row holds on to it between passes. The sizes in the log are the files' bytes: 10
// + 20 + 8 + 1 = 39 for the first script.
TEST_F(Store, LoadsOnceAndAnswersWithTheSameText) {
    vWriteScript(7, "#!/bin/sh\n# Script Name=seven\n5 =VAR1\n\n");
    vWriteScript(8, "VAR1 MESSAGE\n\n");
    char* p7 = nullptr;
    std::vector<std::string> log = captureDiag("ReportProc", [&] { p7 = store.pFindOpenScripts(7, 3, 48); });
    ASSERT_NE(p7, nullptr);
    EXPECT_STREQ(p7, "#!/bin/sh\n# Script Name=seven\n5 =VAR1\n\n");
    EXPECT_TRUE(bHas(log, "ScriptSize=39 bytes Row=3"));
    EXPECT_TRUE(bHas(log, "1st SCRIPT[bash.007] (39)bash.007 Row=3"));

    char* p8 = nullptr;
    log = captureDiag("ReportProc", [&] { p8 = store.pFindOpenScripts(8, 4, 64); });
    ASSERT_NE(p8, nullptr);
    EXPECT_TRUE(bHas(log, "Appending Script bash.008 Row=4"));
    EXPECT_TRUE(bHas(log, "2 SCRIPTS[bash.008] (14)bash.008 Row=4"));

    // A file changed on disk is not read again.
    vWriteScript(7, "other\n");
    // The pointer itself is compared, not the text, so a copy with equal contents would fail.
    log = captureDiag("ReportProc", [&] { EXPECT_EQ(store.pFindOpenScripts(7, 5, 80), p7); });
    EXPECT_TRUE(bHas(log, "Matched Script bash.007 Len=39 Row=5"));
    log = captureDiag("ReportProc", [&] { EXPECT_EQ(store.pFindOpenScripts(8, 5, 80), p8); });
    EXPECT_TRUE(bHas(log, "MATCHED Script bash.008/"));
    EXPECT_EQ(store.uNumScripts(), 2);
}

// A number outside the three digits of a file name is turned down without a message; one that fits
// but has no file is logged.
TEST_F(Store, NumbersWithoutAScriptAndMissingFiles) {
    std::vector<std::string> log = captureDiag("ReportProc", [&] {
        EXPECT_EQ(store.pFindOpenScripts(1000, 3, 48), nullptr);
        EXPECT_EQ(store.pFindOpenScripts(-1, 3, 48), nullptr);
    });
    EXPECT_TRUE(log.empty());

    log = captureDiag("ReportProc", [&] { EXPECT_EQ(store.pFindOpenScripts(12, 3, 48), nullptr); });
    EXPECT_TRUE(bHas(log, "ERROR: Could not open bash.012 Row=3"));
    EXPECT_EQ(store.uNumScripts(), 0);
    // No entry was made: the file is tried again and found now.
    vWriteScript(12, "1 =VAR1\n");
    EXPECT_NE(store.pFindOpenScripts(12, 3, 48), nullptr);
}

// An empty file and a missing one differ: the empty one leaves an entry behind, so its number
// keeps answering null.
TEST_F(Store, SizeLimitsOfTheFirstAndLaterScripts) {
    vWriteScript(1, "");
    std::vector<std::string> log = captureDiag("ReportProc", [&] { EXPECT_EQ(store.pFindOpenScripts(1, 3, 48), nullptr); });
    EXPECT_TRUE(bHas(log, "ERROR: Script NumBytes=0 Row=3"));
    // The entry stays without a text, whatever the file holds now.
    vWriteScript(1, "5 =VAR1\n");
    EXPECT_EQ(store.pFindOpenScripts(1, 3, 48), nullptr);

    // Accepted here because the store already has an entry, though that one has no text; the same
    // file is refused below as the first script of a new store.
    const std::string big(20000, '#');
    vWriteScript(2, big);
    char* p = store.pFindOpenScripts(2, 3, 48);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::strlen(p), big.size());

    ScriptStore fresh;
    EXPECT_EQ(fresh.pFindOpenScripts(2, 3, 48), nullptr);
    // The refused first script still counts as an entry.
    EXPECT_EQ(fresh.uNumScripts(), 1);
}

}  // namespace
