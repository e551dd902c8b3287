// Data-table address encoders.
#include <gtest/gtest.h>

#include "df1.hpp"
#include "hex.hpp"

using namespace df1fam;

// The digits are read in base 8 and the value doubled: "17" is 15 and gives 30, "77777" is 32767
// and gives 65534. Empty text counts as word 0, not as an error.
TEST(Plc2Address, OctalWordGivesTwiceItsValue) {
    // Byte address of octal word w is 2w: monotonic, unlike a bit shuffle.
    const struct {
        const char* text;
        int bytes;
    } cases[] = {{"0", 0},       {"1", 2},      {"7", 14},    {"10", 16},   {"17", 30},
                 {"20", 32},     {"100", 128},  {"1000", 1024}, {"77777", 65534}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(iPlc2AddrEncode(c.text, 0), c.bytes) << c.text;
    int last = -1;
    // Octal 0 to 77 crosses each carry from 7 to 10. Starting last at -1 lets the 0 of word 0 pass
    // the strict comparison.
    for (int w = 0; w < 64; ++w) {
        char s[8];
        std::snprintf(s, sizeof s, "%o", w);
        const int b = iPlc2AddrEncode(s, 0);
        EXPECT_GT(b, last) << s;
        last = b;
    }
}

TEST(Plc2Address, NumericFormAndOtherForms) {
    // Form 1 goes by the C prefixes: 0x10 is 16, 010 is octal 8, and 25 is decimal. Forms 2 and 3
    // give -1 whatever the text.
    EXPECT_EQ(iPlc2AddrEncode("0x10", 1), 32);
    EXPECT_EQ(iPlc2AddrEncode("010", 1), 16);
    EXPECT_EQ(iPlc2AddrEncode("25", 1), 50);
    EXPECT_EQ(iPlc2AddrEncode("0.7.0.0", 2), -1);
    EXPECT_EQ(iPlc2AddrEncode("10", 3), -1);
    saltrune::rtucfg::df1::PollRecordNew rec;
    // A full 20-character field without its NUL is still read within the field.
    std::memset(rec.acAddress, '1', sizeof rec.acAddress);
    rec.bEncoding = 0;
    EXPECT_GE(iPlc2AddrEncode(rec), 0);
}

TEST(LogicalAddress, BinaryThreeFieldAndAscii) {
    enum Kind { Bin, Three, Ascii };
    // In the binary form the first three fields follow the 07, and a value that does not fit one
    // byte goes out as FF and two bytes, low first: 300 is FF 2C 01. The offset is added to the
    // third field before the range check, so 250 + 10 becomes 260 (FF 04 01), while 995 + 5
    // reaches 1000 and is refused.
    const struct {
        Kind k;
        const char* text;
        int offset;
        const char* out;  // null: -1
    } cases[] = {
        {Bin, "0.7.0.0", 0, "07 00 07 00"},
        {Bin, "0.300.5.0", 0, "07 00 FF 2C 01 05"},
        {Bin, "0.7.250.0", 10, "07 00 07 FF 04 01"},
        {Bin, "0.300.300", 0, "07 00 FF 2C 01 FF 2C 01"},
        {Bin, "1.7.0.0", 0, nullptr},
        {Bin, "0.1000.0.0", 0, nullptr},
        {Bin, "0.7.995.0", 5, nullptr},
        {Bin, "N7:0", 0, nullptr},
        {Bin, "0.7.99999999999", 0, nullptr},
        {Three, "0.7.3.0", 0, "02 07 89 03 00"},
        {Three, "0.7.300.0", 0, "02 07 89 FF 2C 01 00"},
        {Three, "0.400.300.0", 0, "02 FF 90 01 89 FF 2C 01 00"},
        {Three, "2.7.3.0", 0, nullptr},
        {Ascii, "$N7:0", 3, "00 24 4E 37 3A 33 00"},
        {Ascii, "$N7:10", 5, "00 24 4E 37 3A 31 35 00"},
        {Ascii, "$N7:10/3", 0, "00 24 4E 37 3A 31 30 00"},
        {Ascii, "$B3 x", 0, "00 24 42 33"},
        {Ascii, "N", 0, nullptr},
        {Ascii, "", 0, nullptr},
    };
    for (const auto& c : cases) {
        uint8_t ab[PLC5_ASCII_MAX] = {};
        const int n = c.k == Bin     ? iPlc5LogicBinEncode(c.text, ab, c.offset)
                      : c.k == Three ? iCpLxLogicBinEncode(c.text, ab, c.offset)
                                     : iPlc5LogicAsciiEncode(c.text, ab, c.offset);
        if (!c.out) {
            EXPECT_EQ(n, -1) << c.text;
            continue;
        }
        ASSERT_GT(n, 0) << c.text;
        EXPECT_EQ(X({ab, static_cast<size_t>(n)}), X(H(c.out))) << c.text;
    }
}

TEST(LogicalAddress, OutputTooSmallIsRefused) {
    uint8_t ab[5];
    // This address needs eight bytes, 07 00 and twice FF 2C 01, and the array has five.
    EXPECT_EQ(iPlc5LogicBinEncode("0.300.300", ab, 0), -1);
    EXPECT_EQ(iPlc5LogicAsciiEncode("$N7:12345", std::span<uint8_t>(ab, 5), 0), -1);
}
