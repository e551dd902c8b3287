// The network Modbus slave's configuration record: its file layout and the
// bounds of its reader.
#include <gtest/gtest.h>

#include "hex_bytes.hpp"

#include <string>
#include <vector>

#include "saltrune/files/slave_tcp_config.hpp"

namespace {

using saltrune::ModbusTcpSlaveConfig;
using Bytes = std::vector<uint8_t>;

using modbus_test::hex;

// Two attachments with differing values, one of them 0xFFFF, so that swapped or narrowed fields
// and a wrong offset for the second entry show up.
ModbusTcpSlaveConfig sample() {
    ModbusTcpSlaveConfig c;
    c.uPort = 502;
    c.uIdleSeconds = 30;
    c.uFlags = 0x91;
    c.atts = {{1, 1, 5}, {247, 0xFFFF, 3}};
    return c;
}

// Numbers are little-endian: port 502 is 0x01F6, written F6 01 00 00. The field before the
// attachments holds their size in bytes, not their number: 0x10 = 16 for two entries of 4 + 2 + 2
// bytes.
const char* kSampleFile =
    "0100 0100 F6010000 1E000000 91000000 10000000"
    "01000000 0100 0500 F7000000 FFFF 0300";

TEST(TcpSlaveConfig, WritesTheFileLayout) { EXPECT_EQ(sample().vFile(), hex(kSampleFile)); }

TEST(TcpSlaveConfig, ReadsWhatWasWritten) {
    const Bytes f = sample().vFile();
    saltrune::ByteReader r(f.data(), f.size());
    ModbusTcpSlaveConfig c;
    ASSERT_TRUE(c.bReadFile(r));
    EXPECT_EQ(c, sample());
}

// The 8 bytes skipped are the two leading 16-bit words and the 32-bit port, so uPort is not
// compared here.
TEST(TcpSlaveConfig, ReadsFromOffset8AsTheDaemonLeavesIt) {
    const Bytes f = hex(kSampleFile);
    saltrune::ByteReader r(f.data() + 8, f.size() - 8);
    ModbusTcpSlaveConfig c;
    ASSERT_TRUE(c.bReadAfterPort(r));
    EXPECT_EQ(c.uIdleSeconds, 30u);
    EXPECT_EQ(c.uFlags, 0x91u);
    EXPECT_EQ(c.atts, sample().atts);
}

// The count of 7 is followed by 7 bytes, so only the multiple-of-8 rule can refuse it. 0xFFFFFFF8
// is a multiple of 8 and has to be refused for its size. 0x0808 = 2056 is 257 entries of 8.
TEST(TcpSlaveConfig, MalformedBodiesAreRefused) {
    struct Case {
        const char* name;
        const char* body;  // after the port
    } cases[] = {
        {"empty", ""},
        {"no attachment count", "1E000000 91000000"},
        {"count not a multiple of 8", "1E000000 91000000 07000000 01000000 010005"},
        {"count beyond the file", "1E000000 91000000 10000000 01000000 0100 0500"},
        {"huge count", "1E000000 91000000 F8FFFFFF"},
        {"more than 256 attachments", "1E000000 91000000 08080000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = hex(c.body);
        saltrune::ByteReader r(b.data(), b.size());
        ModbusTcpSlaveConfig cfg;
        EXPECT_FALSE(cfg.bReadAfterPort(r));
    }
}

// A byte count of zero is a present count, unlike the missing one refused above.
TEST(TcpSlaveConfig, NoAttachmentsIsAValidRecord) {
    const Bytes b = hex("00000000 10000000 00000000");
    saltrune::ByteReader r(b.data(), b.size());
    ModbusTcpSlaveConfig cfg;
    ASSERT_TRUE(cfg.bReadAfterPort(r));
    EXPECT_TRUE(cfg.atts.empty());
}

TEST(TcpSlaveConfig, OtherVersionIsRefused) {
    Bytes f = sample().vFile();
    // Low byte of the leading 16-bit word, which vFile() writes as 1; the rest stays valid.
    f[0] = 2;
    saltrune::ByteReader r(f.data(), f.size());
    ModbusTcpSlaveConfig c;
    EXPECT_FALSE(c.bReadFile(r));
}

}  // namespace
