/*
 * Checks two CRC-16 routines against fixed results. The seeded one is tried for its tables, stored
 * byte order and split input; the DNP3 one for writing a CRC behind a header, judging whole frames
 * and sizing them from the length byte. Each test builds its own buffers, so order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "saltrune/crc16.hpp"

TEST(Crc16, CheckValuesAndTables) {
    const char* s = "123456789";
    EXPECT_EQ(uVxCrc16(nullptr, s, 9, 0xFFFF), 0x4B37);
    EXPECT_EQ(uVxCrc16(nullptr, s, 9, 0x0000), 0xBB3D);
    const uint8_t hi[] = {0x00, 0xC0, 0xC1, 0x01};
    const uint8_t lo[] = {0x00, 0xC1, 0x81, 0x40};
    EXPECT_EQ(0, std::memcmp(abCrcTbl1, hi, 4));
    EXPECT_EQ(0, std::memcmp(abCrcTbl2, lo, 4));
}

TEST(Crc16, StoredLowByteFirstAndFrameChecksToZero) {
    // Modbus read of 10 holding registers from unit 1: 01 03 00 00 00 0A C5 CD
    uint8_t f[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0, 0};
    EXPECT_EQ(uVxCrc16(f + 6, f, 6, 0xFFFF), 0xCDC5);
    EXPECT_EQ(f[6], 0xC5);
    EXPECT_EQ(f[7], 0xCD);
    // Zero comes out only because the CRC was stored low byte first; swapped bytes would leave a
    // remainder.
    EXPECT_EQ(uVxCrc16(nullptr, f, 8, 0xFFFF), 0);
}

TEST(Crc16, EmptyAndChained) {
    uint8_t out[2] = {0, 0};
    // With no input the seed comes back unchanged and is still stored.
    EXPECT_EQ(uVxCrc16(out, "", 0, 0x1234), 0x1234);
    EXPECT_EQ(out[0], 0x34);
    const char* s = "123456789";
    const uint16_t first = uVxCrc16(nullptr, s, 4, 0xFFFF);
    // The result is the plain running state, so it can seed the remaining five bytes.
    EXPECT_EQ(uVxCrc16(nullptr, s + 4, 5, first), 0x4B37);
}

#include "saltrune/dnp3_crc.hpp"

TEST(Dnp3Crc, CheckValueHeadersAndFrames) {
    using namespace saltrune;
    EXPECT_EQ(uDnp3Crc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xEA82);
    uint8_t h[10] = {0x05, 0x64, 0x05, 0xC0, 0x01, 0x00, 0x00, 0x04, 0, 0};
    vDnp3CrcPut(h, 8);
    EXPECT_EQ(h[8], 0xE9);
    EXPECT_EQ(h[9], 0x21);
    EXPECT_TRUE(bDnp3FrameOk(h, 10));
    // A link-status request and its answer.
    const uint8_t req[] = {0x05, 0x64, 0x05, 0x49, 0x03, 0x00, 0x04, 0x00, 0xC9, 0x10};
    const uint8_t ans[] = {0x05, 0x64, 0x05, 0x8B, 0x04, 0x00, 0x03, 0x00, 0x00, 0x56};
    EXPECT_TRUE(bDnp3FrameOk(req, sizeof req));
    EXPECT_TRUE(bDnp3FrameOk(ans, sizeof ans));
    uint8_t bad[10];
    std::memcpy(bad, req, 10);
    bad[9] ^= 1;
    EXPECT_FALSE(bDnp3FrameOk(bad, 10));
    EXPECT_FALSE(bDnp3FrameOk(req, 9));
}

TEST(Dnp3Crc, FrameSizesCountOneCrcPerSixteenUserBytes) {
    using saltrune::uDnp3FrameSize;
    // The length counts 5 header bytes plus user data: 22 gives 10 + 17 + 2 * 2 = 31.
    EXPECT_EQ(uDnp3FrameSize(5), 10u);
    EXPECT_EQ(uDnp3FrameSize(6), 13u);     // 1 user byte + CRC
    EXPECT_EQ(uDnp3FrameSize(21), 28u);    // 16 user bytes, one block
    EXPECT_EQ(uDnp3FrameSize(22), 31u);    // 17: a second block
    EXPECT_EQ(uDnp3FrameSize(255), 292u);  // 250 user bytes in 16 blocks
}
