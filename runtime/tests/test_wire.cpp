/*
 * Pins down the two byte cursors used for binary records: ByteReader takes fields from a span and
 * ByteWriter puts them into one, little-endian by default and big-endian with the be suffix. A
 * cursor moves on by the width of the field and refuses one that does not fit. A refusal sticks to
 * the reader, so a caller can read a whole record and ask bOk() once at the end. Expected bytes
 * are spelled out in most cases instead of trusting a round trip, and several buffers start as
 * 0xEE so that a stray or partial write shows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "saltrune/wire.hpp"

using saltrune::ByteReader;
using saltrune::ByteWriter;

TEST(Wire, ReadsLittleEndianFields) {
    // The widths 2 + 4 + 4 + 4 use up all 14 bytes, so uLeft() must end at 0. The last four are
    // 0x3F800000 with the low byte first, the IEEE 754 pattern of 1.0f.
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
    // A reader that forgot its failure could still return b[2], which is 3.
    EXPECT_EQ(r.u8(), 0);  // stays failed
    // The 9s make it visible that a refused copy clears its target instead of leaving old contents
    // there.
    uint8_t dst[4] = {9, 9, 9, 9};
    EXPECT_FALSE(r.bBytes(dst, 4));
    EXPECT_EQ(dst[0], 0);
}

TEST(Wire, TextFields) {
    const char b[] = "abc\0zzzzdef";  // "def" has no NUL inside the span
    ByteReader r(b, 8);
    EXPECT_EQ(r.sFixed(8), "abc");
    // The array holds 11 characters and the literal's own NUL; sizeof b - 1 keeps that NUL out of
    // the span. After "abc" and its NUL, seven bytes without an end remain.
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
    // The writer gets 5 of the 6 bytes, so b[5] guards the byte past its span. After the u32 one
    // byte is left, too few for the u16, and b[4] must stay 0xEE.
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
    // The reader accepts a full field without a NUL, the writer does not: four characters in a
    // field of 4 are refused, while two fit and are followed by a 0.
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

// Big-endian fields, one row per type: the bytes, and what they read as.
TEST(Wire, BigEndianTable) {
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        std::function<bool(ByteReader&)> read;
        std::function<bool(ByteWriter&)> write;
    };
    const std::vector<Row> rows = {
        {"u16be", {0x12, 0x34}, [](ByteReader& r) { return r.u16be() == 0x1234; },
         [](ByteWriter& w) { return w.u16be(0x1234); }},
        {"i16be", {0xFF, 0xFE}, [](ByteReader& r) { return r.i16be() == -2; },
         [](ByteWriter& w) { return w.i16be(-2); }},
        {"u32be", {0x12, 0x34, 0x56, 0x78}, [](ByteReader& r) { return r.u32be() == 0x12345678u; },
         [](ByteWriter& w) { return w.u32be(0x12345678u); }},
        {"i32be", {0x80, 0x00, 0x00, 0x00}, [](ByteReader& r) { return r.i32be() == INT32_MIN; },
         [](ByteWriter& w) { return w.i32be(INT32_MIN); }},
        {"u64be", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
         [](ByteReader& r) { return r.u64be() == 0x0123456789ABCDEFull; },
         [](ByteWriter& w) { return w.u64be(0x0123456789ABCDEFull); }},
        {"i64be", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}, [](ByteReader& r) { return r.i64be() == -5; },
         [](ByteWriter& w) { return w.i64be(-5); }},
        {"f32be", {0x3F, 0x80, 0x00, 0x00}, [](ByteReader& r) { return r.f32be() == 1.0f; },
         [](ByteWriter& w) { return w.f32be(1.0f); }},
        {"f32be -2.5", {0xC0, 0x20, 0x00, 0x00}, [](ByteReader& r) { return r.f32be() == -2.5f; },
         [](ByteWriter& w) { return w.f32be(-2.5f); }},
        {"f64be", {0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, [](ByteReader& r) { return r.f64be() == 2.5; },
         [](ByteWriter& w) { return w.f64be(2.5); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ByteReader r(row.bytes.data(), row.bytes.size());
        EXPECT_TRUE(row.read(r));
        EXPECT_TRUE(r.bOk());
        EXPECT_EQ(r.uLeft(), 0u);
        // 0xEE occurs in no row, so a byte the writer left out would fail the comparison.
        std::vector<uint8_t> out(row.bytes.size(), 0xEE);
        ByteWriter w(out.data(), out.size());
        EXPECT_TRUE(row.write(w));
        EXPECT_EQ(out, row.bytes);
        // one byte short: the reader fails and yields 0, the writer writes nothing
        ByteReader s(row.bytes.data(), row.bytes.size() - 1);
        // The lambda's result is ignored, because only the failed state of the cursor is checked
        // here.
        row.read(s);
        EXPECT_FALSE(s.bOk());
        std::vector<uint8_t> shortOut(row.bytes.size() - 1, 0xEE);
        ByteWriter sw(shortOut.data(), shortOut.size());
        EXPECT_FALSE(row.write(sw));
        EXPECT_EQ(shortOut, std::vector<uint8_t>(shortOut.size(), 0xEE));
    }
}

TEST(Wire, BigAndLittleEndianShareTheCursor) {
    const uint8_t b[] = {0x00, 0x06, 0x06, 0x00, 0x01};
    ByteReader r(b, sizeof b);
    EXPECT_EQ(r.u16be(), 6);
    EXPECT_EQ(r.u16(), 6);
    EXPECT_EQ(r.u16be(), 0);  // one byte left: fails
    EXPECT_FALSE(r.bOk());
    EXPECT_EQ(r.u8(), 0);  // and stays failed
}

TEST(Wire, Failed64BitWriteLeavesNoHalf) {
    // Seven bytes have room for one 32-bit half, so the full width must be checked before anything
    // is stored. A leaked half would put 0x08 into b[0] for u64 and 0x01 for u64be.
    uint8_t b[7] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ByteWriter w(b, sizeof b);
    EXPECT_FALSE(w.u64(0x0102030405060708ull));
    EXPECT_EQ(b[0], 0xEE);
    ByteWriter v(b, sizeof b);
    EXPECT_FALSE(v.u64be(0x0102030405060708ull));
    EXPECT_EQ(b[0], 0xEE);
}

// An empty table copies nothing, from or into a buffer that may be null (an
// empty vector's data()); the cursor decides the result as for any copy.
TEST(Wire, EmptyCopiesNeedNoBuffer) {
    const uint8_t b[] = {1, 2};
    ByteReader r(b, sizeof b);
    // This leaves a good cursor at the very end, where a copy of 0 bytes still succeeds and a copy
    // of 1 fails.
    EXPECT_TRUE(r.bSkip(2));
    EXPECT_TRUE(r.bBytes(nullptr, 0));
    uint8_t one[1] = {9};
    EXPECT_FALSE(r.bBytes(one, 1));
    EXPECT_FALSE(r.bBytes(nullptr, 0)) << "a failed cursor stays failed";

    uint8_t out[2] = {};
    ByteWriter w(out, sizeof out);
    EXPECT_TRUE(w.bBytes(nullptr, 0));
    EXPECT_EQ(w.uPos(), 0u);
    ByteWriter none(nullptr, 0);
    EXPECT_TRUE(none.bBytes(nullptr, 0));
    EXPECT_FALSE(none.u8(1));
}
