// The comparison, arithmetic and logic functions on a prepared stack: slot
// 0 and its type, slot 41 as the operand fetch leaves it, the row's operand
// type and CastAs; the result and its type in slot 0, the log lines.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "pod_model.hpp"
#include "stack_values.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using namespace pod_test;

namespace {

constexpr uint8_t LIT = 16;  // SINT32 literal
constexpr uint8_t TXT = 10;  // text literal
constexpr uint8_t REF = 1;   // register or slot

// The test lists fill this struct by position, so a new field belongs at the end with a default,
// or the values in the rows would shift. A row that leaves log null has no log line checked, even
// if the function writes one.
struct Case {
    const char* name;
    uint8_t code;
    Val src;
    Operand op;
    Val want;
    // Decides how a text operand is used. In the subtraction rows LIT takes the operand's number
    // as a count, while TXT and REF take its characters: OS("12", 12) under REF removes the text
    // 12 from "a12b12" and does not drop twelve characters.
    uint8_t operType = LIT;
    uint8_t castAs = PT_SINT32;
    const char* log = nullptr;  // a line that must be written
};

// Reads the member of slot 0 that belongs to type t from the global stack, so the function under
// test must have run before. std::to_string gives six decimals: differences well below a millionth
// do not show, but 0.0 and -0.0 differ, as 0.000000 and -0.000000.
std::string sShow(uint8_t t) {
    const PodStack& s = _xStack;
    switch (t) {
    case PT_SINT32: return "SINT32 " + std::to_string(s.alStack[0]);
    case PT_REAL32: return "REAL32 " + std::to_string(s.afStack[0]);
    case PT_REAL64: return "REAL64 " + std::to_string(s.aFStack[0]);
    case PT_LONG64: return "LONG64 " + std::to_string(s.aLStack[0]);
    case PT_STRING256: return "TEXT '" + std::string(s.aSStack[0]) + "'";
    // Types without a case of their own, such as PT_BOOLEAN or PT_UINT16, appear as their number
    // and the SINT32 member.
    default: return "type " + std::to_string(t) + " " + std::to_string(s.alStack[0]);
    }
}
// Must word each type exactly as sShow() does, because vCheck() compares the two strings. A type
// added to only one of the switches fails its cases even when the values agree.
std::string sWant(const Val& v) {
    switch (v.type) {
    case PT_SINT32: return "SINT32 " + std::to_string(v.i);
    case PT_REAL32: return "REAL32 " + std::to_string(v.f);
    case PT_REAL64: return "REAL64 " + std::to_string(v.d);
    case PT_LONG64: return "LONG64 " + std::to_string(v.l);
    case PT_STRING256: return "TEXT '" + v.s + "'";
    default: return "type " + std::to_string(v.type) + " " + std::to_string(v.i);
    }
}

// The stack is global and outlives a case; the fixture holds only the table and the RTU. A case
// therefore loads both slot 0 and the operand, or it would compute with what the previous case
// left.
class CompareFunctions : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each TEST_F, so each test starts from an empty table and
    // fills it here.
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        vAddCompareFunctions(table_);
        rtu_.lAddress = 3;
        rtu_.wCategory = 16;
    }

    // Runs the case's function; its log lines.
    std::vector<std::string> run(const Case& c) {
        // Index 22 is the highest one set, so the row needs at least 23 bytes. Bytes that are not
        // set stay zero.
        uint8_t row[23] = {};
        row[4] = c.code;
        row[5] = c.operType;
        row[22] = c.castAs;
        PodRun r;
        r.pRtu = &rtu_;
        r.row.p = row;
        // Comes back as the (7) in the expected log lines.
        r.uRow = 7;
        vLoad(c.src);
        vOperand(c.op);
        // Starts as the ending that is not wanted, so Store can only come from the function.
        PodEnd end = PodEnd::EndRun;
        // Both slots are loaded before the capture begins, so the lines returned are those written
        // during the call itself.
        auto log = captureDiag("PODTEST", [&] { end = table_[c.code](r); });
        EXPECT_EQ(end, PodEnd::Store) << c.name;
        return log;
    }

    // A missing table entry ends the whole list, because ASSERT_NE returns from this method. The
    // other checks use EXPECT, so one wrong result does not hide the cases behind it.
    void vCheck(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            ASSERT_NE(table_[c.code], nullptr) << c.name;
            const auto log = run(c);
            EXPECT_EQ(_xStack.fLastType, c.want.type) << c.name;
            // The type found, not the type wanted, chooses what sShow() prints, so a failure shows
            // both types and both values.
            EXPECT_EQ(sShow(_xStack.fLastType), sWant(c.want)) << c.name;
            if (c.log) {
                bool seen = false;
                // Part of a line is enough, so a case can leave out whatever precedes or follows
                // its text.
                for (const auto& l : log) seen = seen || l.find(c.log) != std::string::npos;
                EXPECT_TRUE(seen) << c.name << ": no line \"" << c.log << "\"";
            }
        }
    }

    // Has an entry for each value of a uint8_t code, so c.code cannot index past the end. Entries
    // that were not filled are null, which vCheck() tests before the call.
    PodFunction table_[256] = {};
    PodRtu rtu_;
};

// Tests the length limit from both sides: 200 and 55 characters make 255 and fit, while 200 and 60
// make 260 and must leave the source as it was.
const std::string s200(200, 'x');

// 200 characters each marked: the markers cut at 255 characters.
std::string sMarks255() {
    // The marker has six characters, so the loop stops at 43 markers or 258 characters. The cut
    // leaves 42 whole markers and the first three characters of another.
    std::string t;
    while (t.size() < 255) t += "<~Or?>";
    return t.substr(0, 255);
}

// True is -1 and false is 0, given in the source's own type for numbers and as SINT32 for text.
// 2^40 has a zero low word, so a comparison of 32 bits would wrongly find it below 5. The byte
// 0xE9 must count as 233; as a signed char it would be -23 and sort before "a".
TEST_F(CompareFunctions, Comparisons) {
    vCheck({
        {"> SINT32 3 2", 0, I(3), OI(2), I(-1)},
        {"> SINT32 signed", 0, I(-1), OI(1), I(0)},
        {"< SINT32 signed", 1, I(-1), OI(1), I(-1)},
        {"== SINT32", 2, I(4), OI(4), I(-1)},
        {"!= SINT32", 93, I(4), OI(4), I(0)},
        {"> REAL32 equal", 0, R(2.5f), OR_(2.5f), R(0.0f)},
        {"< REAL32", 1, R(2.0f), OR_(2.5f), R(-1.0f)},
        {"== REAL64", 2, D(0.1), OD(0.1), D(-1.0)},
        {"> LONG64 above 32 bits", 0, L(int64_t(1) << 40), OL(5), L(-1)},
        {"> text abc abd", 0, S("abc"), OS("abd"), I(0)},
        {"< text abc abd", 1, S("abc"), OS("abd"), I(-1)},
        {"== text", 2, S("abc"), OS("abc"), I(-1)},
        {"!= text", 93, S("abc"), OS("abc"), I(0)},
        {"< text prefix first", 1, S("ab"), OS("abc"), I(-1)},
        {"> text unsigned bytes", 0, S("\xE9"), OS("a"), I(-1)},
        {"> other type", 0, Other(PT_BOOLEAN), OI(0), Other(PT_BOOLEAN), LIT, PT_SINT32, "POD_ERR: LastType = 1? "},
    });
}

// A literal count drops characters from the front when positive and from the end when negative: 2
// turns "abcdef" into "cdef", -3 into "abc", and a count beyond the length leaves nothing. Text is
// removed until none is left, also where a removal joins new pieces: "aabb" without its inner "ab"
// is "ab", which goes too. An empty text operand drops the first character.
TEST_F(CompareFunctions, AddAndSubtract) {
    vCheck({
        {"+ SINT32 wraps", 3, I(INT_MAX), OI(1), I(INT_MIN)},
        {"+ REAL32", 3, R(1.5f), OR_(2.25f), R(3.75f)},
        {"+ LONG64", 3, L(int64_t(1) << 40), OL(1), L((int64_t(1) << 40) + 1)},
        {"+ text appends", 3, S("hello"), OS(" world"), S("hello world"), TXT},
        {"+ text 200 and 55", 3, S(s200), OS(std::string(55, 'y')), S(s200 + std::string(55, 'y')), TXT},
        {"+ text 200 and 60 refused", 3, S(s200), OS(std::string(60, 'y')), S(s200), TXT, PT_SINT32,
         "POD_ERR: Attmpt to copy more than 256 bytes to Long Str"},
        {"- SINT32", 4, I(5), OI(7), I(-2)},
        {"- SINT32 wraps", 4, I(INT_MIN), OI(1), I(INT_MAX)},
        {"- REAL64", 4, D(1.5), OD(0.25), D(1.25)},
        {"- text count -3", 4, S("abcdef"), OS("-3", -3), S("abc")},
        {"- text count 2", 4, S("abcdef"), OS("2", 2), S("cdef")},
        {"- text count 10", 4, S("abcdef"), OS("10", 10), S("")},
        {"- text count -10", 4, S("abcdef"), OS("-10", -10), S("")},
        {"- text l from hello", 4, S("hello"), OS("l"), S("heo"), TXT},
        {"- text joined pieces", 4, S("aabb"), OS("ab"), S(""), TXT},
        {"- text empty operand", 4, S("abc"), OS(""), S("bc"), TXT},
        {"- text by reference", 4, S("a12b12"), OS("12", 12), S("ab"), REF},
        {"- other type", 4, Other(PT_UINT16), OI(0), Other(PT_UINT16), LIT, PT_SINT32, "POD_ERR: LastType = 5? "},
    });
}

// A text operand is two equal halves, the new text first and the old text second: "AB12" turns
// each "12" into "AB". An odd length such as 3 cannot be halved, so it is logged and the result is
// empty, while a single character leaves the source alone. For SINT32, 0x10000 times itself is
// 2^32, whose low 32 bits are 0.
TEST_F(CompareFunctions, MultiplyChangesCharacters) {
    vCheck({
        {"* SINT32 keeps low bits", 5, I(0x10000), OI(0x10000), I(0)},
        {"* REAL32", 5, R(1.5f), OR_(3.0f), R(4.5f)},
        {"* odd pair", 5, S("hello"), OS("abc"), S(""), TXT, PT_SINT32,
         "POD_MULTIPLY(7) Odd number Change Chars(3)"},
        {"* blanks to zeros", 5, S("1 2 3"), OS("0 "), S("10203"), TXT},
        {"* 12 to AB", 5, S("x12y12"), OS("AB12"), S("xAByAB"), TXT},
        {"* every b to a", 5, S("bbb"), OS("ab"), S("aaa"), TXT},
        // The search goes on behind the new half: "ab" written over "ab"
        // inside "aab" makes "aba", whose new "ab" at 0 is not changed again.
        {"* search behind the change", 5, S("aab"), OS("baab"), S("aba"), TXT},
        {"* equal halves change nothing", 5, S("aaa"), OS("aa"), S("aaa"), TXT},
        {"* one character names no pair", 5, S("aaa"), OS("a"), S("aaa"), TXT},
    });
}

// Modulo on reals gives the fraction of the quotient, not the remainder: 7.5 / 2 is 3.75, so the
// result is 0.75 where fmod would give 1.5. INT_MIN by -1 has no SINT32 quotient and needs its own
// handling, as the plain C++ division is undefined. On text, division keeps the first characters
// and modulo the last; a count of 0 or a text literal keeps one.
TEST_F(CompareFunctions, DivideAndModulo) {
    vCheck({
        {"/ SINT32 truncates", 6, I(-7), OI(2), I(-3)},
        {"/ SINT32 by zero", 6, I(9), OI(0), I(0), LIT, PT_SINT32, "POD_ERR(7): Divide by zero"},
        {"/ SINT32 min by -1 wraps", 6, I(INT_MIN), OI(-1), I(INT_MIN)},
        {"/ LONG64 by zero", 6, L(9), OL(0), L(0), LIT, PT_SINT32, "POD_ERR(7): Divide by zero"},
        {"/ REAL32", 6, R(7.0f), OR_(2.0f), R(3.5f)},
        {"/ REAL32 by -0.0", 6, R(7.0f), OR_(-0.0f), R(0.0f), LIT, PT_SINT32, "POD_ERR(7): Divide by zero"},
        {"/ REAL64 by zero", 6, D(7.0), OD(0.0), D(0.0), LIT, PT_SINT32, "POD_ERR(7): Divide by zero"},
        {"/ text keeps 2", 6, S("abcdef"), OS("2", 2), S("ab")},
        {"/ text 0 keeps 1", 6, S("abcdef"), OS("0", 0), S("a")},
        {"/ text 300 keeps 1", 6, S("abcdef"), OS("300", 300), S("a")},
        {"/ text literal keeps 1", 6, S("abcdef"), OS("zz"), S("a"), TXT},
        {"/ text shorter stays", 6, S("ab"), OS("5", 5), S("ab")},
        {"% SINT32 sign of source", 7, I(-7), OI(2), I(-1)},
        {"% SINT32 by zero", 7, I(-7), OI(0), I(0), LIT, PT_SINT32, "POD_ERR(7): Divide by zero"},
        {"% SINT32 min by -1", 7, I(INT_MIN), OI(-1), I(0)},
        {"% LONG64 by zero", 7, L(7), OL(0), L(0), LIT, PT_SINT32, "POD_ERR(7): ModDivide by zero"},
        {"% REAL32 fraction of quotient", 7, R(7.5f), OR_(2.0f), R(0.75f)},
        {"% REAL32 negative", 7, R(-7.5f), OR_(2.0f), R(-0.75f)},
        {"% REAL32 zero source", 7, R(0.0f), OR_(5.0f), R(0.0f)},
        {"% REAL32 by zero", 7, R(1.0f), OR_(0.0f), R(0.0f), LIT, PT_SINT32, "POD_ERR(7): Divide by zero"},
        {"% REAL64 by zero", 7, D(1.0), OD(0.0), D(0.0), LIT, PT_SINT32, "POD_ERR(7): ModDivide by zero"},
        {"% text keeps last 2", 7, S("abcdef"), OS("2", 2), S("ef")},
        {"% text 0 keeps last 1", 7, S("abcdef"), OS("0", 0), S("f")},
        {"% text literal keeps last 1", 7, S("abcdef"), OS("x"), S("f"), TXT},
        {"% text count above length", 7, S("abcdef"), OS("10", 10), S("abcdef")},
        {"% empty text stays", 7, S(""), OS("x"), S(""), TXT},
    });
}

// OR puts the marker <~Or?> in place of the operand and AND puts its operand in place of the
// marker, so the two together replace text: "World" becomes the marker, then "There". XOR marks
// the first match only. The search has to continue behind what was inserted; otherwise the "O" or
// "~" inside the marker would match again without end.
TEST_F(CompareFunctions, LogicOnNumbersAndMarkers) {
    // With the leading "ab" the result would be 257 characters, so only 253 of these may arrive.
    const std::string s255(255, 'z');
    vCheck({
        {"AND SINT32", 8, I(0xF0), OI(0x3C), I(0x30)},
        {"OR SINT32", 9, I(0xF0), OI(0x3C), I(0xFC)},
        {"XOR SINT32", 10, I(0xF0), OI(0x3C), I(0xCC)},
        {"AND LONG64", 8, L(-1), OL(int64_t(1) << 40), L(int64_t(1) << 40)},
        {"AND REAL32 refused", 8, R(1.0f), OR_(1.0f), R(1.0f), LIT, PT_SINT32, "POD_ERR: ANDing Floats?"},
        {"OR REAL64 refused", 9, D(1.0), OD(1.0), D(1.0), LIT, PT_SINT32, "POD_ERR: ORing REAL64s?"},
        {"XOR REAL32 refused", 10, R(1.0f), OR_(1.0f), R(1.0f), LIT, PT_SINT32, "POD_ERR: XORing Floats?"},
        {"OR marks World", 9, S("Hello World"), OS("World"), S("Hello <~Or?>"), TXT, PT_SINT32,
         "ORing Strings=>[Hello <~Or?>]"},
        {"AND puts There", 8, S("Hello <~Or?>"), OS("There"), S("Hello There"), TXT, PT_SINT32,
         "ANDing Strings=>[Hello There]"},
        {"OR every occurrence", 9, S("a-b-c"), OS("-"), S("a<~Or?>b<~Or?>c"), TXT, PT_SINT32,
         "i=1 j=2 stk0=a-b-c, .abMsg=a<~Or?>"},
        {"XOR first occurrence only", 10, S("hello"), OS("l"), S("he<~Or?>lo"), TXT},
        {"XOR empty operand in front", 10, S("abc"), OS(""), S("<~Or?>abc"), TXT},
        {"OR empty operand changes nothing", 9, S("abc"), OS(""), S("abc"), TXT},
        // Operands inside the marker, and a replacement holding it, end.
        {"OR O ends", 9, S("OO"), OS("O"), S("<~Or?><~Or?>"), TXT},
        {"OR ~ ends", 9, S("a~b"), OS("~"), S("a<~Or?>b"), TXT},
        {"AND with the marker ends", 8, S("x<~Or?>y"), OS("<~Or?><~Or?>"), S("x<~Or?><~Or?>y"), TXT},
        // Results stay within a slot.
        {"OR result cut to 255", 9, S(std::string(200, 'a')), OS("a"), S(sMarks255()), TXT},
        {"AND result cut to 255", 8, S("ab<~Or?>"), OS(s255), S("ab" + s255.substr(0, 253)), TXT},
    });
}

// The target type in CastAs chooses the kind of inversion. Integers are inverted bit by bit, 5
// giving -6 or the text 0xFFFFFFFA, but for BOOLEAN logically, 5 giving 0 and 0 giving -1. 2^33
// has a zero low word and still has to count as true, so the test covers all 64 bits. Reals give
// the reciprocal, and text is reversed only for a text target.
TEST_F(CompareFunctions, InvertByCastAs) {
    vCheck({
        {"SINT32 5 to SINT32", 14, I(5), OI(0), I(-6), LIT, PT_SINT32},
        {"SINT32 5 to BOOLEAN", 14, I(5), OI(0), I(0), LIT, PT_BOOLEAN},
        {"SINT32 0 to BOOLEAN", 14, I(0), OI(0), I(-1), LIT, PT_BOOLEAN},
        {"SINT32 5 to STRING-256", 14, I(5), OI(0), S("0xFFFFFFFA"), LIT, PT_STRING256},
        {"SINT32 5 to STRING-32", 14, I(5), OI(0), S("0xFFFFFFFA"), LIT, PT_STRING32},
        {"SINT32 5 to REAL32", 14, I(5), OI(0), R(-6.0f), LIT, PT_REAL32},
        {"SINT32 5 to REAL-64", 14, I(5), OI(0), D(-6.0), LIT, PT_REAL64},
        {"SINT32 5 to LONG-64", 14, I(5), OI(0), L(-6), LIT, PT_LONG64},
        {"SINT32 5 to UINT16", 14, I(5), OI(0), I(-6), LIT, PT_UINT16},
        {"LONG64 5 to LONG-64", 14, L(5), OL(0), L(-6), LIT, PT_LONG64},
        {"LONG64 to STRING-256", 14, L(5), OL(0), S("0xFFFFFFFFFFFFFFFA"), LIT, PT_STRING256},
        {"LONG64 low word to SINT16", 14, L((int64_t(1) << 32) + 5), OL(0), I(-6), LIT, PT_SINT16},
        {"LONG64 to BOOLEAN", 14, L(int64_t(1) << 33), OL(0), I(0), LIT, PT_BOOLEAN},
        {"LONG64 to REAL-64", 14, L(5), OL(0), D(-6.0), LIT, PT_REAL64},
        {"REAL32 4 reciprocal", 14, R(4.0f), OR_(0), R(0.25f)},
        {"REAL64 zero", 14, D(0.0), OD(0), D(0.0), LIT, PT_SINT32, "POD_ERR(7): Can't invert Zero"},
        {"text reversed", 14, S("abc"), OS(""), S("cba"), TXT, PT_STRING256},
        {"text to a number register", 14, S("abc"), OS(""), S("abc"), TXT, PT_SINT32,
         "POD_INVERT(7) Can't invert 12 as Short String"},
        {"other type", 14, Other(PT_UINT8), OI(0), Other(PT_UINT8), LIT, PT_SINT32, "POD_ERR(7): LastType = 3? "},
    });
}

}  // namespace
