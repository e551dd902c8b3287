/*
 * Checks how report fields turn typed-read answers into printed values. Most tests are tables of
 * cases run through a loop, with the case label or operator in the failure message. The answers
 * are built as byte lists, packed by format, count and swap flags, then evaluated with the field's
 * math and printed. The math is also tested on its own for integers, floats and text, with a map
 * of fake points serving the operands that name an address. Format names and the byte swap
 * routines are covered first, as the packing cases use those codes and swaps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "diag_capture.hpp"
#include "field_format.hpp"
#include "report_items.hpp"
#include "saltrune/word_swap.hpp"

using namespace saltrune;
using namespace saltrune::automation;
using namespace saltrune::dbm;
using report_test::Items;
using report_test::xField;

namespace {

// Copies the uLen bytes in use, so that a comparison covers the length as well as the content.
std::vector<uint8_t> vBytes(const PackedValue& v) { return std::vector<uint8_t>(v.ab.begin(), v.ab.begin() + v.uLen); }

}  // namespace

TEST(FormatCodes, NamesAndKindsOfAllCodes) {
    // Every code has a name; the unnamed ones show their number.
    const std::map<uint16_t, std::string> named = {
        {0, "? 00 ?"},    {1, "BOOL_t/f"},  {5, "REAL32"},   {8, "UINT64"},    {10, "REAL64"},  {12, "EpochSec"},
        {19, "OmiS-UTC"}, {32, "TEXT-8"},   {38, "TEXT-128"}, {39, "ALLCHARS"}, {43, "UINT-16"}, {44, "SINT-16"},
        {45, "LabelOnly"}, {49, "NestEnd"}, {53, "IF THEN"},  {54, "END IF"},   {64, "IP-ADDR"}, {68, "IPv6SLSH"},
        {20, "?? 20 ??"}, {31, "?? 31 ??"}, {40, "?? 40 ??"}, {55, "?? 55 ??"}, {66, "?? 66 ??"}, {72, "?? 72 ??"},
    };
    for (const auto& [w, s] : named) EXPECT_EQ(sFormatName(w), s) << w;
    // Goes over the whole code range, so a code added inside it must keep both rules: structure
    // codes are exactly 45 to 54, and text formats exactly 6, 32, 33 and 39.
    for (uint16_t w = 0; w < FORMAT_CODES; ++w) {
        EXPECT_FALSE(sFormatName(w).empty()) << w;
        EXPECT_EQ(eFormatKind(w) == FormatKind::Structure, w >= 45 && w <= 54) << w;
        EXPECT_EQ(bIsTextFormat(w), w == 6 || w == 32 || w == 33 || w == 39) << w;
    }
    // The first number past the range gives an empty name, unlike the unnamed codes inside it,
    // which show their number.
    EXPECT_EQ(sFormatName(FORMAT_CODES), "");
}

// The routines work on groups of 2, 4 and 8 bytes. With 9 bytes swab turns four pairs and leaves
// the ninth byte; with 3 bytes swaw has no whole group and changes nothing.
TEST(WordSwap, WholeGroupsOnlyTailKept) {
    struct Case {
        uint8_t* (*fn)(uint8_t*, size_t);
        size_t n;
        std::vector<uint8_t> want;
    } cases[] = {
        {saltrune::swab, 9, {2, 1, 4, 3, 6, 5, 8, 7, 9, 10}},
        {saltrune::swaw, 10, {3, 4, 1, 2, 7, 8, 5, 6, 9, 10}},
        {saltrune::swaw, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {saltrune::swadw, 10, {5, 6, 7, 8, 1, 2, 3, 4, 9, 10}},
        {saltrune::swadw, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        // The buffer is rebuilt for each case because the swap is done in place. It holds ten
        // bytes even when n is smaller, so a write behind n would show up.
        std::vector<uint8_t> b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // The functions return the pointer they were given.
        EXPECT_EQ(c.fn(b.data(), c.n), b.data());
        EXPECT_EQ(b, c.want) << c.n;
    }
}

// Compares the packed bytes in memory order, low byte first. The label names the case in a failure
// message, so it should stay unique; one label is also used to pick out a special check below.
TEST(FieldPacking, GoldenBytesPerPointTypeFormatAndSwap) {
    struct Case {
        const char* what;
        ReportField f;
        Items items;
        std::vector<uint8_t> want;
    };
    std::vector<Case> cases;
    auto add = [&](const char* w, ReportField f, Items i, std::vector<uint8_t> b) { cases.push_back({w, f, i, b}); };
    add("uint8", xField(FMT_UINT, 1), Items().scalar(PT_UINT8, 200), {0xC8});
    add("bool x3", xField(FMT_BOOL, 3), Items().scalar(PT_BOOLEAN, 1).scalar(PT_BOOLEAN, 0).scalar(PT_BOOLEAN, 1), {1, 0, 1});
    add("sint16 -1", xField(FMT_UINT, 1), Items().scalar(PT_SINT16, 0xFFFFFFFF), {0xFF, 0xFF});
    // With exactly two UINT32 points the low 16 bits of each are taken, 0x1234 and 0x5678, and
    // together they form one 32-bit value. Three points, in the next case, keep four bytes apiece.
    add("two uint32 halves", xField(FMT_UINT, 2), Items().scalar(PT_UINT32, 0x1234).scalar(PT_UINT32, 0x5678),
        {0x34, 0x12, 0x78, 0x56});
    add("three uint32", xField(FMT_UINT, 3),
        Items().scalar(PT_UINT32, 1).scalar(PT_UINT32, 2).scalar(PT_UINT32, 3),
        {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
    add("uint32 plain", xField(FMT_UINT, 1), Items().scalar(PT_UINT32, 0x11223344), {0x44, 0x33, 0x22, 0x11});
    // The value lies in memory as 44 33 22 11. Swapping bytes within each pair gives 33 44 11 22,
    // swapping the pairs gives 22 11 44 33, and both together reverse the four bytes.
    add("uint32 bytes", xField(FMT_UINT, 1, SWAP_BYTES), Items().scalar(PT_UINT32, 0x11223344), {0x33, 0x44, 0x11, 0x22});
    add("uint32 words", xField(FMT_UINT, 1, SWAP_WORDS), Items().scalar(PT_UINT32, 0x11223344), {0x22, 0x11, 0x44, 0x33});
    add("uint32 both", xField(FMT_UINT, 1, SWAP_BYTES | SWAP_WORDS), Items().scalar(PT_UINT32, 0x11223344),
        {0x11, 0x22, 0x33, 0x44});
    // The bytes are stored as 1 to 8 and the two halves of four change places. The item is built
    // from raw bits, since its value as a number plays no part.
    add("real64 dwords", xField(FMT_REAL64, 1, SWAP_DWORDS), Items().wide(PT_REAL64, 0x0807060504030201ull),
        {5, 6, 7, 8, 1, 2, 3, 4});
    add("two long64", xField(FMT_SINT64, 2), Items().wide(PT_LONG64, 1).wide(PT_LONG64, 2),
        {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0});
    // The 16-bit formats take the low half of wider points: 0x12345678 gives 78 56, and the upper
    // 0x1234 is lost.
    add("uint-16 of uint32", xField(FMT_UINT16, 2), Items().scalar(PT_UINT32, 0x12345678).scalar(PT_UINT32, 0x9ABC),
        {0x78, 0x56, 0xBC, 0x9A});
    // The item is a PT_ULONG64 point; its low 16 bits, 0x7788, are packed low byte first.
    add("sint-16 of real64", xField(FMT_SINT16, 1), Items().wide(PT_ULONG64, 0x1122334455667788ull), {0x88, 0x77});
    // A 16-bit point holds two characters, the first in its low byte: 0x4241 is A (0x41), then B
    // (0x42).
    add("text AB", xField(FMT_TEXT, 1), Items().scalar(PT_UINT16, 0x4241), {'A', 'B'});
    add("text AB swapped", xField(FMT_TEXT, 2, SWAP_BYTES), Items().scalar(PT_UINT16, 0x4241).scalar(PT_UINT16, 0x4443),
        {'B', 'A', 'D', 'C'});
    // A zero point adds no bytes to a text, so the characters behind it close up to ABCD instead
    // of being hidden behind a NUL.
    add("text zero point", xField(FMT_TEXT, 3),
        Items().scalar(PT_UINT16, 0x4241).scalar(PT_UINT16, 0).scalar(PT_UINT16, 0x4443), {'A', 'B', 'C', 'D'});
    add("text words", xField(FMT_ALLCHARS, 1, SWAP_WORDS), Items().scalar(PT_UINT32, 0x44434241), {'C', 'D', 'A', 'B'});
    // This format pads to its fixed eight bytes, so the zeros count towards the length, unlike in
    // the plain text cases.
    add("text-8", xField(FMT_TEXT8, 1), Items().scalar(PT_UINT16, 0x4241), {'A', 'B', 0, 0, 0, 0, 0, 0});
    // The empty list is not compared; the loop below handles this case by its label.
    add("string32 x2", xField(FMT_TEXT, 2), Items().text(PT_STRING32, "Hi").text(PT_STRING32, "There"), {});
    add("string256", xField(FMT_TEXT, 1), Items().text(PT_STRING256, "Hello"), {'H', 'e', 'l', 'l', 'o'});
    add("null point", xField(FMT_UINT, 1), Items().scalar(PT_NULL, 5), {});
    // An item without value bytes (a UTF-STRING point) packs nothing.
    add("utf-string text", xField(FMT_TEXT, 2), Items().scalar(PT_UTF_STRING, 0).scalar(PT_UTF_STRING, 0), {});
    add("utf-string then text", xField(FMT_TEXT, 2), Items().scalar(PT_UTF_STRING, 0).scalar(PT_UINT16, 0x4241), {'A', 'B'});
    add("utf-string number", xField(FMT_UINT, 1), Items().scalar(PT_UTF_STRING, 0), {});
    add("events", xField(FMT_UINT, 1), Items().scalar(PT_EVENTS, 5), {});
    // The count limits how many items are taken even when the answer holds more.
    add("count caps items", xField(FMT_UINT, 1), Items().scalar(PT_UINT8, 7).scalar(PT_UINT8, 8), {7});
    // The count is stored as 0xFFFF, so it has to be read as signed for this case to pack nothing.
    add("negative count", xField(FMT_UINT, -1), Items().scalar(PT_UINT8, 7), {});
    for (Case& c : cases) {
        if (std::string(c.what) == "string32 x2") {
            // Texts back to back, the length 32 a point.
            const PackedValue v = xPackField(c.f, c.items.end().b);
            // Two points of 32 bytes give 64, although the seven characters lie joined at the
            // front.
            EXPECT_EQ(v.uLen, 64u);
            EXPECT_STREQ(reinterpret_cast<const char*>(v.ab.data()), "HiThere");
            continue;
        }
        const PackedValue v = xPackField(c.f, c.items.end().b);
        EXPECT_EQ(vBytes(v), c.want) << c.what;
        // The buffer behind the used length must be zero, so nothing is left over there and a
        // packed text has an end. FMT_TEXT8 is exempt from this check.
        EXPECT_TRUE(std::all_of(v.ab.begin() + v.uLen, v.ab.end(), [](uint8_t b) { return b == 0; }) ||
                    c.f.wFormat == FMT_TEXT8)
            << c.what;
    }
}

// Feeds answers that are too short or too long for their field, then fields that were not read at
// all.
TEST(FieldPacking, TruncatedAnswersAndOversizedCountsStayInBounds) {
    Items i;
    i.scalar(PT_UINT32, 0x11223344).scalar(PT_UINT32, 0x55667788);
    // Taken without a closing zero word, so the data simply stops. The two items make 16 bytes,
    // and the cut below leaves 14, with half of the second value.
    std::vector<uint8_t> b = i.b;
    // Cut inside the second value: only the first item is taken.
    b.resize(b.size() - 2);
    PackedValue v = xPackField(xField(FMT_UINT, 2), b);
    EXPECT_EQ(v.uLen, 4u);
    // STRING-32 beyond the value buffer: cut, flagged.
    Items many;
    // 200 texts of 32 bytes make 6400 bytes.
    for (int k = 0; k < 200; ++k) many.text(PT_STRING32, "abcdefghijklmnopqrstuvwxyz012345");
    v = xPackField(xField(FMT_TEXT, 200), many.end().b);
    EXPECT_TRUE(v.bOverflow);
    EXPECT_LE(v.uLen, FIELD_VALUE_MAX);
    // A field that is not read counts as one SINT16 zero; a count of 0 packs nothing.
    v = xUnreadField(xField(FMT_UINT, 1));
    EXPECT_EQ(v.uLen, 2u);
    EXPECT_EQ(v.uPointType, PT_SINT16);
    v = xUnreadField(xField(FMT_UINT, 0));
    EXPECT_EQ(v.uLen, 0u);
    // Evaluation takes the value by reference and may rewrite it, so it works on a copy.
    PackedValue z = v;
    // Even a field with no bytes prints as a number here, not as an empty text.
    EXPECT_EQ(sValueText(xEvaluateField(xField(FMT_UINT, 0), z)), "0");
}

TEST(ReportMath, IntegerOperations) {
    struct Case {
        const char* op;
        int32_t v;
        int32_t want;
    } cases[] = {
        {"/10", 100, 10},  {"/0", 5, 0},     {"/-3", 7, -2},  {"I0", 4, 0},   {"I0", 0, 0},       {"I8", 4, 2},
        {"i9", 0, 0},      {"v5", 3, 5},     {"v5", 7, 7},    {"^10", 20, 10}, {"^10", 9, 9},     {" +5", 1, 6},
        {"*3", -2, -6},    {"-4", 10, 6},    {"+-4", 10, 6},  {"x9", 7, 7},   {"", 7, 7},         {"F*2", 7, 7},
        {"/-1", INT32_MIN, INT32_MIN},       {"*2", INT32_MAX, -2},
    };
    // Division truncates, so 7 / -3 is -2. Dividing by zero gives 0, an unknown operator or an F
    // prefix leaves the value, and overflow wraps: INT32_MAX * 2 gives -2, and INT32_MIN / -1
    // stays INT32_MIN.
    for (const Case& c : cases) EXPECT_EQ(lXmlMath(c.v, c.op), c.want) << c.op << " on " << c.v;
}

// Here the F prefix is optional and changes nothing in the result. I0 gives the reciprocal, 1 / 4
// = 0.25, where the integer form truncates it to 0; a zero value under I2 and a zero divisor both
// give 0.
TEST(ReportMath, FloatOperations) {
    struct Case {
        const char* op;
        float v;
        float want;
    } cases[] = {
        {"F*0.1", 100, 10}, {"*0.5", 3, 1.5f}, {"Fv5", 3, 5},  {"v5", 3, 5},   {"F^2.5", 3, 2.5f}, {"/0", 2.5f, 0},
        {"I0", 4, 0.25f},   {"FI2", 4, 0.5f},  {"I2", 0, 0},   {"F/4", 10, 2.5f}, {" -1.5", 2, 0.5f}, {"", 7, 7},
        {"F", 7, 7},        {"?1", 7, 7},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(fXmlMath(c.v, c.op), c.want) << c.op << " on " << c.v;
}

namespace {

// Serves points from a map and notes the addresses asked for, including those it does not know. A
// miss returns false and leaves the type and raw value untouched.
class FakePoints : public PointOperand {
public:
    std::map<int32_t, std::pair<uint32_t, uint32_t>> points;
    std::vector<int32_t> asked;
    bool bReadPoint(int32_t lAddress, uint32_t& uType, uint32_t& uRaw) override {
        asked.push_back(lAddress);
        auto it = points.find(lAddress);
        if (it == points.end()) return false;
        uType = it->second.first;
        uRaw = it->second.second;
        return true;
    }
};

// Gives the bit pattern of the float, which is how a raw point value carries it; a cast would
// convert the number instead.
uint32_t uBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace

// The same operand text goes through integer and float math, starting from 10. The raw words are
// chosen so that a wrong width or sign would change the result.
TEST(ReportMath, PointOperandsByType) {
    FakePoints p;
    // The upper half is filled on purpose: masked to 16 bits the operand is 3 and the product 30.
    p.points[40020] = {PT_UINT16, 0xFFFF0003};
    // The low 16 bits are read as signed, so 0xFFFE is -2 and the product -20.
    p.points[40021] = {PT_SINT16, 0x0000FFFE};
    p.points[40022] = {PT_REAL32, uBits(2.9f)};
    p.points[40023] = {PT_SINT32, 0xFFFFFFFD};
    // Shows where the two kinds of math part: 10 / 4 is 2 as integers and 2.5 as floats.
    p.points[40024] = {PT_UINT32, 4};
    struct Case {
        const char* op;
        int32_t lWant;
        float fWant;
    } cases[] = {
        {"*@40020", 30, 30},  // UINT16 masked to 16 bits
        {"*@40021", -20, -20},
        {"*@40022", 20, 29},  // integer math truncates the REAL32
        {"+@40023", 7, 7},
        {"/@40024", 2, 2.5f},
        {"+@40099", 10, 10},  // unreadable: 0
        {"*@40099", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lXmlMath(10, c.op, &p), c.lWant) << c.op;
        EXPECT_FLOAT_EQ(fXmlMath(10, c.op, &p), c.fWant) << c.op;
    }
    // The operand without its @ sign is the address passed to the source, and the first case asks
    // for 40020.
    EXPECT_EQ(p.asked.front(), 40020);
    // Each read is logged with its address, type and raw value.
    vOpenCapturedDiagAll("ReportProc");
    const std::vector<std::string> log = captureStderrLines([&] {
        lXmlMath(1, "*@40021", &p);
        fXmlMath(1, "F*@40022", &p);
    });
    auto has = [&](const std::string& s) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
    };
    // The log shows the raw word in hexadecimal, before the sign is applied, so the operand -2
    // appears as fffe.
    EXPECT_TRUE(has("lMath from 40021 has Typ=4 HexVal=fffe"));
    EXPECT_TRUE(has("fMath from 40022 has Typ=10 HexVal="));
    // No source at all: the operand is 0.
    EXPECT_EQ(lXmlMath(10, "+@40020"), 10);
}

// On text, + appends, - cuts from the first place where its operand occurs, and ^ limits the
// length. Blanks behind the operator are skipped, so "- .5" turns 12.50 into 12; an operand that
// does not occur, or a limit of 0 or less, leaves the text.
TEST(ReportMath, TextOperations) {
    struct Case {
        const char* text;
        const char* op;
        const char* want;
    } cases[] = {
        {"12", "+kg", "12kg"},     {"12", "+ kg", "12kg"},  {"12.50", "-.", "12"},  {"12.50", "- .5", "12"},
        {"abc", "-x", "abc"},      {"abc", "-", "abc"},     {"abcdef", "^3", "abc"}, {"abcdef", "^0", "abcdef"},
        {"abcdef", "^-2", "abcdef"}, {"abc", "?x", "abc"},  {"abc", "", "abc"},
    };
    for (const Case& c : cases) {
        // The math edits the text in place and may lengthen it, so the literal is copied into a
        // larger buffer.
        char b[64];
        std::strcpy(b, c.text);
        // The return value is the length after the operation.
        EXPECT_EQ(wXmlMath(b, sizeof b, c.op), std::strlen(c.want)) << c.op;
        EXPECT_STREQ(b, c.want) << c.op;
    }
    // Appending never runs past the buffer.
    char small[8] = "abc";
    // Eight bytes hold seven characters and the end, so four of the appended letters fit behind
    // abc.
    EXPECT_EQ(wXmlMath(small, sizeof small, "+defghijkl"), 7);
    EXPECT_STREQ(small, "abcdefg");
}

// Runs a field from the answer to the printed text. In "three math" the steps apply in order: 100
// / 10 is 10, + 3 is 13, and the limit ^5 leaves 5. In "uint halves" the two words form
// 0x56781234, printed as 1450709556.
TEST(FieldValues, PrintedFormsAfterMath) {
    struct Case {
        const char* what;
        ReportField f;
        Items items;
        const char* want;
    };
    std::vector<Case> cases = {
        {"uint over uint8", xField(FMT_UINT, 1), Items().scalar(PT_UINT8, 200), "200"},
        {"uint over sint16", xField(FMT_UINT, 1), Items().scalar(PT_SINT16, 0xFFFF), "65535"},
        {"sint over sint16", xField(FMT_SINT, 1), Items().scalar(PT_SINT16, 0xFFFF), "-1"},
        {"sint over sint8", xField(FMT_SINT, 1), Items().scalar(PT_SINT8, 0xFD), "-3"},
        {"uint halves", xField(FMT_UINT, 2), Items().scalar(PT_UINT32, 0x1234).scalar(PT_UINT32, 0x5678), "1450709556"},
        {"hex", xField(FMT_HEXINT, 1), Items().scalar(PT_UINT16, 0x1F), "0x1f"},
        {"uint-16 low half", xField(FMT_UINT16, 1), Items().scalar(PT_UINT32, 0x12345678), "22136"},
        {"sint-16 low half", xField(FMT_SINT16, 1), Items().scalar(PT_SINT32, 0xFFFFFFFE), "-2"},
        {"three math", xField(FMT_SINT, 1, 0, "/10", "+3", "^5"), Items().scalar(PT_SINT16, 100), "5"},
        {"math wraps in 16 bits", xField(FMT_UINT, 1, 0, "+1"), Items().scalar(PT_UINT16, 0xFFFF), "0"},
        {"float math on uint16", xField(FMT_UINT, 1, 0, "F*0.1"), Items().scalar(PT_UINT16, 1005), "100"},
        {"float math on real32 point", xField(FMT_UINT, 1, 0, "*2"), Items().real32(6.4f), "12"},
        {"1-byte ignores F", xField(FMT_UINT, 1, 0, "F*2"), Items().scalar(PT_UINT8, 200), "200"},
        {"real32", xField(FMT_REAL32, 1, 0, "*2"), Items().real32(2.5f), "5.000000"},
        {"real32 with F", xField(FMT_REAL32, 1, 0, "F*2"), Items().real32(2.5f), "5.000000"},
        {"uint64 unsigned", xField(FMT_UINT64, 1), Items().wide(PT_ULONG64, ~0ull), "18446744073709551615"},
        {"sint64", xField(FMT_SINT64, 1), Items().wide(PT_LONG64, ~0ull), "-1"},
        {"uint over ulong64", xField(FMT_UINT, 1), Items().wide(PT_ULONG64, ~0ull), "18446744073709551615"},
        {"sint over long64", xField(FMT_SINT, 1), Items().wide(PT_LONG64, ~0ull), "-1"},
        {"real64", xField(FMT_REAL64, 1), Items().real64(1.5), "1.50000000"},
        {"hex64", xField(FMT_HEXINT64, 1), Items().wide(PT_ULONG64, 0xABCDull), "0xabcd"},
        {"bool", xField(FMT_BOOL, 1), Items().scalar(PT_UINT16, 0), "false"},
        {"char", xField(FMT_CHAR8, 1), Items().scalar(PT_UINT8, 'Q'), "Q"},
        {"text trimmed", xField(FMT_TEXT, 1), Items().text(PT_STRING32, "ab  cd  "), "ab"},
        {"allchars kept", xField(FMT_ALLCHARS, 1), Items().text(PT_STRING32, "ab  cd  "), "ab  cd  "},
        {"epoch no value", xField(12, 1), Items().scalar(PT_UINT32, 5), ""},
        {"unnamed no value", xField(70, 1), Items().scalar(PT_UINT32, 5), ""},
    };
    // Integer formats truncate float results: 1005 * 0.1 is 100.5 and prints 100, and 6.4 * 2
    // prints 12. Math on a 16-bit point stays in 16 bits, so 65535 + 1 prints 0. A format with no
    // value of its own prints an empty text.
    for (Case& c : cases) {
        PackedValue v = xPackField(c.f, c.items.end().b);
        EXPECT_EQ(sValueText(xEvaluateField(c.f, v)), c.want) << c.what;
    }
}

TEST(FieldValues, FloatResultsReplaceTheBufferAndJsonHasNoNaN) {
    ReportField f = xField(FMT_UINT, 1, 0, "F*0.5");
    PackedValue v = xPackField(f, Items().scalar(PT_UINT16, 9).end().b);
    // Called for its effect on v: float math writes its result back, so the 16-bit 9 becomes the
    // REAL32 4.5 and the point type changes with it.
    xEvaluateField(f, v);
    float r;
    std::memcpy(&r, v.ab.data(), 4);
    EXPECT_FLOAT_EQ(r, 4.5f);
    EXPECT_EQ(v.uPointType, PT_REAL32);
    // Integer math leaves the packed value.
    f = xField(FMT_UINT, 1, 0, "*3");
    v = xPackField(f, Items().scalar(PT_UINT16, 9).end().b);
    EXPECT_EQ(sValueText(xEvaluateField(f, v)), "27");
    // The result 27 lives in the returned value alone; the buffer still holds the 9 that was
    // packed.
    EXPECT_EQ(v.ab[0], 9);

    struct Case {
        ReportField f;
        Items items;
    } cases[] = {
        {xField(FMT_REAL32, 1), Items().real32(std::nanf(""))},
        {xField(FMT_REAL32, 1, 0, "/0"), Items().real32(INFINITY)},
        {xField(FMT_REAL64, 1), Items().real64(-INFINITY)},
        {xField(FMT_REAL64, 1), Items().real64(std::nan(""))},
    };
    for (Case& c : cases) {
        PackedValue p = xPackField(c.f, c.items.end().b);
        const FieldValue fv = xEvaluateField(c.f, p);
        // The infinity under /0 ends up finite, because a zero divisor gives 0, so that case takes
        // the other branch.
        if (!std::isfinite(fv.dValue)) {
            // The second argument asks for JSON output, which has no form for NaN or infinity;
            // without it the text must be something other than null.
            EXPECT_EQ(sValueText(fv, true), "null");
            EXPECT_NE(sValueText(fv, false), "null");
        } else {
            EXPECT_EQ(sValueText(fv, true), "0.000000");  // the zero divisor gives 0
        }
    }
}
