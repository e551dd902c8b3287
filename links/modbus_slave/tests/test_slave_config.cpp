/*
 * Checks how a Modbus slave configuration is written to bytes and read back. One test pins the
 * byte offsets and then reads the same bytes again, a table of bodies sets the announced
 * attachment size against the records present, and two further tests cover a fixed part that is
 * too short and a list that is too long.
 */
#include <gtest/gtest.h>

#include <vector>

#include "saltrune/files/slave_config.hpp"

namespace {

// The buffer is exactly uSize() long, so a size that disagrees with what bWrite puts out shows as
// a failed write or as a position short of the end.
std::vector<uint8_t> vBytes(const ModbusSlaveConfig& c) {
    std::vector<uint8_t> b(c.uSize());
    saltrune::ByteWriter w(b.data(), b.size());
    EXPECT_TRUE(c.bWrite(w));
    EXPECT_EQ(w.uPos(), b.size());
    return b;
}

TEST(SlaveConfig, LayoutMatchesTheWriter) {
    ModbusSlaveConfig c;
    c.uComPort = 3;
    c.settings.baud = 19200;
    c.settings.mode = 2;
    c.settings.w_up = 90;
    c.settings.w_down = 45;
    c.uFlags = 0x83;
    c.atts = {{5, 1, 17}, {6, 0xFFFF, 2}};
    const auto b = vBytes(c);
    // The fixed part takes 52 bytes with its header and a record takes 8, so two records end at
    // byte 68.
    ASSERT_EQ(b.size(), 52u + 16u);
    EXPECT_EQ(b[0], 1);  // header 1, 1
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[4], 3);                           // COM port
    // 19200 is 0x4B00: the low byte b[8] is 0 and b[9] is 75, and 75 * 256 = 19200.
    EXPECT_EQ(b[8] | (b[9] << 8), 19200);          // baud
    EXPECT_EQ(b[8 + 24], 2);                       // handshake mode
    EXPECT_EQ(b[8 + 28], 90);                      // pre-send delay
    EXPECT_EQ(b[8 + 32], 45);                      // post-send delay
    EXPECT_EQ(b[44], 0x83);                        // flags
    EXPECT_EQ(b[48], 16);                          // attachment bytes
    EXPECT_EQ(b[52], 5);
    EXPECT_EQ(b[56], 1);
    EXPECT_EQ(b[58], 17);
    EXPECT_EQ(b[64], 0xFF);
    EXPECT_EQ(b[65], 0xFF);

    ModbusSlaveConfig back;
    saltrune::ByteReader r(b.data(), b.size());
    ASSERT_TRUE(back.bRead(r));
    EXPECT_EQ(back.uComPort, 3u);
    EXPECT_EQ(back.settings.baud, 19200u);
    EXPECT_EQ(back.uFlags, 0x83u);
    EXPECT_EQ(back.atts, c.atts);
}

struct BadBody {
    const char* what;
    uint32_t uBytes;     // attachment bytes announced
    size_t uRecords;     // records present
    bool bOk;
};

class SlaveConfigBody : public ::testing::TestWithParam<BadBody> {};

TEST_P(SlaveConfigBody, AnnouncedCountIsChecked) {
    const BadBody& p = GetParam();
    // A body starts at the COM port, without the four header bytes that the layout test sees in
    // front of it.
    std::vector<uint8_t> b(ModbusSlaveConfig::BODY_FIXED + 8 * p.uRecords);
    saltrune::ByteWriter w(b.data(), b.size());
    w.u32(1);
    SerialSettings().bWrite(w);
    w.u32(0);
    w.u32(p.uBytes);
    for (size_t i = 0; i < p.uRecords; ++i) SlaveAttachRecord{static_cast<int32_t>(i + 1), 1, 1}.bWrite(w);
    ASSERT_TRUE(w.bOk());
    ModbusSlaveConfig c;
    saltrune::ByteReader r(b.data(), b.size());
    EXPECT_EQ(c.bReadBody(r), p.bOk) << p.what;
    if (p.bOk) {
        EXPECT_EQ(c.atts.size(), p.uBytes / 8);
    } else {
        EXPECT_TRUE(c.atts.empty());
    }
}

// Two records are 16 bytes, so 24 announced cannot be met. 0xFFFFFFF8 is a multiple of 8 and has
// to fail on the bytes in hand, while the 257 records are all present and fail on the limit of
// 256.
INSTANTIATE_TEST_SUITE_P(Cases, SlaveConfigBody,
                         ::testing::Values(BadBody{"none", 0, 0, true}, BadBody{"two", 16, 2, true},
                                           BadBody{"fewer records than announced", 24, 2, false},
                                           BadBody{"not a multiple of 8", 12, 2, false},
                                           BadBody{"huge count", 0xFFFFFFF8u, 2, false},
                                           BadBody{"above the limit", 8 * 257, 257, false},
                                           BadBody{"at the limit", 8 * 256, 256, true}));

TEST(SlaveConfig, ShortFixedPartFails) {
    std::vector<uint8_t> b(ModbusSlaveConfig::BODY_FIXED - 1);
    ModbusSlaveConfig c;
    saltrune::ByteReader r(b.data(), b.size());
    EXPECT_FALSE(c.bReadBody(r));
}

TEST(SlaveConfig, WriterRefusesTooManyAttachments) {
    ModbusSlaveConfig c;
    c.atts.resize(ModbusSlaveConfig::MAX_ATTACH + 1);
    std::vector<uint8_t> b(c.uSize());
    saltrune::ByteWriter w(b.data(), b.size());
    EXPECT_FALSE(c.bWrite(w));
}

}  // namespace
