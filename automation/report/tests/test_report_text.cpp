/*
 * Checks the helpers that turn report templates and polled values into text: token replacement,
 * tag names, XML and JSON escaping, trimming, scanning of text answers and the lookup of a point's
 * data type. Most tests run a table of inputs against expected outputs. The scanner tests are
 * different in that one TextScanner keeps a cursor between calls, so the order of their rows
 * matters. The data type tests put a fake port and a fake database behind an Exchange and also
 * look at what was sent.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_port.hpp"

#include "report_text.hpp"

using namespace saltrune;
using namespace saltrune::automation;

// The token is passed without its end, and the number of # signs up to the closing brace gives the
// least width, padded with zeros: 7 in ${RTU###} becomes 007. A longer value is not cut, so 1234
// in ${RUN#} stays 1234. One call replaces only the first match.
TEST(ReplaceString, NumericTokensTakeTheirWidth) {
    struct Case {
        const char* text;
        const char* token;
        int16_t value;
        const char* want;
    } cases[] = {
        {"r${RTU#}.xml", "${RTU#", 7, "r7.xml"},
        {"r${RTU##}.xml", "${RTU#", 7, "r07.xml"},
        {"r${RTU###}.xml", "${RTU#", 7, "r007.xml"},
        {"r${RTU#####}.xml", "${RTU#", 123, "r00123.xml"},
        {"${CHAN##}_${RTU#}_${RTU#}", "${RTU#", 5, "${CHAN##}_5_${RTU#}"},
        {"${CHAN##}_${RTU#}", "${CHAN#", 3, "03_${RTU#}"},
        {"${RUN#}", "${RUN#", 1234, "1234"},
        {"no token", "${RTU#", 7, "no token"},
        {"${RTU#", "${RTU#", 7, "${RTU#"},  // never closed: left alone
    };
    for (const Case& c : cases) {
        char b[64];
        std::strcpy(b, c.text);
        vReplaceString(b, sizeof b, c.token, c.value);
        EXPECT_STREQ(b, c.want) << c.text;
    }
}

// The result tells whether a replacement was made. It is false both when the token is absent and
// when the new text would not fit, and in both cases the buffer stays as it was.
TEST(ReplaceString, TextTokensFirstOnlyBoundedAndBehindEscapes) {
    struct Case {
        const char* text;
        const char* value;
        const char* want;
        bool ok;
    } cases[] = {
        {"a_${TAG}_${TAG}", "Meter", "a_Meter_${TAG}", true},
        {"${TAG}", "", "", true},
        // A value that begins with a backslash goes behind what was escaped before.
        {"${TAG}\\x${TAG}", "\\y", "${TAG}\\x\\y", true},
        {"none", "v", "none", false},
    };
    for (const Case& c : cases) {
        char b[64];
        std::strcpy(b, c.text);
        EXPECT_EQ(vReplaceString(b, sizeof b, "${TAG}", c.value), c.ok) << c.text;
        EXPECT_STREQ(b, c.want) << c.text;
    }
    // The result would need 2 + 13 characters and an end, 16 bytes in a buffer of 12.
    char small[12] = "ab${TAG}";
    EXPECT_FALSE(vReplaceString(small, sizeof small, "${TAG}", "much-too-long"));
    EXPECT_STREQ(small, "ab${TAG}");
    // The text fills all ten bytes, but the value is shorter than its token, so the result fits.
    char num[10] = "ab${RTU#}";
    EXPECT_TRUE(vReplaceString(num, sizeof num, "${RTU#", int16_t{12345}));
    EXPECT_STREQ(num, "ab12345");
    // The minus sign makes the difference: a-12345b has 8 characters and needs 9 bytes with its
    // end, one more than there is.
    char tight[8] = "a${R#}b";
    EXPECT_FALSE(vReplaceString(tight, sizeof tight, "${R#", int16_t{-12345}));
    EXPECT_STREQ(tight, "a${R#}b");
}

// An address without an entry, an entry with an empty name and a missing list all fall back to the
// address padded to five digits.
TEST(TagName, FromTheListElseFiveDigits) {
    TagNames tags;
    tags.vSetText("00040,Flow,5\n00041,,5\n40001,Pressure,10\n");
    EXPECT_STREQ(pGetTagName(40, &tags), "Flow");
    EXPECT_STREQ(pGetTagName(40001, &tags), "Pressure");
    EXPECT_STREQ(pGetTagName(41, &tags), "00041");  // no name
    EXPECT_STREQ(pGetTagName(42, &tags), "00042");
    EXPECT_STREQ(pGetTagName(42, nullptr), "00042");
}

TEST(Escapes, XmlForms) {
    char b[64];
    vMakeXMLsafe("a\"b&c'd<e>f%", b, sizeof b);
    EXPECT_STREQ(b, "a&quot;b&amp;c&apos;d&lt;e&gt;f%");
    // Never half an entity when the buffer is short.
    char s[8];
    // ab&amp; has 7 characters and with its end fills the 8 bytes exactly, so the next character
    // is left out.
    vMakeXMLsafe("ab&cdef", s, sizeof s);
    EXPECT_STREQ(s, "ab&amp;");
    // With a size of 7, abcd and the five characters of the entity do not fit together, so the
    // whole entity is dropped.
    vMakeXMLsafe("abcd&", s, 7);
    EXPECT_STREQ(s, "abcd");
    std::string out;
    // The count is in input characters, so 7 stops before zz. Unlike vMakeXMLsafe, this form
    // writes the percent sign as a numeric entity and leaves the apostrophe alone.
    vWriteXmlString("a\"%&<>'zz", 7, out);
    EXPECT_EQ(out, "a&quot;&#37;&amp;&lt;&gt;'");
    out.clear();
    // A NUL ends the text even though the count of 5 reaches past it.
    vWriteXmlString("ab\0cd", 5, out);
    EXPECT_EQ(out, "ab");
}

TEST(Escapes, JsonStringsAreAlwaysValid) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\f\n\t\r", "\\f\\n\\t\\r"},
        {"v\vt", "v\\u000bt"},  // no \v in JSON
        {"\x01\x1f", "\\u0001\\u001f"},
        {"\x7f\xc3\xa9", "\x7f\xc3\xa9"},
    };
    for (const Case& c : cases) {
        std::string out;
        vWriteJsonString(c.in, out);
        EXPECT_EQ(out, c.want) << c.in;
        for (char ch : out) EXPECT_GE(static_cast<unsigned char>(ch), 0x20u) << c.in;
    }
}

// Leading blanks are kept, but the first pair of blanks behind some text ends it, so a unit set
// off by two spaces is cut away.
TEST(TrimSpaces, TrailingControlsAndDoubleBlanks) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"  12.5  kg  \r", "  12.5"}, {"abc", "abc"},        {"   ", ""},         {"a  b", "a"},
        {"a b c\t\n", "a b c"},       {"  x y  z", "  x y"}, {"", ""},           {"\r\n", ""},
    };
    for (const Case& c : cases) {
        char b[32];
        std::strcpy(b, c.in);
        // The return value is the length before trimming, not that of the result.
        EXPECT_EQ(vTrimSpaces(b), std::strlen(c.in)) << c.in;
        EXPECT_STREQ(b, c.want) << c.in;
    }
}

namespace {

// One call of the scanner and what it must give; notNumber is the flag the scanner leaves behind.
struct Scan {
    int16_t line, word, width;
    bool numeric;
    std::string search;
    std::string want;
    bool notNumber;
};

void vRun(TextScanner& s, const Scan& c) {
    s._fIsNumeric = c.numeric;
    // The scanner takes the search text by reference and may empty it, so it works on a copy and
    // the row stays intact for the messages.
    std::string search = c.search;
    EXPECT_EQ(s.vMyScanLine(c.line, c.word, c.width, search), c.want)
        << c.line << "/" << c.word << " '" << c.search << "'";
    EXPECT_EQ(s._fNotNumber, c.notNumber) << c.line << "/" << c.word << " '" << c.search << "'";
}

}  // namespace

// Lines and words count from 1. Word 0 gives an empty text without raising the flag, and word -1
// gives the whole line. A text field runs on over single blanks, so word 2 of the first line is b
// c.
TEST(ScanLine, LinesAndWords) {
    TextScanner s;
    s.vSetText("a b c\n\r1 2 3 4\n\r");
    const Scan cases[] = {
        {2, 3, 12, true, "", "3", false},
        {2, 5, 12, true, "", "", true},
        {1, 1, 0, true, "", "a", false},
        {1, 2, 12, false, "", "b c", false},
        {3, 1, 12, true, "", "null", true},  // past the buffer
        {9, 1, 12, true, "", "null", true},
        {2, 0, 12, true, "", "", false},
        {2, -1, 12, true, "", "1 2 3 4", false},
        {2, 2, 1, false, "", "2", false},
    };
    for (const Scan& c : cases) vRun(s, c);
}

TEST(ScanLine, CursorSearchAndSpecialOutputs) {
    TextScanner s;
    s.vSetText("head\nTemp: 12.5 C\nName:  Tank A  spare\n");
    s._fIsNumeric = true;
    std::string none;
    // No cursor yet.
    EXPECT_EQ(s.vMyScanLine(0, 1, 12, none), "null");
    EXPECT_TRUE(s._fNotNumber);
    std::string q = "?";
    EXPECT_EQ(s.vMyScanLine(1, 1, 12, q), "head");
    EXPECT_TRUE(q.empty());  // "?" is emptied for good
    const Scan cases[] = {
        {1, 2, 12, true, "Temp:", "12.5", false},
        {0, 2, 12, true, "", "C", false},  // continues behind 12.5
        {1, 2, 0, true, "Nowhere", "null", true},
        {1, 1, 0, false, "Temp:", "N/A", true},
        {1, 2, 20, false, "Name:", "Tank A", false},
        {1, -1, 20, false, "Name:", "  Tank A  spare", false},
        {1, 0, 20, false, "spare", "", false},  // only the line end was left
    };
    for (const Scan& c : cases) vRun(s, c);
    EXPECT_FALSE(s._pLastValue.has_value());
    // After a failed search the cursor is gone.
    std::string miss = "Nowhere";
    s.vMyScanLine(1, 1, 5, miss);
    EXPECT_EQ(s.vMyScanLine(0, 1, 5, none), "null");
}

TEST(ScanLine, WordsAcrossLineEndsOnlyBehindASearch) {
    TextScanner s;
    s.vSetText("Flow 1\n2 3");
    s._fIsNumeric = true;
    std::string none;
    // Without a search text a line end stops the count.
    EXPECT_EQ(s.vMyScanLine(1, 3, 12, none), "");
    EXPECT_TRUE(s._fNotNumber);
    std::string flow = "Flow";
    // Flow is word 1 and 1 is word 2, so word 3 is found on the next line.
    EXPECT_EQ(s.vMyScanLine(1, 3, 12, flow), "2");
    EXPECT_FALSE(s._fNotNumber);
    // A text field meeting a line end right behind a word keeps the cursor there.
    s._fIsNumeric = false;
    EXPECT_EQ(s.vMyScanLine(1, 3, 12, none), "");
    EXPECT_TRUE(s._fNotNumber);
    ASSERT_TRUE(s._pLastValue.has_value());
    // Offset 6 is the line end right behind Flow 1.
    EXPECT_EQ(*s._pLastValue, 6u);
}

TEST(DataType, NoQueueOrNoAnswerGivesSint32) {
    saltrune_test::FakePort port(11);
    // Set high enough that retries do not use up the failures and get through.
    port.iFailSends = 1 << 30;  // every send fails
    port.iFailErrno = EIO;
    Exchange x(50, &port);
    EXPECT_EQ(wGetDataType(x, 1, 40001, -1), 8);
    // A queue of -1 is answered with the default at once, without trying to send.
    EXPECT_EQ(port.iSendsTried, 0);
    EXPECT_EQ(wGetDataType(x, 1, 40001, 77), 8);
    EXPECT_GE(port.iSendsTried, 1);
}

// The point database answers each type query with the type of the asked
// address, or a refusal for an address it does not hold.
TEST(DataType, AsksTheDatabaseOnceAndRefusalGivesSint32) {
    saltrune_test::FakePort port(21);
    saltrune_test::FakeDbmCore db;
    db.vStrictAddresses();
    db.vSetType(40101, dbm::PT_REAL32);
    db.vSetType(30101, dbm::PT_UINT16);
    db.vServeOn(port, 9);
    Exchange x(50, &port);
    EXPECT_EQ(wGetDataType(x, 4, 40101, 9), dbm::PT_REAL32);
    ASSERT_EQ(port.sent.size(), 1u);
    // Looked at before the next query, while this is the only message sent.
    const auto& s = port.sent[0];
    EXPECT_EQ(s.lType, 1042);
    EXPECT_EQ(s.uCmd, CMD_READ_TYPED);
    // The reply has to come back to the asking port's own queue, the 21 given above.
    EXPECT_EQ(s.iReplyId, 21);
    EXPECT_EQ(s.lWord(0), 4);      // RTU
    EXPECT_EQ(s.lWord(1), 40101);  // address
    EXPECT_EQ(s.lWord(2), 1);      // count
    EXPECT_EQ(wGetDataType(x, 4, 30101, 9), dbm::PT_UINT16);
    EXPECT_EQ(wGetDataType(x, 4, 40999, 9), 8);  // refused
}
