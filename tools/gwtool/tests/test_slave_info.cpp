/*
 * Checks how gwtool names, classifies and prints the slave programs. Configuration images and
 * statistics replies are built here, mostly with the library's own writers, then handed to the
 * printers, whose text sPrinted captures for comparison. Several cases pass truncated or overlong
 * input on purpose, to pin that absent bytes print as zeros and that lists stop where the data
 * does. The fixture fixes the time zone first, because the statistics contain formatted dates.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "capture.hpp"
#include "saltrune/files/dnp_outstation_config.hpp"
#include "saltrune/files/hcp_rbe_config.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/files/slave_tcp_config.hpp"
#include "saltrune/files/tty_server_config.hpp"
#include "slave_info.hpp"

namespace gwtool {
namespace {

using test::sPrinted;

class SlaveInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument overwrites a TZ already set. The setting is process-wide and is not
        // restored, and tzset makes the time functions take it up.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(SlaveInfoTest, FileAndQueueByTheFirstRuleThatMatches) {
    struct Case {
        const char* sPrefix;
        int n;
        const char* sQueue;
        std::vector<std::string> files;
    };
    // Names differ in how the instance enters them. ModbusSlave pads 1 to "01", TtyServer01 with
    // 12 puts the number in the queue name but not in the file names, and MqttLegacyClient drops
    // its 5 altogether. MqttLegacyClientX begins with that same name yet keeps its number, so a
    // bare prefix match on MqttLegacyClient would break it.
    const Case cases[] = {
        {"MbTcpSlave00", 1, "MbTcpSlave001", {"MbTcpSlave00d.7.cfg", "MbTcpSlave00d.5.cfg"}},
        {"TtyServer01", 12, "TtyServer0112", {"TtyServer01d.7.cfg", "TtyServer01d.5.cfg"}},
        {"SparkplugPublisher", 3, "SparkplugPublisher3", {"SparkplugPublisher3.1.cfg"}},
        {"MqttLegacyClientX", 1, "MqttLegacyClientX1", {"MqttLegacyClientX1.1.cfg"}},
        {"MqttLegacyClient", 5, "MqttLegacyClient", {"MqttLegacyClient.1.cfg"}},
        {"MQttc", 2, "MQttc2", {"MQttc2.1.cfg"}},
        {"JsonPublished", 3, "JsonPublished03d", {"JsonPublished03d.8.cfg"}},
        {"DnpOutstation", 0, "DnpOutstation0", {"DnpOutstation0.1.cfg"}},
        {"HcpRbeServer", 1, "HcpRbeServer1", {"HcpRbeServer1.1.cfg"}},
        {"ModbusSlave", 1, "ModbusSlave01", {"ModbusSlave01.1.cfg"}},
    };
    for (const Case& c : cases) {
        SlaveInfo si;
        ASSERT_TRUE(bGetSlaveInfo(c.sPrefix, c.n, si)) << c.sPrefix;
        EXPECT_EQ(si.sQueue, c.sQueue);
        std::vector<std::string> want;
        for (const auto& f : c.files) want.push_back("/usr/saltrune/config/" + f);
        // The vectors are compared in order, so where two files are possible the .7 name must come
        // before the .5 name.
        EXPECT_EQ(si.paths, want) << c.sPrefix;
    }
    SlaveInfo si;
    // A prefix no rule knows is refused instead of being turned into a path.
    EXPECT_FALSE(bGetSlaveInfo("../../etc/passwd", 0, si));
}

TEST_F(SlaveInfoTest, KindByQueueName) {
    EXPECT_EQ(eSlaveKind("ModbusSlave01"), SlaveKind::ModbusSlave);
    EXPECT_EQ(eSlaveKind("MbTcpSlave001"), SlaveKind::MbTcpSlave);
    EXPECT_EQ(eSlaveKind("MQttc1"), SlaveKind::MqttClient);
    EXPECT_EQ(eSlaveKind("SparkplugPublisher1"), SlaveKind::Sparkplug);
    // The digit inside "Tty1Server01" means a plain test for a leading "TtyServer" is not enough.
    EXPECT_EQ(eSlaveKind("Tty1Server01"), SlaveKind::TtyServer);
    EXPECT_EQ(eSlaveKind("BacnetServer01"), SlaveKind::Bacnet);
    EXPECT_EQ(eSlaveKind("Other07"), SlaveKind::Other);
    EXPECT_EQ(sSendLabel(SlaveKind::MbTcpSlave, "MbTcpSlave001"), "MbTcpSlave001");
    // Sparkplug is labelled with the MQTT client's name whatever its queue is, while a Modbus TCP
    // slave keeps its queue name.
    EXPECT_EQ(sSendLabel(SlaveKind::Sparkplug, "SparkplugPublisher1"), "MqttLegacyClient");
}

TEST_F(SlaveInfoTest, ModbusTcpSlaveConfigurationLines) {
    saltrune::ModbusTcpSlaveConfig c;
    c.uPort = 1502;
    c.uIdleSeconds = 60;
    // 0x91 is 145 in the decimal output, and its three set bits (0x80, 0x10, 0x01) give the three
    // indented lines.
    c.uFlags = 0x91;
    c.atts = {{7, 1, 5}};
    const auto file = c.vFile();
    // The FileBuffer part shows the first three 32-bit words in hex: 0x10001 is version 1 and
    // revision 1 in its two halves, 0x5de is port 1502 and 0x3c is 60 seconds.
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vPrintSlaveConfig(o, "MbTcpSlave001", file); }),
              "Protocol is MbTcpSlave001 : FileBuffer 0x10001/0x5de/0x3c\n"
              "\nVer/Rev=1/1\n"
              "Network Port=1502\nTime To Live=60\nFlags=145\n"
              "  Exception Reporting\n  OPEN Modbus-TCP\n  BIG ENDIAN Words\n"
              "Slave ID=7\nSource Channel / Rtu=1 / 5\n");
}

// With the Modbus defragment flag an extra word stands before the password:
// the port count and the first port are read after it.
TEST_F(SlaveInfoTest, TerminalServerLinesWithAndWithoutTheExtraWord) {
    // The two values differ only in bit 0x400. The count and first port must come out the same for
    // both, which fails if the reader does not shift its offsets with the flag.
    for (const uint32_t flags : {0x4u, 0x404u}) {
        SCOPED_TRACE(flags);
        saltrune::TtyServerFile f;
        f.uPort = 4001;
        f.uTtlSeconds = 30;
        f.uBufferSize = 256;
        f.uFlags = flags;
        f.uTcpDemark = 99;
        f.ports.resize(2);
        f.ports[0].lPort = 3;
        f.ports[1].lPort = 5;
        const auto file = f.vFile();
        const std::string out = sPrinted([&](std::FILE* o) { vPrintSlaveConfig(o, "TtyServer01", file); });
        EXPECT_NE(out.find("Network_Port=4001\nTTL_Seconds=30\nBuffer_Size=256\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Num_Serial=2\nSerial_Port=3\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Defrag_Open_Modbus") != std::string::npos, (flags & 0x400) != 0);
    }
}

TEST_F(SlaveInfoTest, SerialSlaveAndDnpOutstationLines) {
    ModbusSlaveConfig s;
    s.uComPort = 2;
    s.settings.baud = 19200;
    s.uFlags = 0x21;
    s.atts = {{3, 1, 6}};
    std::vector<uint8_t> sf(s.uSize());
    saltrune::ByteWriter w(sf.data(), sf.size());
    ASSERT_TRUE(s.bWrite(w));
    const std::string out = sPrinted([&](std::FILE* o) { vPrintSlaveConfig(o, "ModbusSlave01", sf); });
    EXPECT_NE(out.find("SerialPort=2\nBaudrate=19200\nFlags=33\n  Exception Reporting\n  Strict DBM Range Checks\n"
                       "Slave ID=3\nSource Channel / Rtu=1 / 6\n"),
              std::string::npos)
        << out;

    saltrune::DnpOutstationConfig d;
    d.uMasterAddress = 3;
    // The three times differ so that a swapped field shows up. The retry value prints as
    // milliseconds, whatever its field name suggests.
    d.uLinkTimeout = 500;
    d.uEventPacing = 250;
    d.uRbeRetries = 2000;
    // The two high bits give the hwclock and NTP lines, and the low part gives "Instance 2". This
    // kind prints its flags in hex, the serial slave above in decimal.
    d.uFlags = 0x30000002;
    d.uLinkKind = saltrune::DnpOutstationConfig::LINK_NETWORK;
    d.uPort = 20000;
    const std::string dout = sPrinted([&](std::FILE* o) { vPrintSlaveConfig(o, "DnpOutstation0", d.vFile()); });
    EXPECT_NE(dout.find("Master Address=3\nLink Layer Timeout 500 mSec\nCircuit Type=TCP/IP\nNetwork Port=20000\n"
                        "Unsolicit_Retry=2000 mSec\nFlags=0x30000002\nInstance 2\n  hwclock --systohc\n"
                        "  NTP Server\nEvent Pacing=250 mSec\n"),
              std::string::npos)
        << dout;
}

TEST_F(SlaveInfoTest, ShortOrOddFilesReadAsZeros) {
    // Two bytes hold only the version half of the first word, so it reads as 1 while the revision
    // and later words read as 0.
    const std::vector<uint8_t> tiny = {1, 0};
    const std::string out = sPrinted([&](std::FILE* o) { vPrintSlaveConfig(o, "HcpRbeServer1", tiny); });
    EXPECT_NE(out.find("FileBuffer 0x1/0x0/0x0\n\nVer/Rev=1/0\nRBE_Port=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Number_of_RBE_RTUs=0\n"), std::string::npos);
    // The BACnet server shows its words only.
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vPrintSlaveConfig(o, "BacnetServer01", tiny); }),
              "Protocol is BacnetServer01 : FileBuffer 0x1/0x0/0x0\n");

    // An RTU list that claims more than the file's first 512 bytes.
    saltrune::HcpRbeServerConfig h;
    h.uRbePort = 7000;
    h.uFlags = 0x80000001;
    for (uint16_t k = 0; k < 200; ++k) h.rtus.push_back({1, k});
    // The list starts after 24 + 4 = 28 bytes with 4 bytes an entry, so 200 RTUs make 828 bytes.
    // Within the first 512 there is room for (512 - 28) / 4 = 121 entries, Rtu-0 to Rtu-120,
    // though the count line still says 200.
    std::vector<uint8_t> hf(24 + 4 + 4 * h.rtus.size());
    saltrune::ByteWriter w(hf.data(), hf.size());
    ASSERT_TRUE(h.bWrite(w));
    const std::string hout = sPrinted([&](std::FILE* o) { vPrintSlaveConfig(o, "HcpRbeServer1", hf); });
    EXPECT_NE(hout.find("Flags=80000001\n  Also Send ZERO data on reconnect\n  HCP Instance=1\n"
                        "Number_of_RBE_RTUs=200\n  Chan-01 / Rtu-0\n"),
              std::string::npos)
        << hout;
    EXPECT_NE(hout.find("  Chan-01 / Rtu-120\n"), std::string::npos);
    EXPECT_EQ(hout.find("  Chan-01 / Rtu-121\n"), std::string::npos);
}

// Builds a statistics reply word by word, so a test can end it at whatever word it likes.
std::vector<uint8_t> vWords(std::initializer_list<int32_t> w) {
    std::vector<uint8_t> b;
    for (int32_t v : w) test::vPutU32(b, static_cast<uint32_t>(v));
    return b;
}

TEST_F(SlaveInfoTest, StatisticsLinesPerKind) {
    // The last word is one day, one hour, one minute and one second after the epoch, hence 1/2/70
    // 01:01:01, which holds only in UTC.
    const auto modbus = vWords({0, 4, 12, 11, 86400 + 3600 + 61});
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vPrintSlaveStats(o, SlaveKind::MbTcpSlave, modbus); }),
              "Poll Requests=12\nPoll Replies=11\nLast Time=1/2/70 01:01:01\n");

    // Two entries announced, one present.
    auto dnp = vWords({1, 0, 5, 5, 0, 2, 9});
    // One word packs the source channel in its low half and the RTU in its high half: 1 and 4 give
    // 0x40001. With the 9 before it this completes the first entry, and the second of the
    // announced two must print nothing.
    test::vPutU32(dnp, 1 | (4u << 16));
    EXPECT_EQ(sPrinted([&](std::FILE* o) { vPrintSlaveStats(o, SlaveKind::DnpOutstation, dnp); }),
              "Port_Status=CONNECTED\nPoll Requests=5\nPoll Replies=5\nLast Time=1/1/70 00:00:00\n"
              "Slave ID=9 : Source Chan=1 : RTU=4\n");

    saltrune::MqttClientStatus st;
    st.lState = 2;
    st.abAddress = {127, 0, 0, 1};
    st.lPort = 1883;
    st.lSessions = 1;
    st.ulSentPackets = 3;
    st.ulPubQos1 = 2;
    std::strcpy(st.acLastPubTopic, "a/b");
    // The buffer is exactly the size of the wire form, so the write fails if the record ever
    // outgrows SIZE.
    std::vector<uint8_t> mb(saltrune::MqttClientStatus::SIZE);
    saltrune::ByteWriter w(mb.data(), mb.size());
    ASSERT_TRUE(st.bWrite(w));
    const std::string mout = sPrinted([&](std::FILE* o) { vPrintSlaveStats(o, SlaveKind::MqttClient, mb); });
    EXPECT_NE(mout.find("ConnStat=Connected\nIP_Address=127.0.0.1\nIP_Port=1883\nNumb_Connects=1\n"),
              std::string::npos)
        << mout;
    EXPECT_NE(mout.find("Messages Sent=3\nQOS-0 Sent=0\nQOS-1 Sent=2\n"), std::string::npos);
    EXPECT_NE(mout.find("Last Recv Topic=\nLast Sent Topic=a/b\n"), std::string::npos);

    // A reply cut short reads zeros, never past its end.
    const auto cut = vWords({0, 77});
    const std::string hout = sPrinted([&](std::FILE* o) { vPrintSlaveStats(o, SlaveKind::HcpRbe, cut); });
    EXPECT_NE(hout.find("\nNumb Health Msgs=77\nNumb RBE Msgs=0\n"), std::string::npos);
    EXPECT_NE(hout.find("Last Tx Message=\n"), std::string::npos);
    EXPECT_NE(hout.find("Socket_State=Disconnected\n"), std::string::npos);
    const std::string tout = sPrinted([&](std::FILE* o) { vPrintSlaveStats(o, SlaveKind::TtyServer, cut); });
    EXPECT_NE(tout.find("Bytes_In=77\n"), std::string::npos);
    EXPECT_NE(tout.find("Peer_IP=0.0.0.0\n"), std::string::npos);
}

}  // namespace
}  // namespace gwtool
