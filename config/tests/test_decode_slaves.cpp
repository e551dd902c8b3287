// Slave service and slave attachment objects: decoders, reports and the
// bounds of their tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slaves/decode_attach.hpp"
#include "slaves/decode_slaves.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "front/uff_object.hpp"
#include "slaves/slaves_rows.hpp"

namespace {

using uff_test::Bytes;
using uff_test::Le;
using namespace uff;

// Each test builds a raw object image in memory, hands it straight to one decoder body and then
// looks at three results: the nodes appended under M.slv, the report text in sConsole() and the
// log text in sDbg(). Nodes and text pile up within a test, so loops that check a single case
// first call vResetModel() or vClearStreams().
class SlaveObjects : public uff_test::ModelFixture {
protected:
    // Runs the body the name tests would pick for the object.
    UffObject& Run(const char* name, Bytes bytes, ObjectBody body) {
        // The bytes are moved into the object before the body runs, so the decoder sees exactly
        // the length the test built. Tests rely on that length to probe the bounds checks.
        UffObject& o = xObject(name, std::move(bytes));
        body(o);
        return o;
    }
};

// Builds a 26-byte record: service, port and master address as 16-bit words, then link timeout
// 1000, link retries 3, application timeout 5000, event pacing 250 and RBE retries 2 as 32-bit
// words. The port sits at byte offset 2, which the renumbering test reads back directly.
Bytes vDnpSlave(int16_t service, uint16_t port, uint16_t master = 3) {
    return Le{}.u16(static_cast<uint16_t>(service)).u16(port).u16(master).u32(1000).u32(3).u32(5000).u32(250).u32(2).b;
}

// Builds a converter object: an 8-byte head of service, port and 32-bit table size, followed by
// the rows. A row must have 14 words, because the size is worked out as 28 bytes per row; two rows
// announce 56. Passing a value of 0 or more for announced replaces that figure, so a test can
// claim a table longer than the bytes that follow.
Bytes vMbConv(uint16_t service, uint16_t port, const std::vector<std::vector<uint16_t>>& rows, long announced = -1) {
    Le o;
    o.u16(service).u16(port).u32(announced < 0 ? static_cast<uint32_t>(rows.size() * 28) : static_cast<uint32_t>(announced));
    for (const auto& r : rows)
        for (uint16_t w : r) o.u16(w);
    return o.b;
}

// ------------------------------------------------------------ reports of the service objects

TEST_F(SlaveObjects, ServiceReports) {
    struct Case {
        const char* name;
        Bytes bytes;
        ObjectBody body;
        std::string text;
    };
    // The expected texts leave out the object header, which the loop builds from name and size.
    // Serial ports appear renumbered: the objects hold 5 and 4, the reports show 17 and 16. In the
    // converter rows, the Byte and Word columns turn 1 and 0 into Yes and No, and addresses such
    // as 40001 and 65535 must print unsigned.
    const std::vector<Case> cases = {
        {"comslave01", Le{}.u16(22).u16(5).b, vBodyComSlave,
         "\n  Service     : 22 (Modbus Serial Slave)\n  Comm Port   : 17"},
        {"netslave03", Le{}.u16(1020).u16(502).u16(60).b, vBodyNetSlave,
         "\n1020=32Bit_LE : 1021=16Bit_LE : 1022=16Bit_BE : 1023=32Bit_BE"
         "\n  Service     : 1020 (Modbus Network Slave)\n  IP Port     : 502\n  Time To Live: 60 seconds"},
        {"mbtcpslv04", Le{}.u16(2023).u16(1502).u16(30).b, vBodyNetSlave,
         "\n  2020=32bit-LE, 2021=16bit-LE, 2022=16bit-BE, 2023=32bit-BE"
         "\n  Service     : 2023 (Modbus-TCP Network Slave)\n  IP Port     : 1502\n  Time To Live: 30 seconds"},
        {"netdnpslv2", vDnpSlave(141, 20000), vBodyNetDnpSlv,
         "\n  Service     : 141 (DNP3 Network Slave)\n  IP Port     : 20000\n  Master Adddr: 3"
         "\n  Link Timeout: 1000 mSec\n  Link Retries: 3\n  Appl Timeout: 5000 mSec\n  Event Pacing: 250 mSec"
         "\n  Rbe Retries : 2"},
        {"comdnpslv1", vDnpSlave(142, 4), vBodyComDnpSlv,
         "\n  Service     : 142 (DNP3 Serial Slave)\n  Comm Port   : 16\n  Master Adddr: 3"
         "\n  Link Timeout: 1000 mSec\n  Link Retries: 3\n  Appl Timeout: 5000 mSec\n  Event Pacing: 250 mSec"
         "\n  Rbe Retries : 2"},
        {"dnp3cfg", Le{}.u16(1).u16(500).u16(3).u16(800).u16(0).u16(2000).u16(3).u16(6).u16(5).u16(1).b,
         vBodyDnp3Cfg,
         "\n  Link Layer Confirm Mode : Yes\n  Link Layer Confirm Time : 500 mSec\n  Link Layer Confirm Retry: 3"
         "\n  App Layer Confirm Time  : 800 mSec\n  Permit Unsolicited Msgs : No"
         "\n  Unsolicit Msg RetryDelay: 2000 mSec"
         "\n  Analog Input Format     : 3 (3=SI16,4=UI16,5=SI32,6=UI32 )"
         "\n  Analog Output Format    : 6 (3=SI16,4=UI16,5=SI32,6=UI32 )"
         "\n  Counter Format          : 5 (3=SI16,4=UI16,5=SI32,6=UI32 )\n  Scan For Event Data     : Yes"},
        {"bacnetslvip1", Le{}.u16(145).u32(47808).u32(60).u32(100).b, vBodyBacnetSlvIp,
         "\n  Service     : 145 (BACnet Slave)\n  Network Port: 47808\n  Time To Live: 60 secs"
         "\n  Scan Pacing : 100 msec"},
        {"bacnetipweb", Le{}.text("eth0", 16).u32(47808).u32(1234).u32(8080).b, vBodyBacnetIpWeb,
         "\n  Physical Interface : eth0\n  BACnet Network Port: 47808\n  Master Address     : 1234"
         "\n  HTTP Server Port   : 8080"},
        {"mbconva2",
         vMbConv(26, 5, {{1, 3, 100, 10, 16, 1, 0, 2, 17, 40001, 5, 0, 0, 9}, {2, 6, 0, 1, 0, 0, 1, 3, 18, 65535, 4, 1, 2, 3}}),
         vBodyMbConvA,
         "\n  Service     : 26 (Modbus Convert Async)\n  Comm Port   : 17\n"
         "\n  Slav Cmd OffSet Count Bits Byte Word Chn Rtu RTDBa Type Sp1 Sp2 Sp3"
         "\n     1   3    100    10   16  Yes   No   2  17 40001    5   0   0 9"
         "\n     2   6      0     1    0   No  Yes   3  18 65535    4   1   2 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The model is not reset here, so nodes from earlier cases remain; only the console text
        // of the current case is compared.
        vClearStreams();
        const UffObject& o = Run(c.name, c.bytes, c.body);
        char head[64];
        // The size is right-aligned in seven columns, and 128 is the offset expected in the header
        // of these objects.
        std::snprintf(head, sizeof head, "\n\n@@%s@@ %7u bytes @ 128", c.name, static_cast<unsigned>(c.bytes.size()));
        // The whole console is compared, not searched, so stray output before or after the report
        // fails the case.
        EXPECT_EQ(sConsole(), head + c.text);
        // A report printed in full leaves bSkipPause clear; the abbreviated mode test expects the
        // opposite.
        EXPECT_FALSE(o.bSkipPause);
    }
}

TEST_F(SlaveObjects, DialUpDnpFormWithTheOldStyleOption) {
    // This option makes the serial DNP body read its object in the dial-up layout instead of the
    // 26-byte record that vDnpSlave builds.
    S._alCustFlags[OPT_QH5_DNP_OBJECTS] = 1;
    Le o;
    // The two 0xEEEE words mark positions that do not show up in the report. If the decoder read a
    // neighbouring field one word off, 61166 would appear in place of the 5 or 60 minutes. The 11
    // words and three 32-byte strings make the 118 bytes shown in the header.
    o.u16(142).u16(4).u16(7).u16(64).u16(0).u16(15).u16(0xEEEE).u16(5).u16(0xEEEE).u16(60).u16(3);
    o.text("ATZ", 32).text("ATDT5551234", 32).text("+++ATH", 32);
    Run("comdnpslv3", o.b, vBodyComDnpSlv);
    Run("netdnpslv4", vDnpSlave(141, 20000), vBodyNetDnpSlv);
    // The dial-up form is reported only; the network outstation is still configured.
    ASSERT_EQ(M.slv.dnpOutstations.size(), 1u);
    // Number 4 comes from netdnpslv4, which proves that the single node is the network one and not
    // comdnpslv3.
    EXPECT_EQ(M.slv.dnpOutstations.head()->uNumber, 4u);
    // The console also holds the second object's report, so the dial-up text is searched for
    // instead of compared as a whole.
    const std::string con = sConsole();
    EXPECT_NE(con.find("@@comdnpslv3@@     118 bytes @ 128"
                       "\n Service   : 142\n Port      : 16\n MastAdr   : 7\n EvtBfrSiz : 64\n ConnType  : MastDialup"
                       "\n DialIntrvl: 15 minutes\n OnLinTime : 5 minutes\n HlthDialIn: 60 minutes\n DialRtryCnt: 3"
                       "\n Init String: ATZ\n Dial String: ATDT5551234\n HangUp Strn: +++ATH"),
              std::string::npos)
        << con;
}

// ------------------------------------------------------------ decoders

TEST_F(SlaveObjects, ModeTables) {
    struct Row {
        uint32_t service, mode;
    };
    // The service numbers just outside the known ones, 20 and 26, must give 0, the value that
    // stands for an unknown service.
    for (const Row& r : {Row{21, 3}, {22, 1}, {23, 5}, {24, 0x83}, {25, 0x81}, {20, 0}, {26, 0}})
        EXPECT_EQ(uComSlaveMode(r.service), r.mode) << r.service;
    // The modes are built from bits: 0x02 goes with the 32-bit services, 0x80 with the big-endian
    // ones and 0x10 with the 202x numbers. So 1020 (32-bit LE) is 0x03, 1022 (16-bit BE) is 0x81,
    // and 2023 (32-bit BE) is 0x93.
    for (const Row& r : {Row{1020, 0x03}, {1021, 0x01}, {1022, 0x81}, {1023, 0x83}, {2020, 0x13}, {2021, 0x11},
                         {2022, 0x91}, {2023, 0x93}, {1024, 0}, {2019, 0}})
        EXPECT_EQ(uNetSlaveMode(r.service), r.mode) << r.service;
    // The converter has its own table: service 25 is mode 1 here but 0x81 for a serial slave, so
    // the two lookups cannot be shared.
    for (const Row& r : {Row{25, 1}, {26, 5}, {27, 3}, {28, 7}, {24, 0}, {29, 0}})
        EXPECT_EQ(uMbConvMode(r.service), r.mode) << r.service;

    // An unknown service configures the slave without mode bits, with a log line.
    Run("comslave07", Le{}.u16(99).u16(1).b, vBodyComSlave);
    ASSERT_EQ(M.slv.comSlaves.size(), 1u);
    EXPECT_EQ(M.slv.comSlaves.head()->uFlags, 0u);
    EXPECT_NE(sDbg().find("ERROR: ComSlave07 has unknown Service 99; mode 0\n"), std::string::npos);
}

// Decodes one object of several kinds and checks the nodes field by field. The node number comes
// from the digits at the end of the object name, so comslave12 gives 12 and netslave2 gives 2.
TEST_F(SlaveObjects, NodesOfTheServiceObjects) {
    Run("comslave12", Le{}.u16(24).u16(0xFFFF).b, vBodyComSlave);
    Run("netslave2", Le{}.u16(1022).u16(502).u16(60).b, vBodyNetSlave);
    Run("mbtcpslv1", Le{}.u16(2021).u16(1502).u16(30).b, vBodyNetSlave);
    Run("bacnetslvip3", Le{}.u16(145).u32(47808).u32(60).u32(100).b, vBodyBacnetSlvIp);
    Run("bacnetslvip4", Le{}.u16(146).u32(47808).u32(60).u32(100).b, vBodyBacnetSlvIp);
    // An empty table is valid: the node is still made, with a table size of 0.
    Run("mbconva9", vMbConv(28, 2, {}), vBodyMbConvA);

    const ComSlaveNode& cs = *M.slv.comSlaves.head();
    EXPECT_EQ(cs.uNumber, 12u);
    EXPECT_EQ(cs.uFlags, 0x83u);
    EXPECT_EQ(cs.lPort, -1);  // signed: -1 stays

    // Both network kinds share one list, in file order.
    ASSERT_EQ(M.slv.netSlaves.size(), 2u);
    const NetSlaveNode& a = *M.slv.netSlaves.head();
    // The second node is the Modbus-TCP one although its number is lower, because the list keeps
    // the order of decoding and is not sorted by number.
    const NetSlaveNode& b = M.slv.netSlaves[1];
    EXPECT_EQ(a.uNumber, 2u);
    EXPECT_EQ(a.uFlags, 0x81u);
    EXPECT_EQ(a.uIpPort, 502u);
    EXPECT_EQ(a.uTtl, 60u);
    EXPECT_EQ(b.uNumber, 1u);
    EXPECT_EQ(b.uFlags, 0x11u);

    ASSERT_EQ(M.slv.bacnetSlaves.size(), 2u);
    const BacnetSlaveNode& ip = *M.slv.bacnetSlaves.head();
    EXPECT_EQ(ip.uNumber, 3u);
    // Service 145 maps to kind 3 and has its port, time to live and pacing filled in; the 146
    // object below carries the same values but gets kind 1 and keeps a port of 0.
    EXPECT_EQ(ip.uKind, 3u);
    EXPECT_EQ(ip.uUdpPort, 47808u);
    EXPECT_EQ(ip.uTtl, 60u);
    EXPECT_EQ(ip.uScanPacing, 100u);
    const BacnetSlaveNode& other = M.slv.bacnetSlaves[1];
    EXPECT_EQ(other.uService, 146u);
    EXPECT_EQ(other.uKind, 1u);
    EXPECT_EQ(other.uUdpPort, 0u);  // only number, service and kind for other services

    const MbConvNode& mc = *M.slv.mbConvs.head();
    EXPECT_EQ(mc.uNumber, 9u);
    EXPECT_EQ(mc.uMode, 7u);
    EXPECT_EQ(mc.uPort, 2u);
    EXPECT_EQ(mc.uTableBytes, 0u);
}

// Checks where renumbering starts and what it adds. With the option off, 3 stays and 4 becomes 16,
// a shift of 12. With it on, a serial slave keeps 7 and moves 8 to 16, while converter port 60
// still becomes 72.
TEST_F(SlaveObjects, ComNumbersAreRenumberedInTheNodeAndTheObjectStays) {
    struct Case {
        const char* name;
        ObjectBody body;
        bool option;
        uint16_t in, out;
    };
    const Case cases[] = {
        {"comslave01", vBodyComSlave, false, 3, 3},           {"comslave01", vBodyComSlave, false, 4, 16},
        {"comslave01", vBodyComSlave, true, 7, 7},            {"comslave01", vBodyComSlave, true, 8, 16},
        {"comslave01", vBodyComSlave, false, 0xFFFF, 0xFFFF},  // -1, signed
        {"mbconva1", vBodyMbConvA, false, 5, 17},             {"mbconva1", vBodyMbConvA, true, 60, 72},
        {"comdnpslv1", vBodyComDnpSlv, false, 4, 16},
        // Unsigned: 65535 would not fit once renumbered and stays, reported.
        {"comdnpslv1", vBodyComDnpSlv, false, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.in << " option " << c.option);
        // The checks below read the head of each list, so a node left over from the previous case
        // would be tested in place of the new one.
        vResetModel();
        vClearStreams();
        S._alCustFlags[OPT_H4_ONBOARD_COM4_7] = c.option;
        // Each body gets a record with a service it knows. All three layouts hold the port in the
        // second 16-bit word, which lets one check on bytes 2 and 3 serve them all.
        Bytes b = c.body == vBodyMbConvA ? vMbConv(25, c.in, {}) : c.body == vBodyComDnpSlv ? vDnpSlave(142, c.in)
                                                                                            : Le{}.u16(21).u16(c.in).b;
        UffObject& o = Run(c.name, b, c.body);
        EXPECT_EQ(o.pData[2] | (o.pData[3] << 8), c.in) << "the loaded object is never edited";
        // The node fields differ in type, so they are brought to a common unsigned value. A serial
        // slave's -1 is cut to 16 bits and compares as 65535.
        const uint32_t port = c.body == vBodyMbConvA    ? M.slv.mbConvs.head()->uPort
                              : c.body == vBodyComDnpSlv ? static_cast<uint32_t>(M.slv.dnpOutstations.head()->lPort)
                                                         : static_cast<uint16_t>(M.slv.comSlaves.head()->lPort);
        EXPECT_EQ(port, c.out);
        const bool reported = sDbg().find("renumbers to") != std::string::npos;
        // Only the unsigned DNP port is reported: 65535 plus 12 is 65547, beyond 16 bits. The
        // serial slave with the same bytes reads them as -1, which lies below the renumbering
        // range and needs no message.
        EXPECT_EQ(reported, c.in == 0xFFFF && c.body == vBodyComDnpSlv);
    }
    // The model still holds the last case. The port must be a positive 65535 here, which tells it
    // apart from the -1 a signed read would give.
    EXPECT_EQ(M.slv.dnpOutstations.head()->lPort, 0xFFFF);
}

TEST_F(SlaveObjects, DnpOutstationKindAndRbeClass) {
    struct Case {
        bool extra;
        const char* name;
        int16_t service;
        uint32_t kind, rbe;
    };
    // The expected RBE class follows the low bit of the outstation number with the option off, so
    // 2 gives 0 and 5 gives 1. With the option on it follows the low two bits, so 3 gives 3 and 6
    // gives 2. Service 140 is neither network nor serial and gets kind 0, yet the node is still
    // made.
    const Case cases[] = {
        {false, "netdnpslv1", 141, DNP_KIND_NETWORK, 1}, {false, "comdnpslv3", 142, DNP_KIND_SERIAL, 1},
        {false, "netdnpslv2", 141, DNP_KIND_NETWORK, 0}, {true, "netdnpslv1", 141, DNP_KIND_NETWORK, 1},
        {true, "netdnpslv3", 141, DNP_KIND_NETWORK, 3},  {true, "netdnpslv6", 141, DNP_KIND_NETWORK, 2},
        {false, "netdnpslv5", 140, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vResetModel();
        S._alCustFlags[OPT_EXTRA_RBE_FLAGS] = c.extra;
        // The first letter of the name selects the body, n for network and c for serial. Master
        // address 9 replaces the builder's default of 3, so a fixed value could not pass.
        Run(c.name, vDnpSlave(c.service, 20000, 9), c.name[0] == 'n' ? vBodyNetDnpSlv : vBodyComDnpSlv);
        ASSERT_EQ(M.slv.dnpOutstations.size(), 1u);
        const DnpOutstationNode& n = *M.slv.dnpOutstations.head();
        EXPECT_EQ(n.uKind, c.kind);
        EXPECT_EQ(n.uRbeClass, c.rbe);
        EXPECT_EQ(n.uMasterAddress, 9u);
        EXPECT_EQ(n.uLinkTimeout, 1000u);
        EXPECT_EQ(n.uLinkRetries, 3u);
        EXPECT_EQ(n.uApplTimeout, 5000u);
        EXPECT_EQ(n.uEventPacing, 250u);
        EXPECT_EQ(n.uRbeRetries, 2u);
    }
}

// The loaded object is only read: a second decode of the same object (a
// second walk of the image) renumbers from the number the object holds.
TEST_F(SlaveObjects, DecodingTheSameObjectTwiceRenumbersOnce) {
    S._alCustFlags[OPT_H4_ONBOARD_COM4_7] = 0;  // 4 becomes 16
    // These references are used after further objects have been added, so the fixture's storage
    // must not move objects it already holds.
    UffObject& cs = xObject("comslave01", Le{}.u16(21).u16(4).b);
    UffObject& dnp = xObject("comdnpslv1", vDnpSlave(142, 4));
    UffObject& mc = xObject("mbconva1", vMbConv(25, 4, {}));
    // If a body wrote 16 back into its object, the second pass would start from 16 instead of 4
    // and could shift the port again.
    for (int run = 0; run < 2; ++run) {
        vBodyComSlave(cs);
        vBodyComDnpSlv(dnp);
        vBodyMbConvA(mc);
    }
    for (const ComSlaveNode& n : M.slv.comSlaves) EXPECT_EQ(n.lPort, 16);
    for (const DnpOutstationNode& n : M.slv.dnpOutstations) EXPECT_EQ(n.lPort, 16);
    for (const MbConvNode& n : M.slv.mbConvs) EXPECT_EQ(n.uPort, 16u);
    // Two passes over three objects give six nodes, because decoding appends and does not replace.
    // The count also keeps the loops above from passing on empty lists.
    EXPECT_EQ(M.slv.comSlaves.size() + M.slv.dnpOutstations.size() + M.slv.mbConvs.size(), 6u);
}

// The web tool has no list: a second object overwrites the single bacnetIpTool, while the counter
// still goes up to 2.
TEST_F(SlaveObjects, LastBacnetToolWins) {
    Run("bacnetipweb", Le{}.text("eth0", 16).u32(1).u32(2).u32(3).b, vBodyBacnetIpWeb);
    Run("bacnetipweb", Le{}.text("eth1", 16).u32(4).u32(5).u32(6).b, vBodyBacnetIpWeb);
    EXPECT_EQ(M.slv._wNumBACnetTool, 2);
    const BacnetIpTool& t = M.slv.bacnetIpTool;
    EXPECT_EQ(t.sInterface, "eth1");
    EXPECT_EQ(t.uPort, 4u);
    EXPECT_EQ(t.uMaster, 5u);
    EXPECT_EQ(t.uHttp, 6u);
}

TEST_F(SlaveObjects, AbbreviatedReportPrintsNothingAndConfiguresAll) {
    S.AbbrOut = 1;
    const UffObject& a = Run("comslave01", Le{}.u16(21).u16(1).b, vBodyComSlave);
    const UffObject& b = Run("mbtcpslv01", Le{}.u16(2021).u16(502).u16(0).b, vBodyNetSlave);
    const UffObject& c = Run("satt0101", Le{}.u16(5).u16(2).u16(1).u16(17).b, vBodySatt);
    // Twenty zero bytes are a full record, so this object passes the length check and its silence
    // is due to AbbrOut alone.
    const UffObject& d = Run("dnp3cfg", Bytes(20), vBodyDnp3Cfg);
    EXPECT_TRUE(a.bSkipPause && b.bSkipPause && c.bSkipPause && d.bSkipPause);
    EXPECT_EQ(sConsole(), "");
    EXPECT_EQ(M.slv.comSlaves.size(), 1u);
    EXPECT_EQ(M.slv.netSlaves.size(), 1u);
    EXPECT_EQ(M.slv.slaveAttaches.size(), 1u);
}

// Gives each decoder one byte less than it needs, which pins the exact limit. For kinds with a
// table or lists behind a fixed part, the limit covers the fixed part only.
TEST_F(SlaveObjects, ShortObjectsAreReportedAndNotConfigured) {
    struct Case {
        const char* name;
        ObjectBody body;
        size_t need;
    };
    const Case cases[] = {
        {"comslave01", vBodyComSlave, COMSLAVE_RECORD},    {"netslave01", vBodyNetSlave, NETSLAVE_RECORD},
        {"netdnpslv1", vBodyNetDnpSlv, DNPSLV_RECORD},     {"comdnpslv1", vBodyComDnpSlv, DNPSLV_RECORD},
        {"dnp3cfg", vBodyDnp3Cfg, DNP3CFG_RECORD},         {"bacnetslvip1", vBodyBacnetSlvIp, BACNETSLV_RECORD},
        {"bacnetipweb", vBodyBacnetIpWeb, BACNETWEB_RECORD}, {"mbconva1", vBodyMbConvA, MBCONVA_FIXED},
        {"satt0101", vBodySatt, SATT_FIXED},               {"bacsatt101", vBodyBacSatt, BACSATT_RECORD},
        {"dnpsatt0101", vBodyDnpSatt, DNPSATT_FIXED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vResetModel();
        vClearStreams();
        Run(c.name, Bytes(c.need - 1, 0), c.body);
        EXPECT_NE(sDbg().find("has " + std::to_string(c.need - 1) + " bytes, its record needs " +
                              std::to_string(c.need) + "; not configured"),
                  std::string::npos);
        // The counts of all node lists and the web tool counter are summed, so a short object that
        // lands in the wrong list is caught too.
        EXPECT_EQ(M.slv.comSlaves.size() + M.slv.netSlaves.size() + M.slv.dnpOutstations.size() + M.slv.bacnetSlaves.size() + M.slv.mbConvs.size() +
                      M.slv._wNumBACnetTool + M.slv.slaveAttaches.size() + M.slv.bacnetAttaches.size() + M.slv.dnpAttaches.size(),
                  0u);
    }
}

TEST_F(SlaveObjects, ConverterTableIsBoundedByTheObject) {
    // The object holds 8 head bytes and one 28-byte row, 36 in total, but announces 4000. The
    // decoder must cut the size to the 28 bytes that are there and must not read on.
    Run("mbconva1", vMbConv(25, 1, {{1, 3, 0, 1, 0, 0, 0, 1, 1, 1, 4, 0, 0, 0}}, 4000), vBodyMbConvA);
    const MbConvNode& n = *M.slv.mbConvs.head();
    EXPECT_EQ(n.uTableBytes, 28u);
    // The table is kept as the raw row bytes, from offset 8 to the end of the object.
    EXPECT_EQ(n.table, Bytes(objects_.back().pData + 8, objects_.back().pData + 36));
    EXPECT_NE(sDbg().find("ERROR: mbconva1 table of 4000 bytes runs past the object of 36 bytes; 28 bytes kept"),
              std::string::npos);
    EXPECT_EQ(uff_test::uCount(sConsole(), "\n     1   3"), 1u);  // the one whole row
}

// ------------------------------------------------------------ satt

TEST_F(SlaveObjects, SattNamesAddressAndFirstEntry) {
    // The four digits of the name split into slave 03 and attachment 12. The second word is the
    // list length in words, not entries: 6 words are three channel and RTU pairs.
    Run("satt0312", Le{}.u16(247).u16(6).u16(2).u16(17).u16(3).u16(18).u16(4).u16(19).b, vBodySatt);
    const SlaveAttachNode& n = *M.slv.slaveAttaches.head();
    EXPECT_EQ(n.uSlave, 3u);
    EXPECT_EQ(n.uAttach, 12u);
    EXPECT_EQ(n.xAttach.lSlaveAddr, 247);
    // Three entries: only the first channel and RTU are kept.
    EXPECT_EQ(n.xAttach.wChannel, 2);
    EXPECT_EQ(n.xAttach.wRtu, 17);
    // After decoding, the object's name reads satt03, without the two attachment digits.
    EXPECT_EQ(std::string(objects_.back().name), "satt03");
}

TEST_F(SlaveObjects, SattListReport) {
    struct Case {
        const char* what;
        int16_t words;
        size_t entriesInObject;
        size_t shown;
        bool capped;
    };
    // The length counts 16-bit words, two per entry. A length of 5 gives two entries and drops the
    // odd word, even though a third entry is present. Zero and negative lengths give an empty list
    // without a message. A length of 40 would be 20 entries, but the object ends after two, so two
    // are shown and the cut is logged.
    const Case cases[] = {
        {"length 5 prints two entries", 5, 3, 2, false},
        {"length 0", 0, 1, 0, false},
        {"negative length", -4, 2, 0, false},
        {"length past the object", 40, 2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        vClearStreams();
        Le o;
        o.u16(9).u16(static_cast<uint16_t>(c.words));
        for (size_t i = 0; i < c.entriesInObject; ++i) o.u16(static_cast<uint16_t>(i + 1)).u16(static_cast<uint16_t>(100 + i));
        Run("satt0101", o.b, vBodySatt);
        std::string want = "\n  Slave Addr. : 9\n\n    SLAVE ATTACH LIST\n    Chan#    RTU  \n    =====  =======";
        for (size_t i = 0; i < c.shown; ++i) {
            char row[64];
            std::snprintf(row, sizeof row, "\n    %5zu  %5zu", i + 1, 100 + i);
            want += row;
        }
        // The closing line follows even when the list is empty.
        want += "\n    --------------\n";
        const std::string con = sConsole();
        EXPECT_NE(con.find(want), std::string::npos) << con;
        EXPECT_EQ(sDbg().find("runs past the object") != std::string::npos, c.capped);
    }
}

// ------------------------------------------------------------ bacsatt

TEST_F(SlaveObjects, BacnetAttachment) {
    Le o;
    o.u32(260001).u32(2).u32(17);
    // Fifteen pairs of count and address follow three 32-bit words, 12 + 15 * 8 = 132 bytes. The
    // values differ in each pair, so a swapped or shifted group would show: the first prints as 0
    // @ 1000 and the last as 14 @ 15000.
    for (uint32_t k = 0; k < 15; ++k) o.u32(k).u32(1000 * (k + 1));
    ASSERT_EQ(o.b.size(), BACSATT_RECORD);
    // The last two digits are the attachment and what precedes them is the slave, so 312 splits
    // into 3 and 12 although the slave has a single digit.
    Run("bacsatt312", o.b, vBodyBacSatt);
    const BacnetAttachNode& n = *M.slv.bacnetAttaches.head();
    EXPECT_EQ(n.uSlave, 3u);
    EXPECT_EQ(n.uAttach, 12u);
    ASSERT_TRUE(n.bRecord);
    // The node keeps the record byte for byte; bRecord has to be set before its contents mean
    // anything.
    EXPECT_EQ(Bytes(n.abRecord.begin(), n.abRecord.end()), o.b);
    const std::string con = sConsole();
    EXPECT_NE(con.find("\n  Slave Dev ID  : 260001\n  Src Channel   : 2\n  Src Field Unit: 17"
                       "\n  Binary Inputs :  0 @ 1000\n  Binary Outputs:  1 @ 2000"),
              std::string::npos)
        << con;
    EXPECT_NE(con.find("\n  Notify Classes: 14 @ 15000"), std::string::npos) << con;
}

// ------------------------------------------------------------ dnpsatt

struct DnpGroup {
    // One object group takes 8 bytes in the attachment: a 32-bit address, then a 16-bit count and
    // variation.
    uint32_t addr;
    uint16_t count, variation;
};

// Groups in object order: BinI, BinO, AnaI, AnaO, BCnt, FrzC, BIEv, AIEv, CIEv, FCEv.
Bytes vDnpAttach(const std::vector<DnpGroup>& groups, const std::vector<std::vector<int16_t>>& classes,
                 const Bytes& tail = {}, uint32_t unit = 0x00050011) {
    Le o;
    o.u16(4).u16(2).u32(unit);
    for (const auto& g : groups) o.u32(g.addr).u16(g.count).u16(g.variation);
    o.u16(1).u16(5);
    for (const auto& c : classes) {
        // The size is in bytes, not words or entries: one entry of three words announces 6.
        o.u32(static_cast<uint32_t>(c.size() * 2));
        for (int16_t w : c) o.u16(static_cast<uint16_t>(w));
    }
    return o.raw(tail).b;
}

// The addresses are all different, so the node test can tell which group landed in which slot
// after the reordering.
const std::vector<DnpGroup> kGroups = {{100, 8, 1}, {200, 4, 2}, {300, 6, 3}, {400, 2, 1}, {500, 3, 3},
                                       {600, 3, 5}, {700, 9, 2}, {800, 7, 4}, {900, 5, 6}, {1000, 1, 7}};

TEST_F(SlaveObjects, DnpAttachmentNode) {
    const Bytes strings = Le{}.u32(5000).u16(12).u16(30).b;
    Run("dnpsatt0207", vDnpAttach(kGroups, {{0, 1, 8}, {1, 0, 6, 2, 3, 3}, {}}, strings), vBodyDnpSatt);
    const DnpAttachNode& n = *M.slv.dnpAttaches.head();
    EXPECT_EQ(n.uOutstation, 2u);
    EXPECT_EQ(n.uAttach, 7u);
    EXPECT_EQ(n.uAddress, 4u);
    EXPECT_EQ(n.wChannel, 2);
    EXPECT_EQ(n.wRtu, 0x11);  // the low half of the remote unit
    EXPECT_EQ(n.uFreeze, 1u);
    EXPECT_EQ(n.uUnsolicited, 5u);
    // Events first (BIEv, AIEv, CIEv, FCEv), then BinI, AnaI, BCnt, FrzC, BinO, AnaO.
    const std::vector<uint32_t> variations(n.auVariation, n.auVariation + 10);
    EXPECT_EQ(variations, (std::vector<uint32_t>{2, 4, 6, 7, 1, 3, 3, 5, 2, 1}));
    EXPECT_EQ(std::vector<uint32_t>(n.auEventCount, n.auEventCount + 4), (std::vector<uint32_t>{9, 7, 5, 1}));
    EXPECT_EQ(std::vector<uint32_t>(n.auEventAddress, n.auEventAddress + 4),
              (std::vector<uint32_t>{700, 800, 900, 1000}));
    EXPECT_EQ(std::vector<uint32_t>(n.auStaticAddress, n.auStaticAddress + 6),
              (std::vector<uint32_t>{100, 300, 500, 600, 200, 400}));
    EXPECT_EQ(std::vector<uint32_t>(n.auStaticCount, n.auStaticCount + 6), (std::vector<uint32_t>{8, 6, 3, 3, 4, 2}));
    EXPECT_EQ(n.auClassBytes[0], 6u);
    EXPECT_EQ(n.auClassBytes[1], 12u);
    EXPECT_EQ(n.auClassBytes[2], 0u);
    // Object entries are kind, start, count.
    using saltrune::DnpClassEntry;
    // The node stores start before kind, the reverse of the object. The words 0, 1, 8 (kind 0,
    // start 1, count 8) therefore become {1, 0, 8}.
    EXPECT_EQ(n.classes[0], (std::vector<DnpClassEntry>{{1, 0, 8}}));
    EXPECT_EQ(n.classes[1], (std::vector<DnpClassEntry>{{0, 1, 6}, {3, 2, 3}}));
    EXPECT_EQ(n.uStrings, 1u);
    EXPECT_EQ(n.uStringAddress, 5000u);
    EXPECT_EQ(n.uStringCount, 12u);
    EXPECT_EQ(n.uStringQueue, 30u);
}

TEST_F(SlaveObjects, DnpAttachmentReport) {
    std::vector<DnpGroup> groups = kGroups;
    groups[4].variation = 3;  // binary counter variation 3 is not allowed
    const Bytes b = vDnpAttach(groups, {{0, 1, 8}, {}, {7, 2, 3}}, Le{}.u32(5000).u16(12).u16(30).b);
    ASSERT_EQ(b.size(), 124u);
    Run("dnpsatt0101", b, vBodyDnpSatt);
    const std::string want =
        "\n    32=AIEv      800      7   4"  // the decoder's own row, ahead of the header
        "\n\n@@dnpsatt0101@@     124 bytes @ 128"
        "\n  Slave Addr. : 4\n  Mast Channel: 2\n  Remote Unit : 327697"
        "\n    Object   RtdbAddr  Count Variation\n    ======   ========  ===== ========="
        "\n    01=BinI      100      8   1-Single Bit Binary Input"
        "\n    10=BinO      200      4   2-Binary Output with Status"
        "\n    30=AnaI      300      6   3-32 bit Analog Input w/o Flag"
        "\n    40=AnaO      400      2   1-32 bit Analog Output Status"
        "\n    20=BCnt      500      3   3-Disallowed?"
        "\n    21=FrzC      600      3   5-32 bit Binary Counter w/ Time"
        "\n    02=BIEv      700      9   2-Binary In change w/ Time"
        "\n    32=AIEv      800      7   4-16 Analog Change Event w/ Time"
        "\n    22=CIEv      900      5   6-16 Counter Change Event w/ Time"
        "\n    23=FCEv     1000      1   7-Disallowed?"
        "\n    Frzn Cntr Frz Method : Local - 1st point freezes all"
        "\n    Unsolicitd Event Reports: Class 1 _ 3 enabled"
        "\n    << CLASS 1  (60.2)  DNP Object  Start  Count >>\n                        ==========  =====  ====="
        "\n                        Binary Ins      1     8"
        "\n    << CLASS 2  (60.3)  DNP Object  Start  Count >>\n                        ==========  =====  ====="
        "\n    << CLASS 3  (60.4)  DNP Object  Start  Count >>\n                        ==========  =====  ====="
        "\n                        ??  7 ??       2     3"
        "\n\n   String RTDB Address = 5000\n   Numb RTDB Strings   = 12\n   Num String Event Que= 30"
        "\n    --------------\n";
    // Comparing everything also fixes the order, including the AIEv row that comes before the
    // object header.
    EXPECT_EQ(sConsole(), want);
}

TEST_F(SlaveObjects, DnpStringBlockOnlyWhenWhole) {
    struct Case {
        size_t tail;
        bool strings;
    };
    // The string block needs 8 bytes: a 32-bit address and two 16-bit counts. With 7 bytes left it
    // is ignored as a whole, and a ninth byte changes nothing. The tail is filled with ones, hence
    // the address 0x01010101.
    for (const Case& c : {Case{0, false}, Case{7, false}, Case{8, true}, Case{9, true}}) {
        SCOPED_TRACE(c.tail);
        vResetModel();
        Run("dnpsatt0101", vDnpAttach(kGroups, {{}, {}, {}}, Bytes(c.tail, 1)), vBodyDnpSatt);
        const DnpAttachNode& n = *M.slv.dnpAttaches.head();
        EXPECT_EQ(n.uStrings, c.strings ? 1u : 0u);
        EXPECT_EQ(n.uStringAddress, c.strings ? 0x01010101u : 0u);
    }
}

TEST_F(SlaveObjects, DnpClassListsAreBoundedByTheObject) {
    // Class 2 announces 60 bytes but only one entry follows; class 3 has no count word.
    Le o;
    // The zeroed fixed part is 92 bytes, and the two lists below add 10 each, which gives the 112
    // bytes named in the log line.
    o.raw(Bytes(DNPSATT_FIXED, 0));
    o.u32(6).u16(0).u16(1).u16(2);
    o.u32(60).u16(1).u16(5).u16(6);
    Run("dnpsatt0101", o.b, vBodyDnpSatt);
    const DnpAttachNode& n = *M.slv.dnpAttaches.head();
    EXPECT_EQ(n.auClassBytes[0], 6u);
    // The size kept is that of the entries found, 6, and not the 60 announced, so it agrees with
    // the one entry in classes[1].
    EXPECT_EQ(n.auClassBytes[1], 6u);
    EXPECT_EQ(n.auClassBytes[2], 0u);
    EXPECT_TRUE(n.classes[2].empty());
    EXPECT_EQ(n.classes[1], (std::vector<saltrune::DnpClassEntry>{{5, 1, 6}}));
    EXPECT_EQ(n.uStrings, 0u);
    const std::string dbg = sDbg();
    EXPECT_NE(dbg.find("ERROR: dnpsatt0101 class 2 list of 60 bytes runs past the object of 112 bytes; 1 entries kept"),
              std::string::npos)
        << dbg;
    EXPECT_NE(dbg.find("ERROR: dnpsatt0101 ends before its class 3 list; no entries"), std::string::npos) << dbg;
    // The kept entry is also reported: kind 1 prints as Analog Ins with start 5 and count 6.
    EXPECT_NE(sConsole().find("Analog Ins      5     6"), std::string::npos);
}

}  // namespace
