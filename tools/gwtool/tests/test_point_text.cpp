/*
 * These tests fix the exact text printed for a point, byte for byte, since spacing, quoting and
 * hex width differ between the forms. A slot is a descriptor followed by value bytes; SlotReader
 * turns a run of slots into PointItems, and the line functions print one item as CSV or JSON in a
 * walk form or a list form. The tests build items and slots from the helpers' little-endian bytes
 * and capture the output through a memory stream. JSON escaping, the zero test and the per-type
 * limits and names are checked on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "capture.hpp"
#include "point_text.hpp"

namespace gwtool {
namespace {

using test::sPrinted;
using test::vQuad;
using test::vText;
using test::vWord;

// memcpy reads the bit pattern without breaking the aliasing rules; a cast to uint32_t would
// convert the value instead, 1.5 to 1 rather than 0x3FC00000.
uint32_t uBits(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}
uint64_t uBits(double d) {
    uint64_t w;
    std::memcpy(&w, &d, 8);
    return w;
}

// One point and the line expected from each of the four functions. An empty sTag stands for a
// point without a name: the JSON key then becomes "r" and the address, and the CSV tag column
// stays empty.
struct LineCase {
    uint32_t uType;
    uint32_t uAddr;
    std::vector<uint8_t> value;
    const char* sTag;
    const char* sWalkCsv;
    const char* sWalkJson;
    const char* sListCsv;
    const char* sListJson;
};

// The two forms treat the same word differently. The walk narrows it to the type's width and
// quotes the value in JSON, while the list leaves JSON numbers bare and shows small types less
// narrowed: a UINT8 word of 0x1FF is 255 in the walk and 511 in the list, and a SINT8 word of 0xFF
// is -1 and 255.
TEST(PointLines, EveryTypeInTheWalkAndListForms) {
    // The hex column of a text is its first four bytes read as a little-endian word: "hi" is 0x68
    // 0x69 0x00 0x00, hence 0x6968. Types 6 and 14 have a name in the list form but print as
    // unknown in the walk form.
    const LineCase cases[] = {
        {1, 10, vWord(5), "Pump", "10,BOOLEAN, 1, 0x05,Pump\n", "\t\"Pump\": \"1\",\n", "10, BOOLEAN, 5, Pump\n",
         "\t\"Pump\": 5,\n"},
        {2, 11, vWord(0xFF), "", "11,SINT8, -1, 0xff,\n", "\t\"r11\": \"-1\",\n", "11, SINT8, 255, \n",
         "\t\"r11\": 255,\n"},
        {3, 12, vWord(0x1FF), "", "12,UINT8, 255, 0xff,\n", "\t\"r12\": \"255\",\n", "12, UINT8, 511, \n",
         "\t\"r12\": 511,\n"},
        {4, 13, vWord(0xFFFE), "", "13,SINT16, -2, 0xfffe,\n", "\t\"r13\": \"-2\",\n", "13, SINT16, 65534, \n",
         "\t\"r13\": 65534,\n"},
        {5, 40001, vWord(0x104D2), "FlowRate", "40001,UINT16, 1234, 0x04d2,FlowRate\n",
         "\t\"FlowRate\": \"1234\",\n", "40001, UINT16, 1234, FlowRate\n", "\t\"FlowRate\": 1234,\n"},
        {6, 14, vWord(7), "", "14, ?  6? , 0x7\n", "\t\"r14\": \"?  6?\",\n", "14, SINT24, 7, \n",
         "\t\"r14\": 7,\n"},
        {8, 15, vWord(0xFFFFFFFF), "", "15,SINT32, -1, 0xffffffff,\n", "\t\"r15\": \"-1\",\n", "15, SINT32, -1, \n",
         "\t\"r15\": -1,\n"},
        // Unsigned everywhere.
        {9, 16, vWord(0xFFFFFFFF), "", "16,UINT32, 4294967295, 0xffffffff,\n", "\t\"r16\": \"4294967295\",\n",
         "16, UINT32, 4294967295, \n", "\t\"r16\": 4294967295,\n"},
        {10, 17, vWord(uBits(1.5f)), "", "17,REAL32, 1.5, 0x3fc00000,\n", "\t\"r17\": \"1.5\",\n",
         "17, REAL32, 1.5, \n", "\t\"r17\": 1.5,\n"},
        {11, 18, vText("hi", 32), "", "18,TEXT32, \"hi\", 0x6968,\n", "\t\"r18\": \"hi\",\n",
         "18, TEXT32, \"hi\", \n", "\t\"r18\": \"hi\",\n"},
        // A text whose first four bytes are zero is shown bare.
        {12, 19, vText("", 256), "", "19,TEXT256, , 0x0,\n", "\t\"r19\": \"\",\n", "19, TEXT256, \"\", \n",
         "\t\"r19\": \"\",\n"},
        {14, 20, vWord(0x10), "Ev", "20, ? 14? , 0x10\n", "\t\"Ev\": \"? 14?\",\n", "20, EVENTS, \"0x10\", Ev\n",
         "\t\"Ev\": \"0x10\",\n"},
        // A double printed from a double.
        {15, 21, vQuad(uBits(1e300)), "", "21,REAL64, 1E+300, 0x7E37E43C8800759C,\n", "\t\"r21\": \"1E+300\",\n",
         "21, REAL64, 1E+300, \n", "\t\"r21\": 1E+300,\n"},
        {16, 22, vQuad(~0ull), "", "22,LONG64, -1, 0xFFFFFFFFFFFFFFFF,\n", "\t\"r22\": \"-1\",\n",
         "22, LONG64, -1, \n", "\t\"r22\": -1,\n"},
        {17, 23, vQuad(~0ull), "", "23,LONG64, 18446744073709551615, 0xFFFFFFFFFFFFFFFF,\n",
         "\t\"r23\": \"18446744073709551615\",\n", "23, LONG64, 18446744073709551615, \n",
         "\t\"r23\": 18446744073709551615,\n"},
        // A type past the known ones: its own lines, JSON keyed by address.
        {20, 24, vWord(9), "Tag", "24, ? 20? , 0x9\n", "\t\"Tag\": \"? 20?\",\n", "24, ???, \"??0x9??\",Tag\n",
         "\t\"r24\": \"??0x9??\",\n"},
    };
    for (const LineCase& c : cases) {
        const PointItem p{c.uType, c.uAddr, c.value};
        // Puts the row's walk line into a failure message; the four checks below are shared by
        // every row and would not tell which one failed.
        SCOPED_TRACE(c.sWalkCsv);
        EXPECT_EQ(sPrinted([&](std::FILE* o) { vWalkCsv(o, p, c.sTag); }), c.sWalkCsv);
        EXPECT_EQ(sPrinted([&](std::FILE* o) { vWalkJson(o, p, c.sTag); }), c.sWalkJson);
        EXPECT_EQ(sPrinted([&](std::FILE* o) { vListCsv(o, p, c.sTag); }), c.sListCsv);
        EXPECT_EQ(sPrinted([&](std::FILE* o) { vListJson(o, p, c.sTag); }), c.sListJson);
    }
}

// The null point carries a value of 3 and a tag, so it is the type 0 alone that suppresses its
// lines.
TEST(PointLines, NullPointsListNothingAndEventsHaveTheirOwnWalkLine) {
    const auto three = vWord(3);
    const PointItem null{0, 5, three};
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vListCsv(o, null, "x"); }), "");
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vListJson(o, null, "x"); }), "");
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vEventCsv(o, 501, 0xAB, "Alarms"); }), "501,EVENT, 0xab, 0xab,Alarms\n");
    // The address comes last here but first in vEventCsv; it is used only because the tag is
    // empty.
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vEventJson(o, 0xAB, "", 500); }), "\t\"r500\": \"0xab\",\n");
}

// JSON has no literal for NaN or infinity, so a bare one would make the whole output unparsable.
// The CSV line has no such limit and stays unquoted.
TEST(PointLines, JsonNumbersThatJsonCannotCarryAreQuoted) {
    const auto nanBytes = vWord(uBits(std::numeric_limits<float>::quiet_NaN()));
    const auto infBytes = vQuad(uBits(-std::numeric_limits<double>::infinity()));
    const PointItem nan{10, 1, nanBytes};
    const PointItem inf{15, 2, infBytes};
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vListJson(o, nan, ""); }), "\t\"r1\": \"nan\",\n");
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vListJson(o, inf, ""); }), "\t\"r2\": \"-INF\",\n");
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vListCsv(o, nan, ""); }), "1, REAL32, nan, \n");
}

TEST(PointLines, NonZeroTestPerType) {
    EXPECT_FALSE((PointItem{10, 1, vWord(0)}.bNonZero()));
    // -0.0 has a word that is not zero.
    EXPECT_TRUE((PointItem{10, 1, vWord(uBits(-0.0f))}.bNonZero()));
    // A REAL64 is compared as a number, so negative zero counts as zero although its sign bit is
    // set, unlike the REAL32 above.
    EXPECT_FALSE((PointItem{15, 1, vQuad(uBits(-0.0))}.bNonZero()));
    // The low 32 bits of this value are zero; a test that looked at the first word alone would
    // miss it.
    EXPECT_TRUE((PointItem{16, 1, vQuad(1ull << 40)}.bNonZero()));
    EXPECT_FALSE((PointItem{11, 1, vText("\0x", 32)}.bNonZero()));
    EXPECT_TRUE((PointItem{11, 1, vText("x", 32)}.bNonZero()));
}

TEST(JsonText, EscapesQuotesBackslashesControlBytesAndNonUtf8) {
    EXPECT_EQ(sJsonEscaped("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(sJsonEscaped(std::string("x\x01\n\t\x1f", 5)), "x\\u0001\\u000a\\u0009\\u001f");
    // Valid UTF-8 stays as it is; bytes of no UTF-8 sequence are escaped.
    EXPECT_EQ(sJsonEscaped("caf\xC3\xA9"), "caf\xC3\xA9");
    // 0xC3 opens a two-byte sequence, but the text ends there, so it is escaped like the stray
    // 0xFF.
    EXPECT_EQ(sJsonEscaped("\xFF\xC3"), "\\u00ff\\u00c3");
    // Overlong forms and surrogates are no UTF-8.
    EXPECT_EQ(sJsonEscaped("\xC0\xAF"), "\\u00c0\\u00af");
    // These three bytes would encode the surrogate U+D800; each byte is escaped by itself.
    EXPECT_EQ(sJsonEscaped("\xED\xA0\x80"), "\\u00ed\\u00a0\\u0080");
    EXPECT_EQ(sJsonKey("Tank \"A\"", 7), "Tank \\\"A\\\"");
    EXPECT_EQ(sJsonKey("", 7), "r7");
}

// Slots lie back to back without a count, so the reader must derive each width from the type: here
// 4 + 4, 4 + 32 and 4 + 8 bytes, which puts the zero descriptor at offset 56.
TEST(Slots, ReaderStopsAtAZeroDescriptorOrACutSlot) {
    std::vector<uint8_t> b;
    test::vSlot(b, 5, 100, vWord(1));
    test::vSlot(b, 11, 101, vText("abc", 32));
    test::vSlot(b, 15, 102, vQuad(7));
    test::vPutU32(b, 0);
    test::vSlot(b, 5, 103, vWord(9));  // behind the end mark
    SlotReader r(b);
    PointItem p;
    ASSERT_TRUE(r.bNext(p));
    EXPECT_EQ(p.uAddr, 100u);
    ASSERT_TRUE(r.bNext(p));
    EXPECT_EQ(p.sText(), "abc");
    ASSERT_TRUE(r.bNext(p));
    EXPECT_EQ(p.u64(), 7u);
    EXPECT_FALSE(r.bNext(p));

    std::vector<uint8_t> cut;
    test::vSlot(cut, 12, 5, vText("x", 256));
    // The slot needs 4 + 256 = 260 bytes and has 259. It is refused whole rather than returned
    // with a shortened text.
    cut.resize(cut.size() - 1);
    SlotReader rc(cut);
    EXPECT_FALSE(rc.bNext(p));

    // A UTF-STRING point comes alone, its text to the end.
    std::vector<uint8_t> utf;
    // This type has no fixed width: the value is whatever follows the descriptor, here six bytes.
    test::vSlot(utf, 13, 400, {'h', 0xC3, 0xA9, 'l', 'l', 'o'});
    SlotReader ru(utf);
    ASSERT_TRUE(ru.bNext(p));
    EXPECT_EQ(p.sText(), "h\xC3\xA9llo");
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vListJson(o, p, ""); }), "\t\"r400\": \"h\xC3\xA9llo\",\n");
}

// The limit follows the type number, with 150 for the listed numbers outside 1 to 12. The names
// come from two separate tables that disagree on purpose-built cases: 13 is UTF_TEXT in one and
// UTF_STRING in the other, so changing one table must not change the other.
TEST(Slots, ChunkLimitsAndTypeNames) {
    EXPECT_EQ(iChunkLimit(12), 10);
    EXPECT_EQ(iChunkLimit(11), 100);
    for (uint32_t t = 1; t <= 10; ++t) EXPECT_EQ(iChunkLimit(t), 90) << t;
    for (uint32_t t : {0u, 13u, 14u, 15u, 17u, 30u}) EXPECT_EQ(iChunkLimit(t), 150) << t;
    EXPECT_STREQ(sSumName(13), "UTF_TEXT");
    EXPECT_STREQ(sSumName(16), "SINT64");
    EXPECT_STREQ(sSumName(18), "???");
    EXPECT_STREQ(sListName(17), "LONG64");
    EXPECT_STREQ(sListName(13), "UTF_STRING");
}

}  // namespace
}  // namespace gwtool
