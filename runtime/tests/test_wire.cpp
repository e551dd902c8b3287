#include <gtest/gtest.h>

#include "saltrune/wire.hpp"

using saltrune::ByteReader;
using saltrune::ByteWriter;

TEST(Wire, ReadsLittleEndianFields) {
    const uint8_t b[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F};
    ByteReader r(b, sizeof b);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0x12345678u);
    EXPECT_EQ(r.i32(), -1);
    EXPECT_FLOAT_EQ(r.f32(), 1.0f);
    EXPECT_TRUE(r.bOk());
    EXPECT_EQ(r.uLeft(), 0u);
}

TEST(Wire, ReadPastEndFailsAndYieldsZero) {
    const uint8_t b[] = {1, 2, 3};
    ByteReader r(b, sizeof b);
    EXPECT_EQ(r.u16(), 0x0201);
    EXPECT_EQ(r.u32(), 0u);  // only one byte left
    EXPECT_FALSE(r.bOk());
    EXPECT_EQ(r.u8(), 0);  // stays failed
    uint8_t dst[4] = {9, 9, 9, 9};
    EXPECT_FALSE(r.bBytes(dst, 4));
    EXPECT_EQ(dst[0], 0);
}

TEST(Wire, TextFields) {
    const char b[] = "abc\0zzzzdef";  // "def" has no NUL inside the span
    ByteReader r(b, 8);
    EXPECT_EQ(r.sFixed(8), "abc");
    ByteReader c(b, sizeof b - 1);
    EXPECT_EQ(c.sCString(), "abc");
    EXPECT_TRUE(c.bOk());
    EXPECT_EQ(c.sCString(), "");  // no NUL before the end of the span
    EXPECT_FALSE(c.bOk());
    ByteReader f("abcd", 4);
    EXPECT_EQ(f.sFixed(4), "abcd");  // a full field has no NUL
}

TEST(Wire, WriterRefusesOverflowWithoutWriting) {
    uint8_t b[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ByteWriter w(b, 5);
    EXPECT_TRUE(w.u32(0xA1B2C3D4));
    EXPECT_FALSE(w.u16(7));
    EXPECT_EQ(b[4], 0xEE);
    EXPECT_EQ(b[5], 0xEE);
    EXPECT_EQ(b[0], 0xD4);
    EXPECT_EQ(b[3], 0xA1);

    uint8_t t[4];
    ByteWriter s(t, 4);
    EXPECT_FALSE(s.sCString("abcd"));  // needs 5 with the NUL
    ByteWriter fx(t, 4);
    EXPECT_FALSE(fx.sFixed("abcd", 4));
    EXPECT_TRUE(ByteWriter(t, 4).sFixed("ab", 4));
    EXPECT_EQ(t[2], 0);
}

TEST(Wire, RoundTrip64) {
    uint8_t b[16];
    ByteWriter w(b, sizeof b);
    w.i64(-5);
    w.f64(2.5);
    ByteReader r(b, sizeof b);
    EXPECT_EQ(r.i64(), -5);
    EXPECT_DOUBLE_EQ(r.f64(), 2.5);
}
