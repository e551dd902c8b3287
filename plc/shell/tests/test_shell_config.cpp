// The module's configuration after its header: the options in the channel
// word, the two halves of the RTU word, the port list, and the globals the
// module sets from them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "shell.hpp"

namespace plc = saltrune::plc;
using saltrune::PlcModuleConfig;
using saltrune::PlcSerialPort;

namespace {

PlcModuleConfig xConfig(uint32_t uChannelWord) {
    PlcModuleConfig c;
    std::memcpy(c.head.acName, "PUMPSTATION0001X", 16);  // all 16 bytes, no NUL
    c.head.uChannelWord = uChannelWord;
    c.head.uCircuit = 2;
    c.head.wRtu = 12;
    c.head.wSegmentRtu = 5;
    c.head.uLinkPort = 80;
    c.head.primary.baud = 38400;
    for (uint32_t p : {3u, 17u}) {
        PlcSerialPort s;
        s.uPort = p;
        s.settings.baud = 1200 * p;
        c.ports.push_back(s);
    }
    return c;
}

std::vector<uint8_t> xBody(const PlcModuleConfig& c) {
    std::vector<uint8_t> f = c.vFile();
    return {f.begin() + ModuleConfigHeader::SIZE, f.end()};
}

}  // namespace

TEST(ShellConfig, ChannelWordOptions) {
    struct Case {
        uint32_t uWord;
        uint32_t uChannel;
        bool bLinux3_12;
        bool bNotHarl;
    };
    const Case cases[] = {
        {0x00000003, 3, false, false},
        {0x80000003, 3, true, false},
        {0x40000003, 3, false, true},
        {0xC0000003, 3, true, true},
        // Bit 31 cuts the word to 16 bits; without it nothing is cut.
        {0x80120003, 3, true, false},
        {0x00120003, 0x00120003, false, false},
        {0x40120003, 0x00120003, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uWord);
        plc::ShellConfig out;
        ASSERT_TRUE(plc::bReadShellConfig(xBody(xConfig(c.uWord)), out));
        EXPECT_EQ(out.uChannel, c.uChannel);
        EXPECT_EQ(out.bLinux3_12, c.bLinux3_12);
        EXPECT_EQ(out.bNotHarl, c.bNotHarl);
    }
}

TEST(ShellConfig, RtuWordPortsAndTheGlobalsTheyGoTo) {
    const std::vector<uint8_t> body = xBody(xConfig(0x80000003));
    // The RTU word as the compiler lays it out: segment RTU high, PLC RTU low.
    uint32_t uRtuWord = 0;
    std::memcpy(&uRtuWord, body.data() + 24, 4);
    EXPECT_EQ(uRtuWord, (5u << 16) | 12u);

    plc::ShellConfig c;
    ASSERT_TRUE(plc::bReadShellConfig(body, c));
    EXPECT_EQ(c.sAppName, "PUMPSTATION0001X");
    EXPECT_EQ(c.wRtu, 12);
    EXPECT_EQ(c.wSegmentRtu, 5);
    EXPECT_EQ(c.uCircuit, 2u);
    EXPECT_EQ(c.uLinkPort, 80u);
    EXPECT_EQ(c.xLinkSettings.baud, 38400u);
    ASSERT_EQ(c.ports.size(), 2u);

    plc::vApplyShellConfig(c);
    const plc::Tca& t = plc::xTca();
    EXPECT_STREQ(t.acAppName, "PUMPSTATION0001");  // the context's field keeps its NUL
    EXPECT_EQ(t.uChannel, 3u);
    EXPECT_EQ(t.uCircuit, 2u);
    EXPECT_EQ(plc::_lSegChannel, 3u);
    EXPECT_EQ(plc::_lSegRtuAddr, 5u);
    EXPECT_TRUE(plc::xOsSettings().bLinux3_12);
    EXPECT_FALSE(plc::xOsSettings().bNotHarlHardware);
    EXPECT_EQ(plc::xMailLink().uRtuAddr, 12u);
    EXPECT_EQ(plc::xMailLink().uPort, 80u);
    ASSERT_EQ(plc::_lNumKalPorts, 2);
    ASSERT_NE(plc::_pKalCfg, nullptr);
    EXPECT_EQ(plc::_pKalCfg[0].uPort, 3u);
    EXPECT_EQ(plc::_pKalCfg[1].uPort, 17u);
    EXPECT_EQ(plc::_pKalCfg[1].settings.baud, 1200u * 17);

    // A later configuration without ports leaves none behind.
    PlcModuleConfig none = xConfig(0x40000001);
    none.ports.clear();
    ASSERT_TRUE(plc::bReadShellConfig(xBody(none), c));
    plc::vApplyShellConfig(c);
    EXPECT_EQ(plc::_lNumKalPorts, 0);
    EXPECT_EQ(plc::_pKalCfg, nullptr);
    EXPECT_FALSE(plc::xOsSettings().bLinux3_12);
    EXPECT_TRUE(plc::xOsSettings().bNotHarlHardware);
    plc::xOsSettings() = {};
    plc::xMailLink() = plc::MailLink{};
}

TEST(ShellConfig, BodiesTheReaderRefuses) {
    const std::vector<uint8_t> good = xBody(xConfig(3));
    plc::ShellConfig c;
    // Every cut short of the whole body, one entry less than announced included.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(plc::bReadShellConfig({good.data(), n}, c));
    }
    // A port count beyond what the board holds.
    std::vector<uint8_t> big = good;
    const uint32_t uMany = 100000;
    std::memcpy(big.data() + 68, &uMany, 4);
    EXPECT_FALSE(plc::bReadShellConfig(big, c));
}
