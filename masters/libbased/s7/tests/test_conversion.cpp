// S7Poller's pure parts: the answer-to-value conversion table, the byte
// counts a poll asks for, and the S7 byte order of typed writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "s7_poller.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune_test/hex.hpp"

// Checks the poller's pure functions with literal bytes and needs no PLC or connection. The
// conversion tests go through convert, which runs xConvert into a buffer of its own and keeps
// exactly the bytes written, so a test can check both the reported value count and the stored
// data. The remaining tests call the functions for request sizes, areas, write packing, ping
// arguments and pass-through replies directly. Several expected values are numbers in host byte
// order, so they hold on a little-endian machine.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.2 $";

namespace {

using namespace master::s7p;
using namespace saltrune::dbm;
using Bytes = std::vector<uint8_t>;

struct Converted {
    ConvertOut out;
    Bytes values;
};

// The buffer starts at 4012 bytes and is cut to the writer's position afterwards, so values.size()
// is what xConvert really wrote. The answer is only viewed during the call, so temporaries may be
// passed.
Converted convert(uint16_t item, uint16_t fmt, int16_t count, uint32_t point, uint16_t type, const Bytes& answer,
                  uint16_t szl = 0) {
    ConvertIn in;
    in.wItem = item;
    in.wFormat = fmt;
    in.wSzl = szl;
    in.iCount = count;
    in.uPoint = point;
    in.wFirstType = type;
    in.answer = answer;
    Converted c;
    c.values.resize(4012);
    saltrune::ByteWriter w(c.values.data(), c.values.size());
    c.out = xConvert(in, w);
    c.values.resize(w.uPos());
    return c;
}

// Reads the output as 4-byte slots; a remainder of fewer than 4 bytes is dropped.
std::vector<uint32_t> words(const Bytes& b) {
    std::vector<uint32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

TEST(Conversion, AreaValuesByFormat) {
    // Bits come out lowest first: 0x05 gives 1, 0, 1 and the tenth value is bit 1 of 0x02. The
    // same format at 40001 gives whole bytes instead. In the row at point 100 the answer 0x80 0x01
    // would be 32769 as a word, but the result is bit 0 of 0x80, which is 0.
    struct Case {
        uint16_t fmt;
        int16_t count;
        uint32_t point;
        Bytes answer;
        std::vector<uint32_t> want;
    } cases[] = {
        {FMT_BITS_BYTES, 10, 100, {0x05, 0x02}, {1, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        {FMT_WORD16, 1, 40001, {0xFF, 0xFE}, {65534}},
        {FMT_WORD32, 1, 40001, {0x00, 0x00, 0x01, 0x02}, {258}},
        {FMT_BITS_BYTES, 3, 40001, {0x05, 0x80, 0xFF}, {5, 128, 255}},
        {FMT_WORD16, 1, 100, {0x80, 0x01}, {0}},             // below 20000: bits, whatever the format
        {FMT_WORD16, 3, 40001, {0x00, 0x01, 0x00}, {1}},     // a short answer gives what it holds
    };
    for (const Case& c : cases) {
        const Converted r = convert(ITEM_DATABLOCK, c.fmt, c.count, c.point, PT_UINT16, c.answer);
        EXPECT_EQ(words(r.values), c.want) << c.fmt << "/" << c.point;
        EXPECT_EQ(r.out.lValues, static_cast<int32_t>(c.want.size()));
    }
}

TEST(Conversion, SixtyFourBitValuesAreStoredLittleEndian) {
    // Two big-endian 8-byte values: 0x3FF0000000000000 is the double 1.0, and the second is read
    // back as an integer to show that the bytes are only reversed, whatever number they form.
    const Bytes a = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    const Converted r = convert(ITEM_DATABLOCK, FMT_VALUE64, 2, 43001, PT_REAL64, a);
    EXPECT_EQ(r.out.lValues, 2);
    ASSERT_EQ(r.values.size(), 16u);
    double d;
    std::memcpy(&d, r.values.data(), 8);
    EXPECT_EQ(d, 1.0);
    uint64_t v;
    std::memcpy(&v, r.values.data() + 8, 8);
    EXPECT_EQ(v, 0x0102u);
}

TEST(Conversion, S7Strings) {
    // The first byte is the string's maximum length, 38, and the second its current length, 5. The
    // point type decides how the 40 characters are split: two 32-byte points or one of 256 bytes.
    Bytes a = {38, 5, 'h', 'e', 'l', 'l', 'o'};
    a.resize(40);
    Converted r = convert(ITEM_DATABLOCK, FMT_STRING, 40, 44001, PT_STRING32, a);
    EXPECT_EQ(r.out.lValues, 2);  // 40 characters take two 32-byte points
    ASSERT_EQ(r.values.size(), 64u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.values.data()), "hello");
    EXPECT_TRUE(r.out.bStringLenDiffers);
    EXPECT_EQ(convert(ITEM_DATABLOCK, FMT_STRING, 32, 44001, PT_STRING32, a).out.lValues, 1);
    r = convert(ITEM_DATABLOCK, FMT_STRING, 40, 45001, PT_STRING256, a);
    EXPECT_EQ(r.out.lValues, 1);
    EXPECT_EQ(r.values.size(), 256u);
    // With a current length of 0 the 'x' behind it must not appear in the text.
    const Bytes empty = {10, 0, 'x'};
    r = convert(ITEM_DATABLOCK, FMT_STRING, 10, 44001, PT_STRING32, empty);
    EXPECT_EQ(r.out.lValues, 1);
    EXPECT_EQ(r.values[0], 0);
    // A length byte beyond the answer takes only what is there.
    const Bytes lying = {254, 200, 'a', 'b'};
    r = convert(ITEM_DATABLOCK, FMT_STRING, 10, 44001, PT_STRING32, lying);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.values.data()), "ab");
    // A point type that is not a string yields no values from a string poll.
    EXPECT_EQ(convert(ITEM_DATABLOCK, FMT_STRING, 10, 40001, PT_UINT16, a).out.lValues, 0);
}

TEST(Conversion, ClockByPointType) {
    // Reserved, 20 26, 12-18, 04:05:06.
    const Bytes a = {0x00, 0x20, 0x26, 0x12, 0x18, 0x04, 0x05, 0x06, 0x00, 0x05};
    // The clock bytes are BCD, so 0x20 0x26 reads as 2026. For this type the result is one value,
    // and the readable text is in sClock.
    Converted r = convert(ITEM_SZL_DIAGS, 0, 1, 41006, PT_UINT32, a, SZL_CLOCK);
    EXPECT_STREQ(r.out.sClock, "2026-12-18 04:05:06");
    EXPECT_EQ(r.out.lValues, 1);
    r = convert(ITEM_SZL_DIAGS, 0, 1, 40001, PT_UINT16, a, SZL_CLOCK);
    EXPECT_EQ(words(r.values), (std::vector<uint32_t>{2026, 12, 18, 4, 5, 6}));
    // Two floats carry date and time as decimal digits: 26 * 10000 + 12 * 100 + 18 = 261218 and 4
    // * 10000 + 5 * 100 + 6 = 40506. Both are small enough for a float to hold exactly, so
    // EXPECT_EQ is sound.
    r = convert(ITEM_SZL_DIAGS, 0, 1, 42001, PT_REAL32, a, SZL_CLOCK);
    ASSERT_EQ(r.out.lValues, 2);
    float f[2];
    std::memcpy(f, r.values.data(), 8);
    EXPECT_EQ(f[0], 261218.0f);
    EXPECT_EQ(f[1], 40506.0f);
    // No values come from a point type without a clock form, nor from an answer too short to hold
    // the whole time.
    EXPECT_EQ(convert(ITEM_SZL_DIAGS, 0, 1, 41006, PT_UINT24, a, SZL_CLOCK).out.lValues, 0);
    EXPECT_EQ(convert(ITEM_SZL_DIAGS, 0, 1, 41006, PT_UINT32, Bytes{0, 0x20}, SZL_CLOCK).out.lValues, 0);
}

TEST(Conversion, SzlTexts) {
    // For list 0x11 the order number is taken from byte 10 and the version digits from bytes 89 to
    // 91.
    Bytes a(160, 0);
    std::memcpy(a.data() + 10, "6ES7 315-2EH14-0AB0", 19);
    a[89] = 3;
    a[90] = 2;
    a[91] = 1;
    Converted r = convert(ITEM_SZL_DIAGS, 0, 2, 44001, PT_STRING32, a, 0x11);
    ASSERT_EQ(r.out.lValues, 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.values.data()), "6ES7 315-2EH14-0AB0");
    EXPECT_STREQ(reinterpret_cast<const char*>(r.values.data() + 32), "Version 3.2.1");
    // The digits 3, 2, 1 are still in place, yet the text changes: a version found around byte 118
    // takes precedence over the one at 89.
    a[118] = 7;
    r = convert(ITEM_SZL_DIAGS, 0, 2, 44001, PT_STRING32, a, 0x11);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.values.data() + 32), "Version 0.7.0");
    // List 0x1C puts its first text at byte 44, so the order number still at byte 10 must not show
    // up.
    std::memcpy(a.data() + 44, "CPU name", 8);
    r = convert(ITEM_SZL_DIAGS, 0, 3, 44001, PT_STRING32, a, 0x1C);
    EXPECT_EQ(r.out.lValues, 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.values.data()), "CPU name");
    // A short list gives empty texts, never bytes from beyond it.
    r = convert(ITEM_SZL_DIAGS, 0, 3, 44001, PT_STRING32, Bytes(20, 'A'), 0x1C);
    EXPECT_EQ(r.values[0], 0);
    EXPECT_EQ(convert(ITEM_SZL_DIAGS, 0, 1, 44001, PT_STRING32, a, 0x74).out.lValues, 0);
}

TEST(Conversion, TimersAndUnknownItems) {
    // S5 time format: the top digit selects the time base and the other three are BCD. 0x2123 is
    // 123 at base 1 s, so 123 s; 0x0050 is 50 at base 10 ms, so 0.5 s.
    const Bytes a = {0x21, 0x23, 0x00, 0x50};
    const Converted r = convert(ITEM_TIMERS, 0, 2, 42001, PT_REAL32, a);
    ASSERT_EQ(r.out.lValues, 2);
    float f[2];
    std::memcpy(f, r.values.data(), 8);
    EXPECT_EQ(f[0], 123.0f);
    EXPECT_FLOAT_EQ(f[1], 0.5f);
    const Converted u = convert(ITEM_LOG_RANGE, 0, 2, 40001, PT_UINT16, a);
    EXPECT_TRUE(u.out.bUnknownItem);
    EXPECT_EQ(u.out.lValues, 0);
}

TEST(Conversion, ValuesBeyondOneMessageAreCut) {
    // The 4012-byte output buffer holds 4012 / 4 = 1003 slots, so the remaining values of the 8000
    // are dropped without an overrun.
    const Bytes a(8000, 0);
    const Converted r = convert(ITEM_DATABLOCK, FMT_BITS_BYTES, 8000, 40001, PT_UINT8, a);
    EXPECT_EQ(r.out.lValues, 1003);
}

TEST(Requests, ByteCounts) {
    // Below 20000 ten points are bits and need (10 + 7) / 8 = 2 bytes; from 40001 the same format
    // needs one byte per point.
    EXPECT_EQ(uByteCount(FMT_BITS_BYTES, 10, 100, 0), 2u);
    EXPECT_EQ(uByteCount(FMT_BITS_BYTES, 10, 40001, 0), 10u);
    EXPECT_EQ(uByteCount(FMT_WORD32, 3, 40001, 0), 12u);
    EXPECT_EQ(uByteCount(FMT_VALUE64, 2, 43001, 0), 16u);
    // A format the function does not know returns the last argument unchanged, here 77.
    EXPECT_EQ(uByteCount(9, 2, 43001, 77), 77u);
    // The flag turns inputs into the analogue input area but leaves outputs alone; item 80 falls
    // back to the data block area.
    EXPECT_EQ(iReadArea(ITEM_INPUTS, true), dave::daveAnaIn);
    EXPECT_EQ(iReadArea(ITEM_OUTPUTS, true), dave::daveOutputs);
    EXPECT_EQ(iReadArea(ITEM_COUNTERS, false), dave::daveCounter);
    EXPECT_EQ(iReadArea(80, false), dave::daveDB);
    EXPECT_STREQ(sItemName(254), "LogCmd2String");
    EXPECT_STREQ(sItemName(90), "9");
}

TEST(Writes, S7ByteOrder) {
    // Values are given as the message carries them, low byte first in 4- or 8-byte slots, and
    // expected as the PLC receives them. The 8-bit row shows both the narrowing, 0x1234 to 34, and
    // that the second value comes from the next slot.
    struct Case {
        uint16_t type;
        Bytes values;
        int32_t count;
        const char* want;
    } cases[] = {
        {PT_UINT16, {0x02, 0x01, 0, 0}, 1, "0102"},
        {PT_UINT32, {0x02, 0x01, 0, 0}, 1, "00000102"},
        {PT_REAL32, {0, 0, 0x80, 0x3F}, 1, "3f800000"},
        {PT_REAL64, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 1, "3ff0000000000000"},
        {PT_UINT8, {0x34, 0x12, 0, 0, 0xFF, 0, 0, 0}, 2, "34ff"},
    };
    for (const Case& c : cases) {
        uint8_t out[64];
        WriteBytes wb;
        ASSERT_TRUE(bPackWrite(c.type, 0, 0, c.values.data(), c.values.size(), c.count, out, sizeof out, wb));
        EXPECT_EQ(saltrune_test::packedHex(out, static_cast<size_t>(wb.iLen)), c.want) << c.type;
    }
    uint8_t out[8];
    WriteBytes wb;
    const uint8_t v[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    ASSERT_TRUE(bPackWrite(PT_UINT16, 3, 10, v, 4, 1, out, sizeof out, wb));
    EXPECT_EQ(wb.iByte, 16);  // start 10, third word after the poll's first
    EXPECT_FALSE(bPackWrite(PT_UINT16, 0, 0, v, 4, 2, out, sizeof out, wb));  // two values asked, one given
    EXPECT_FALSE(bPackWrite(PT_UINT32, 0, 0, v, 8, 2, out, 4, wb));           // more than the buffer holds
    EXPECT_FALSE(bPackWrite(PT_STRING32, 0, 0, v, 8, 1, out, sizeof out, wb));
}

TEST(Ping, ArgumentVectorWithoutShell) {
    // Each argument is a separate entry and the list ends with a null pointer, which the loop
    // below relies on. The 1500 becomes 2 for -W, not 1, so the wait is not cut short.
    PingCommand c;
    const uint8_t ip[4] = {10, 1, 2, 3};
    vPingCommand(c, 1500, ip);
    std::string s;
    for (int i = 0; c.argv[i]; ++i) s += std::string(c.argv[i]) + "|";
    EXPECT_EQ(s, "ping|-W|2|-c|1|-q|10.1.2.3|");
}

TEST(PassThrough, ReplyEndsByRtuNumberFunctionAndByteCount) {
    // Byte 0 is the RTU number, byte 1 the function and byte 2 the count of bytes that follow. 01
    // 03 04 aa bb has 5 of 3 + 4 = 7 bytes, so more is awaited. RTU 257 must not match 0x01
    // although its low byte is 1.
    struct Case {
        const char* hex;  // the bytes behind the header so far
        int32_t rtu;
        PassReply want;
    } cases[] = {
        {"", 1, PassReply::Whole},                 // no more than the header
        {"01", 1, PassReply::Whole},               // fewer than 3 bytes
        {"0103", 1, PassReply::Whole},
        {"010304aabb", 1, PassReply::More},        // byte count 4: 7 bytes in all
        {"010304aabbccdd", 1, PassReply::Whole},
        {"010304aabbccddee", 1, PassReply::Whole},
        {"0110000100", 1, PassReply::Whole},       // a function above 4 ends at once
        {"0104ff", 1, PassReply::More},            // function 4 still counts its bytes
        {"020304", 1, PassReply::Foreign},         // another RTU's bytes
        {"0300001f02f080", 1, PassReply::Foreign}, // a TPKT frame: its version byte is no RTU 1
        {"0300001f02f080", 3, PassReply::Whole},   // ... but is RTU 3 with byte count 0
        {"0103020000", 257, PassReply::Foreign},   // RTU numbers above a byte never match
    };
    for (const Case& c : cases) {
        Bytes b;
        // Takes two hex digits at a time, so an empty string gives an empty reply.
        for (const char* p = c.hex; p[0] && p[1]; p += 2)
            b.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        EXPECT_EQ(ePassReply(b, c.rtu), c.want) << c.hex << " rtu " << c.rtu;
    }
}

}  // namespace
