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
    EXPECT_EQ(uVxCrc16(nullptr, f, 8, 0xFFFF), 0);
}

TEST(Crc16, EmptyAndChained) {
    uint8_t out[2] = {0, 0};
    EXPECT_EQ(uVxCrc16(out, "", 0, 0x1234), 0x1234);
    EXPECT_EQ(out[0], 0x34);
    const char* s = "123456789";
    const uint16_t first = uVxCrc16(nullptr, s, 4, 0xFFFF);
    EXPECT_EQ(uVxCrc16(nullptr, s + 4, 5, first), 0x4B37);
}
