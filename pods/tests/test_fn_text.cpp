// The text and string functions: the edits and measures of slot 0's text,
// and the texts built from registers of the test database, none longer
// than a text slot holds, the run's own buffer left as the row left it.
#include "fn_row_rig.hpp"

using namespace pod_test;
using namespace saltrune::dbm;

namespace {

// Each test runs one row of a text function through the fixture's run() and compares what the row
// leaves in slot 0, plus a log line where a case names one. The source goes into slot 0 and the
// operand into SLOT_OPERAND before the run, because the functions edit slot 0 in place. YANK,
// APPEND and REPLACE also read registers, which the tests fill through port first. Those registers
// stay set until the test ends, so later steps in a test build on earlier ones.
constexpr uint8_t STRNGVALU = 35, STRINGHDR = 63, STRNGTRLR = 64, STRINGLEN = 67, UPPER = 94, LOWER = 95,
                  GETPART = 96, DROPPRT = 97, YANK = 134, APPEND = 136, REPLACE = 137;

class TextFunctions : public FnRowTest {};

// What slot 0 holds, as the cases name it.
std::string sSlot0() {
    // The type tag picks the array to read, so a wrong type fails the comparison even when the
    // value is right. std::to_string prints reals with six decimals, which is why the cases expect
    // 25.000000 for 2.5e1.
    const sp::PodStack& s = sp::_xStack;
    switch (s.fLastType) {
    case PT_SINT32: return "SINT32 " + std::to_string(s.alStack[0]);
    case PT_REAL32: return "REAL32 " + std::to_string(s.afStack[0]);
    case PT_REAL64: return "REAL64 " + std::to_string(s.aFStack[0]);
    case PT_LONG64: return "LONG64 " + std::to_string(s.aLStack[0]);
    case PT_STRING256: return "TEXT '" + std::string(s.aSStack[0]) + "'";
    default: return "type " + std::to_string(s.fLastType);
    }
}

TEST_F(TextFunctions, EditsAndMeasures) {
    struct Case {
        const char* name;
        uint8_t code;
        std::string src;
        bool bSrcText;  // else SINT32 7, the text left behind it
        std::string oper;
        int32_t operInt;
        uint8_t cast;
        std::string want;
        const char* log = nullptr;
    };
    // Header stops at the first match and trailer starts after the last, so key=value=x gives key
    // and a/b/c gives c. For get and drop, a positive count works from the end of the text and a
    // negative one from the start. Only the low 16 bits of the count matter: 0x10002 acts as 2 and
    // gets EF. Dropping 9 of 6 characters leaves an empty text.
    const std::vector<Case> cases = {
        {"length", STRINGLEN, "hello", true, "", 0, PT_SINT32, "SINT32 5"},
        {"length of the text behind a number", STRINGLEN, "abc", false, "", 0, PT_SINT32, "SINT32 3"},
        {"header", STRINGHDR, "key=value=x", true, "=", 0, PT_SINT32, "TEXT 'key'"},
        {"header not found", STRINGHDR, "keyvalue", true, "=", 0, PT_SINT32, "TEXT ''"},
        {"header empty search", STRINGHDR, "abc", true, "", 0, PT_SINT32, "TEXT ''"},
        {"header of a number's text", STRINGHDR, "a/b", false, "/", 0, PT_SINT32, "TEXT 'a'"},
        {"trailer after the last", STRNGTRLR, "a/b/c", true, "/", 0, PT_SINT32, "TEXT 'c'"},
        {"trailer at the end", STRNGTRLR, "abc/", true, "/", 0, PT_SINT32, "TEXT ''"},
        {"trailer at the start", STRNGTRLR, "ab", true, "ab", 0, PT_SINT32, "TEXT ''"},
        {"trailer longer search", STRNGTRLR, "ab", true, "abc", 0, PT_SINT32, "TEXT ''"},
        {"trailer empty search", STRNGTRLR, "ab", true, "", 0, PT_SINT32, "TEXT ''",
         "POD_STR_TAIL(7) No Search string?"},
        {"value SINT16", STRNGVALU, " -12x", true, "", 0, PT_SINT16, "SINT32 -12"},
        {"value REAL32", STRNGVALU, "2.5e1", true, "", 0, PT_REAL32, "REAL32 25.000000"},
        {"value REAL64", STRNGVALU, "0.25", true, "", 0, PT_REAL64, "REAL64 0.250000"},
        {"value LONG64 sign-extended", STRNGVALU, "-3", true, "", 0, PT_LONG64, "LONG64 -3"},
        {"value to a text", STRNGVALU, "12", true, "", 0, PT_STRING256, "TEXT '12'",
         "POD_STRVALUE(7) Conversion to 12?"},
        {"upper", UPPER, "abz-AZ\xE9", true, "", 0, PT_SINT32, "TEXT 'ABZ-AZ\xE9'"},
        {"lower", LOWER, "ABZ-az", true, "", 0, PT_SINT32, "TEXT 'abz-az'"},
        {"upper of a number", UPPER, "abc", false, "", 0, PT_SINT32, "SINT32 7"},
        {"get last 2", GETPART, "ABCDEF", true, "", 2, PT_SINT32, "TEXT 'EF'"},
        {"get first 2", GETPART, "ABCDEF", true, "", -2, PT_SINT32, "TEXT 'AB'"},
        {"get 0", GETPART, "ABCDEF", true, "", 0, PT_SINT32, "TEXT ''"},
        {"get all", GETPART, "ABCDEF", true, "", -6, PT_SINT32, "TEXT 'ABCDEF'"},
        {"get a 16-bit count", GETPART, "ABCDEF", true, "", 0x10002, PT_SINT32, "TEXT 'EF'"},
        {"drop last 2", DROPPRT, "ABCDEF", true, "", 2, PT_SINT32, "TEXT 'ABCD'"},
        {"drop first 2", DROPPRT, "ABCDEF", true, "", -2, PT_SINT32, "TEXT 'CDEF'"},
        {"drop 0", DROPPRT, "ABCDEF", true, "", 0, PT_SINT32, "TEXT 'ABCDEF'"},
        {"drop all", DROPPRT, "ABCDEF", true, "", 9, PT_SINT32, "TEXT ''"},
        {"drop of a number", DROPPRT, "ABC", false, "", 1, PT_SINT32, "SINT32 7"},
    };
    for (const Case& c : cases) {
        vSrcText(c.src);
        // The text must be written first: the number then changes the slot's type but leaves the
        // characters in place, which is what the cases with a number as source rely on.
        if (!c.bSrcText) vSrcInt(7);
        if (c.oper.empty()) vOperInt(c.operInt);
        // A case with neither a search text nor a count ends up with an empty text as operand,
        // while a count other than 0 keeps the integer operand.
        if (!c.oper.empty() || c.operInt == 0) vOperText(c.oper);
        // Set last and for every case, so the number behind a text operand is 0 and not a count
        // left by the case before.
        sp::_xStack.alStack[sp::SLOT_OPERAND] = c.operInt;
        const auto log = run(c.code, 500, OPER_LIT, "", c.cast);
        EXPECT_EQ(sSlot0(), c.want) << c.name;
        if (c.log) { EXPECT_TRUE(bLogged(log, c.log)) << c.name; }
    }
}

TEST_F(TextFunctions, YankAppendsThePairsTexts) {
    // Pair table at 300: three pairs, (space, 400), (',' 401), (0x101: space, 402).
    port.vSetInt(300, PT_SINT32, 3);
    const int32_t pairs[] = {1, 400, ',', 401, 0x101, 402};
    // Register 300 holds the count, and from 301 on separators and text addresses alternate. The
    // low byte of a separator counts, and a value of 1 stands for a blank.
    for (int k = 0; k < 6; ++k) port.vSetInt(301 + k, PT_SINT32, pairs[k]);
    port.vSetText(400, PT_STRING32, "AB");
    // Thirty-two characters fill the register completely, so the expected text proves that the
    // read does not lose the last one.
    port.vSetText(401, PT_STRING32, std::string(32, 'C'));
    port.vSetText(402, PT_STRING32, "D");
    // A recognisable mark in the run's message, which must still be there after YANK has fetched
    // its registers.
    msg.uCmd = 0x1234;
    vSrcText("x");
    vOperInt(300);
    run(YANK);
    EXPECT_EQ(sText0(), "x AB," + std::string(32, 'C') + " D");
    // The third pair's separator is a blank, yet the slot still holds the comma of the second
    // pair, so blanks are not built here.
    EXPECT_STREQ(sp::_xStack.aSStack[sp::SLOT_OPERAND], ",");  // the built separator stays
    EXPECT_EQ(msg.uCmd, 0x1234u);                               // the run's buffer untouched

    // A missing text register: its separator stays, the next pair goes on.
    port.vSetInt(304, PT_SINT32, 999);
    vSrcText("x");
    vOperInt(300);
    auto log = run(YANK);
    EXPECT_EQ(sText0(), "x AB, D");
    EXPECT_TRUE(bLogged(log, "ERR YANK(7) Getting STR-32 999"));

    // Eight pairs count as seven; a long text takes no pair past 214.
    port.vSetInt(300, PT_SINT32, 8);
    for (int i = 0; i < 8; ++i) {
        port.vSetInt(301 + 2 * i, PT_SINT32, 'A');
        port.vSetInt(302 + 2 * i, PT_SINT32, 401);
    }
    // Each pair adds 33 characters. The text is 150 long before the first pair and 183 before the
    // second, both within 214; at 216 the loop ends.
    vSrcText(std::string(150, 'z'));
    vOperInt(300);
    log = run(YANK);
    EXPECT_TRUE(bLogged(log, "YANK WARN Row=7 Too many pairs? 7 is Limit"));
    const std::string pair = "A" + std::string(32, 'C');
    EXPECT_EQ(sText0(), std::string(150, 'z') + pair + pair);  // 216: no third

    // No table, or a number: slot 0 as it came.
    vSrcText("x");
    // Register 900 was never set, so there is no pair count to read.
    vOperInt(900);
    run(YANK);
    EXPECT_EQ(sText0(), "x");
    vSrcInt(4);
    EXPECT_TRUE(bLogged(run(YANK), "ERROR: Row=7, SrcValue must be a STRING"));
    EXPECT_EQ(sSlot0(), "SINT32 4");
}

TEST_F(TextFunctions, AppendTakesTheRegistersBehindTheSource) {
    // The row's source is register 500, so the appended texts are read from 501 upwards.
    port.vSetText(501, PT_STRING32, "AB");
    port.vSetText(502, PT_STRING32, "CD");
    port.vSetText(503, PT_STRING32, std::string(32, 'E'));
    // A header is two registers, the count and then the separator. An operand of 40 or 50 is taken
    // as the address of such a header, while small operands are the count itself.
    port.vSetInt(40, PT_SINT32, 2);
    port.vSetInt(41, PT_SINT32, 2);  // a bar
    port.vSetInt(50, PT_SINT32, 9);
    port.vSetInt(51, PT_SINT32, 0x17C);  // 0x7C: a bar
    struct Case {
        const char* name;
        std::string src;
        int32_t k;
        std::string want;
        const char* log = nullptr;
    };
    const std::string e32(32, 'E'), z200(200, 'z');
    // The sign of a direct count chooses blanks or no separator. The header of nine is cut to
    // seven but ends after three texts, since 504 is not set, and unlike YANK it leaves no
    // separator behind for the missing text. With 200 characters the length before each text is
    // 200, 203 and 206, so all three fit. At exactly 214 one more text is still taken, giving 216,
    // and then the loop ends.
    const std::vector<Case> cases = {
        {"two with blanks", "x", 2, "x AB CD"},
        {"two without", "x", -2, "xABCD"},
        {"none", "x", 0, "x"},
        {"header form", "x", 40, "x|AB|CD"},
        {"header of nine, a character code", "x", 50, "x|AB|CD|" + e32,
         "STR-APPEND WARN Row=7 Too many pairs? 7 is Limit"},
        {"measured before each text", z200, 3, z200 + " AB CD " + e32},
        {"stops once past 214", std::string(214, 'z'), -3, std::string(214, 'z') + "AB"},
        {"16 refused", "x", 16, "x", "ERROR: Row=7, STR-APPND SrcValue must be a STRING"},
        {"-16 refused", "x", -16, "x", "ERROR: Row=7, STR-APPND SrcValue must be a STRING"},
        {"header missing", "x", 60, "x"},
    };
    for (const Case& c : cases) {
        vSrcText(c.src);
        vOperInt(c.k);
        const auto log = run(APPEND, 500);
        EXPECT_EQ(sText0(), c.want) << c.name;
        // A slot text has 256 bytes with its closing zero, so 255 characters is the most a result
        // may have.
        EXPECT_LE(sText0().size(), 255u) << c.name;
        if (c.log) { EXPECT_TRUE(bLogged(log, c.log)) << c.name; }
    }
    // A number as source gets the same message as a refused count, and slot 0 keeps it.
    vSrcInt(3);
    vOperInt(2);
    EXPECT_TRUE(bLogged(run(APPEND), "ERROR: Row=7, STR-APPND SrcValue must be a STRING"));
    EXPECT_EQ(sSlot0(), "SINT32 3");
}

TEST_F(TextFunctions, ReplacePutsRegisterValuesInTheText) {
    port.vSetReal(120, 1.5f);
    // Only the low byte of a BOOLEAN decides, and in 0x100 it is zero, so the text reads false.
    port.vSetInt(121, PT_BOOLEAN, 0x100);
    port.vSetInt(122, PT_BOOLEAN, 1);
    port.vSetInt(123, PT_SINT8, 'A');
    // The same bits as in the next register: read as signed they give -1, read as unsigned 65535.
    port.vSetInt(124, PT_SINT16, 0xFFFF);
    port.vSetInt(125, PT_UINT16, 0xFFFF);
    port.vSetInt(126, PT_SINT32, -7);
    port.vSetText(127, PT_STRING32, "abc");
    port.vSetText(128, PT_STRING256, std::string(200, 'L'));
    port.vSetInt(129, PT_UINT32, -1);
    port.vSetText(130, PT_STRING32, "<${126}>");
    // This text names its own register, so every replacement brings the placeholder back and only
    // the length limit can end the loop.
    port.vSetText(131, PT_STRING32, "a${131}");
    struct Case {
        const char* name;
        std::string src, want;
        const char* log = nullptr;
    };
    const std::string z200(200, 'z'), z241(241, 'z');
    // A value is cut to the room left: 200 characters before it leave 55 of the 255. The length
    // check counts the placeholder too, so 241 + 6 gives the 247 in the log, and the number is
    // replaced by X's of the same length. Inserted text is scanned again, which turns <${126}>
    // into <-7>.
    const std::vector<Case> cases = {
        {"REAL32", "V=${120}", "V=1.500000"},
        {"BOOLEAN low byte", "${121} ${122}", "false true"},
        {"SINT8 character", "[${123}]", "[A]"},
        {"SINT16 signed, UINT16 not", "${124} ${125}", "-1 65535"},
        {"SINT32 and STRING-32", "${126}/${127}", "-7/abc"},
        {"STRING-256 cut at 128", "${128}", std::string(128, 'L')},
        {"other types unsigned", "${129}", "4294967295"},
        {"blanks and sign before the number", "${ +126}", "-7"},
        {"inserted placeholders expand", "${130}", "<-7>"},
        {"missing register keeps the X's", "a${999}b", "a${XXX}b"},
        {"no closing brace", "a${126", "a${126"},
        {"nothing to replace", "plain", "plain"},
        {"value cut to the room left", z200 + "${128}", z200 + std::string(55, 'L')},
        {"a value that holds itself stops at 255", "${131}", ""},
        {"too long text", z241 + "${126}", z241 + "${XXX}", "${REPLACE} too Long 247"},
    };
    for (const Case& c : cases) {
        vSrcText(c.src);
        const auto log = run(REPLACE);
        EXPECT_EQ(sp::_xStack.fLastType, PT_STRING256) << c.name;
        EXPECT_LE(sText0().size(), 255u) << c.name;
        // An empty want means that the content is not compared; only the type and the length limit
        // are checked.
        if (!c.want.empty()) { EXPECT_EQ(sText0(), c.want) << c.name; }
        if (c.log) { EXPECT_TRUE(bLogged(log, c.log)) << c.name; }
    }
    // The self-holding value grows one character a turn until no room is left.
    vSrcText("${131}");
    run(REPLACE);
    EXPECT_EQ(sText0().substr(0, 10), "aaaaaaaaaa");

    vSrcInt(3);
    EXPECT_TRUE(bLogged(run(REPLACE), "ERROR: Row=7, ${RTD_ADR} Replace SrcValue must be a STRING"));
    EXPECT_EQ(sSlot0(), "SINT32 3");
}

}  // namespace
