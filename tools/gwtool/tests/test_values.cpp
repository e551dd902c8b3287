/*
 * Checks that a type name and a value's text become the right bytes of a write block. Each value
 * goes through pWriteType and bPutValue by way of vPut, and the bytes are then copied back into a
 * native variable and compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "write_values.hpp"

namespace gwtool {
namespace {

std::vector<uint8_t> vPut(const char* sType, const char* sValue, bool bMulti = false) {
    const WriteType* t = pWriteType(sType);
    EXPECT_NE(t, nullptr) << sType;
    if (!t) return {};
    // Four spare bytes let a value that writes too much show up as a wrong size, and the 0xEE fill
    // keeps unwritten bytes from passing as zeros.
    std::vector<uint8_t> b(uValueBytes(*t) + 4, 0xEE);
    saltrune::ByteWriter w(b.data(), b.size());
    EXPECT_TRUE(bPutValue(*t, sValue, bMulti, w));
    b.resize(w.uPos());
    return b;
}

uint32_t uWord(const std::vector<uint8_t>& b) {
    uint32_t v = 0;
    std::memcpy(&v, b.data(), 4);
    return v;
}

TEST(WriteValues, EveryTypeName) {
    struct Case {
        const char* sType;
        const char* sValue;
        uint32_t uWord;
    };
    // Narrow types are masked, not clamped or sign-extended: 300 becomes 44 and -2 as SINT16
    // becomes 0xFFFE. Text without a number counts as 0.
    const Case words[] = {
        {"BOOLEAN", "7", 1},          {"BOOLEAN", "0", 0},         {"UINT8", "300", 300 & 0xFF},
        {"SINT8", "-1", 0xFF},        {"UINT16", "1234", 1234},    {"SINT16", "-2", 0xFFFE},
        {"UINT32", "4294967295", 0xFFFFFFFF}, {"SINT32", "-5", 0xFFFFFFFB}, {"UINT16", "abc", 0},
    };
    for (const Case& c : words) {
        const auto b = vPut(c.sType, c.sValue);
        ASSERT_EQ(b.size(), 4u) << c.sType;
        EXPECT_EQ(uWord(b), c.uWord) << c.sType << " " << c.sValue;
    }
    // A BOOLEAN that is on in the multiple form is all bits set.
    EXPECT_EQ(uWord(vPut("BOOLEAN", "1", true)), 0xFFFFFFFFu);

    const auto r32 = vPut("REAL32", "2.5");
    float f;
    std::memcpy(&f, r32.data(), 4);
    EXPECT_EQ(f, 2.5f);
    const auto r64 = vPut("REAL64", "1e300");
    ASSERT_EQ(r64.size(), 8u);
    double d;
    std::memcpy(&d, r64.data(), 8);
    EXPECT_EQ(d, 1e300);
    // Too large for 32 bits, so a conversion through a narrower integer would fail here.
    const auto s64 = vPut("SINT64", "-9000000000");
    int64_t i;
    std::memcpy(&i, s64.data(), 8);
    EXPECT_EQ(i, -9000000000LL);
    const auto u64 = vPut("UINT64", "18446744073709551615");
    uint64_t u;
    std::memcpy(&u, u64.data(), 8);
    EXPECT_EQ(u, ~0ull);
}

TEST(WriteValues, TextsAreCutToTheirFieldAndZeroFilled) {
    const std::string forty(40, 'x');
    const auto t32 = vPut("TEXT32", forty.c_str());
    ASSERT_EQ(t32.size(), 32u);
    // A text of 40 characters fills all 32 bytes and leaves no terminating NUL.
    EXPECT_EQ(std::string(t32.begin(), t32.end()), std::string(32, 'x'));
    const auto t256 = vPut("TEXT256", "ab");
    ASSERT_EQ(t256.size(), 256u);
    EXPECT_EQ(t256[0], 'a');
    EXPECT_EQ(t256[2], 0);
    EXPECT_EQ(t256[255], 0);
}

TEST(WriteValues, UnknownNamesAndCaseAreRefused) {
    for (const char* s : {"uint16", "INT16", "STRING32", "", "UINT16 "}) EXPECT_EQ(pWriteType(s), nullptr) << s;
}

}  // namespace
}  // namespace gwtool
