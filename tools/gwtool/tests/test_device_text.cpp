#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture.hpp"
#include "device_text.hpp"

namespace gwtool {
namespace {

namespace fs = std::filesystem;
using test::sPrinted;

// Every form of the circuit lines ends its last line, whatever the type.
TEST(DeviceText, CircuitLinesEndWithALineEnd) {
    struct Case {
        int32_t iType;
        int32_t iHandshake;
        const char* sTail;
    };
    const Case cases[] = {
        {saltrune::MasterNodeStatus::TYPE_SERIAL, 1, "Circuit Type=DIRECT on COM2\nBaudRate=9600\nHandshake=FULL\n"},
        {saltrune::MasterNodeStatus::TYPE_SERIAL, 9, "Circuit Type=DIRECT on COM2\nBaudRate=9600\nHandshake=\n"},
        {saltrune::MasterNodeStatus::TYPE_TCP, 0, "Circuit Type=TCP/IP  10.1.2.3:14\n"},
        {saltrune::MasterNodeStatus::TYPE_PIC_MODEM, 0, "Circuit Type=<7>\n"},
    };
    for (const Case& c : cases) {
        saltrune::MasterNodeStatus st;
        st.iCircuitType = c.iType;
        st.iPort = 14;
        st.auRecord[11 - 9] = 9600;        // serial: the baud rate
        st.auRecord[12 - 9] = 0x0302010Au;  // TCP: the address, in memory order
        st.auRecord[17 - 9] = static_cast<uint32_t>(c.iHandshake);
        const std::string got = sPrinted([&](std::FILE* f) { vPrintCircuit(f, st); });
        EXPECT_TRUE(got.starts_with("Circuit=CONNECTED\nLast Poll Retries=0\n")) << got;
        EXPECT_TRUE(got.ends_with(c.sTail)) << c.iType << ": " << got;
    }
}

class MasterOfRtu : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gwtool-master-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void vTouch(const std::string& name) {
        std::FILE* f = std::fopen((dir_ / name).c_str(), "w");
        ASSERT_NE(f, nullptr) << name;
        std::fclose(f);
    }
    fs::path dir_;
};

// The master is named by the RTU's own file, whichever master it is; the
// tag file and other RTUs' files do not count.
TEST_F(MasterOfRtu, NamedByTheRtusFile) {
    for (const char* n : {"Tags00004.1.cfg", "DnpPoller00004.1.cfg", "ModbusPoller00014.1.cfg", "SCAN.1.cfg",
                          "DnpPoller00004.2.cfg", "Launch.conf", "S7Poller00040.1.cfg"})
        vTouch(n);
    struct Case {
        uint16_t uRtu;
        const char* sMaster;
    };
    const Case cases[] = {{4, "DnpPoller"}, {14, "ModbusPoller"}, {40, "S7Poller"}, {5, ""}, {0, ""}};
    for (const Case& c : cases) EXPECT_EQ(sMasterOfRtu(dir_.string(), c.uRtu), c.sMaster) << c.uRtu;
    EXPECT_EQ(sMasterOfRtu((dir_ / "none").string(), 4), "");
}

// An RTU with only its tag file, or a file with no name before its number,
// has no master.
TEST_F(MasterOfRtu, TagFileOrBareNumberNamesNone) {
    vTouch("Tags00006.1.cfg");
    vTouch("00007.1.cfg");
    EXPECT_EQ(sMasterOfRtu(dir_.string(), 6), "");
    EXPECT_EQ(sMasterOfRtu(dir_.string(), 7), "");
}

}  // namespace
}  // namespace gwtool
