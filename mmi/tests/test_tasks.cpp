// The task diagnostics: the kinds of modules, their files and statistics
// as text, and the screen over a fake message port with the operator's
// keys typed into a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "console_fake.hpp"
#include "console_state.hpp"
#include "diag_tasks.hpp"
#include "request.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/files/tty_server_config.hpp"
#include "saltrune/wire.hpp"
#include "tasks_stats.hpp"

namespace {

// Builds the file through the record writer, so the row tests need no hand-placed offsets for the
// fields.
std::vector<uint8_t> vRows(const std::vector<AutomationRow>& rows) {
    AutomationConfig c;
    c.rows = rows;
    return saltrune::vRecordFile(c, c.uSize());
}

// Lays the words out in the machine's byte order, four bytes each. Many words below pack two
// 16-bit halves: 0x00050001 holds channel 1 in the low half and RTU 5 in the high half, listed as
// 1 / 5.
std::vector<uint8_t> vWords(std::initializer_list<int32_t> w) {
    std::vector<uint8_t> b(w.size() * 4);
    std::memcpy(b.data(), std::data(w), b.size());
    return b;
}

bool bHas(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(TaskKinds, NamesDecideLevelAndStatistics) {
    struct Case {
        const char* name;
        LevelKind level;
        StatKind stat;
        std::vector<std::string> files;
    };
    const std::string d = "/usr/saltrune/config/";
    const Case cases[] = {
        {"REPTPROC", LevelKind::Node, StatKind::Automation, {d + "ReportProc.1.cfg"}},
        {"KALVET1", LevelKind::LevelOnly, StatKind::Plc, {}},
        {"MQttCLNT", LevelKind::LevelOnly, StatKind::Mqtt, {d + "MqttLegacyClient.1.cfg"}},
        {"MQttCLN0", LevelKind::LevelOnly, StatKind::Mqtt, {d + "MqttLegacyClientX0.1.cfg"}},
        {"MQttCLN1", LevelKind::LevelOnly, StatKind::Mqtt, {d + "MqttLegacyClientX1.1.cfg"}},
        // Not in the level-only list: the node prompt.
        {"MQ2tCLN2", LevelKind::Node, StatKind::Mqtt, {d + "MQttc2.1.cfg"}},
        {"MQ2tCLN7", LevelKind::Node, StatKind::Mqtt, {d + "MQttc7.1.cfg"}},
        {"MQPUBL21", LevelKind::Node, StatKind::Other, {}},
        {"MBNSL03d", LevelKind::LevelOnly, StatKind::NetSlave, {d + "MbTcpSlave03d.5.cfg", d + "MbTcpSlave03d.7.cfg"}},
        {"MBCSLV12", LevelKind::LevelOnly, StatKind::SerialSlave, {d + "ModbusSlave12.1.cfg"}},
        {"TTYSV01d", LevelKind::LevelOnly, StatKind::TtyServer, {d + "TtyServer01d.5.cfg", d + "TtyServer01d.7.cfg"}},
        {"TTYSV013", LevelKind::LevelOnly, StatKind::TtyServer, {d + "TtyServer01d.5.cfg", d + "TtyServer01d.7.cfg"}},
        {"TTY1SV02", LevelKind::LevelOnly, StatKind::TtyServer, {d + "Tty1Server02.1.cfg"}},
        {"DNPOUTS1", LevelKind::Node, StatKind::Dnp, {d + "DnpOutstation1.1.cfg"}},
        {"HCPRBSV1", LevelKind::Hcp, StatKind::Hcp, {d + "HcpRbeServer1.1.cfg"}},
        {"SNETMCPS", LevelKind::Emulation, StatKind::Other, {}},
        {"DIALFB01", LevelKind::LevelOnly, StatKind::Other, {}},
        {"MBPOLL01", LevelKind::Node, StatKind::Other, {}},
    };
    // The kind found from the name also selects the file pattern, so the three checks belong
    // together. A terminal server child such as TTYSV013 shares the files of its listener,
    // TTYSV01d; where two paths are given, their order is checked too.
    for (const Case& c : cases) {
        EXPECT_EQ(eLevelKind(c.name), c.level) << c.name;
        EXPECT_EQ(eStatKind(c.name), c.stat) << c.name;
        EXPECT_EQ(vStatFiles(c.stat, c.name), c.files) << c.name;
    }
}

TEST(TaskKinds, LevelsAndModes) {
    const std::pair<const char*, int> levels[] = {{"0", 2}, {"4", 6}, {"9", 6}, {"-3", 2}, {"2\n", 4}, {"x", 2}};
    // The typed number is raised by 2 and kept within 2 to 6: 2 gives 4, 9 would give 11 and
    // becomes 6, -3 would give -1 and becomes 2. Text without a number counts as 0 and gives 2.
    for (const auto& [typed, level] : levels) EXPECT_EQ(iTaskLevelOf(typed), level) << typed;
    // Disabling adds 1 and naming a single node adds 2, so node 12 disabled is 3, while -1,
    // meaning all nodes, enabled is 0.
    EXPECT_EQ(iTaskDiagMode(-1, true), 0);
    EXPECT_EQ(iTaskDiagMode(-1, false), 1);
    EXPECT_EQ(iTaskDiagMode(12, true), 2);
    EXPECT_EQ(iTaskDiagMode(12, false), 3);
}

TEST(TaskStats, AutomationRowTable) {
    AutomationRow a;
    // Nearly every field gets its own value, so two columns swapped in the table would show up in
    // the exact comparison below. The other two rows leave most fields at their defaults.
    a.lChannel = 1, a.lRtu = 5, a.lType = 51, a.lComms = 40100, a.lReport = 2, a.lData = 40001, a.lMode = 10;
    a.lTrigReg = 40003, a.lTrigVal = -4, a.lAdjust = 150, a.lTimeWrap = 20, a.lRun = 6, a.lParam1 = 7;
    a.lParam2 = 8, a.lInhibit = 9, a.lRpnIndex = 12;
    saltrune::vSetCharField(a.acTest, "GT 5");
    AutomationRow b;
    b.lChannel = 2, b.lRtu = 300, b.lType = 7;
    AutomationRow c;
    c.lType = 204;
    const std::vector<uint8_t> file = vRows({a, b, c});
    const std::string s = sAutomationRows(file);
    EXPECT_EQ(s,
              "\n\nROW:ChnRTU   Type   Comm Rpt DatRg TMod TReg TVal Adj Wrp Run P1 P2 Inhb:Tst RPN\n"
              " 1: 1    5 GenericBlk 40100  2 40001  10 40003   -4 150  20  6  7  8  9:GT 5 12\n"
              " 2: 2  300 ?      7 ?    0  0     0   0     0    0   0   0  0  0  0  0: 0\n"
              " 3: 0    0 RdGooglPBfV2    0  0     0   0     0    0   0   0  0  0  0  0: 0\n");
    EXPECT_EQ(sTaskStatsText(StatKind::Automation, "REPTPROC", file, {}, false), s);

    // A cut file shows the rows it holds; a table of 40000 bytes or more none.
    std::vector<uint8_t> cut(file.begin(), file.end() - 10);
    // Ten bytes short, the third row is no longer whole and is dropped, while the two before it
    // still print.
    EXPECT_EQ(sAutomationRows(cut).find(" 3: 0"), std::string::npos);
    EXPECT_TRUE(bHas(sAutomationRows(cut), " 2: 2  300"));
    std::vector<uint8_t> huge = file;
    const uint32_t uTooLong = 40000;
    // The table's length in bytes sits at offset 94. Only this field is changed, so the announced
    // length alone empties the output, whatever the file really holds. The 50-byte file below ends
    // before the field and also gives nothing.
    std::memcpy(huge.data() + 94, &uTooLong, 4);
    EXPECT_EQ(sAutomationRows(huge), "");
    EXPECT_EQ(sAutomationRows(std::vector<uint8_t>(50, 0)), "");
    // Labels are padded to the ten characters of the type column, hence the blank after Om6kAlarm.
    EXPECT_EQ(sRowTypeLabel(-2), "PlaceHoldr");
    EXPECT_EQ(sRowTypeLabel(22), "Om6kAlarm ");
}

// A four-byte version header is followed by a body of 3043 bytes that starts with the login name.
// The name is copied without its terminator; the zero fill ends it.
std::vector<uint8_t> vMqttFile(const char* login) {
    std::vector<uint8_t> f(4 + 3043, 0);
    f[0] = 3, f[2] = 7;  // version 3, revision 7
    std::memcpy(f.data() + 4, login, std::strlen(login));
    return f;
}

TEST(TaskStats, MqttClientWithAndWithoutAnswer) {
    saltrune::MqttClientStatus st;
    st.lState = 2;
    st.abAddress = {127, 0, 0, 1};
    st.lPort = 1883, st.lSessions = 3, st.ulRecvBytes = 10, st.ulSentBytes = 20, st.ulRecvPackets = 1;
    st.ulSentPackets = 2, st.ulPubQos0 = 4, st.ulPubQos1 = 5, st.ulPubQos2 = 6;
    saltrune::vSetCharField(st.acLastRecvTopic, "in/topic");
    saltrune::vSetCharField(st.acLastPubTopic, "out/topic");
    std::vector<uint8_t> reply(saltrune::MqttClientStatus::SIZE);
    saltrune::ByteWriter w(reply);
    st.bWrite(w);
    // The expected text stops at Last Send= because the value after it is not checked here. The
    // topics that follow are matched on their own.
    const std::string s = sTaskStatsText(StatKind::Mqtt, "MQttCLNT", vMqttFile("unit7"), reply, true);
    EXPECT_TRUE(bHas(s, "\nVer/Rev=3/7\nLogin Name=unit7\nConnStat=Connected\nIP_Address=127.0.0.1\nIP_Port=1883\n"
                        "Numb_Connects=3\nBytes Recv=10\nBytes Sent=20\nMessages Recv=1\nMessages Sent=2\n"
                        "QOS-0 Sent=4\nQOS-1 Sent=5\nQOS-2 Sent=6\nLast Send="))
        << s;
    EXPECT_TRUE(bHas(s, "Last Recv Topic=in/topic\nLast Sent Topic=out/topic\n")) << s;
    EXPECT_FALSE(bHas(s, "no answer"));

    // A short answer reads zeroes behind its end, never other bytes.
    const std::string sShort =
        sTaskStatsText(StatKind::Mqtt, "MQttCLNT", vMqttFile("unit7"), std::span(reply).first(8), true);
    // The first eight bytes hold the state and the address, four bytes each, so both still print.
    // The port lies behind the cut and reads 0 instead of 1883.
    EXPECT_TRUE(bHas(sShort, "ConnStat=Connected\nIP_Address=127.0.0.1\nIP_Port=0\n")) << sShort;

    const std::string sFailed = sTaskStatsText(StatKind::Mqtt, "MQttCLNT", vMqttFile("unit7"), {}, false);
    // The login name comes from the file, so it still prints when the request fails; the lines
    // taken from the reply give way to the notice.
    EXPECT_TRUE(bHas(sFailed, "Login Name=unit7\n\nno answer\n")) << sFailed;
    EXPECT_FALSE(bHas(sFailed, "ConnStat"));
}

TEST(TaskStats, TerminalServerListenerAndChild) {
    std::vector<uint8_t> f(56, 0);
    // These four words fill offsets 4 to 19, right behind the version. The flags add up to 0x441
    // and are printed in hexadecimal without a prefix.
    const uint32_t words[] = {4001, 30, 256, 0x1 | 0x40 | 0x400};
    std::memcpy(f.data() + 4, words, sizeof words);
    const uint32_t uPorts = 2, uFirst = 3;
    // With 0x400 set in the flags, the port count is at offset 44 and the first port at 52.
    std::memcpy(f.data() + 44, &uPorts, 4);
    std::memcpy(f.data() + 52, &uFirst, 4);
    std::vector<uint8_t> reply = vWords({0, 100, 200, 3, 4, 0, 0, 0, 0});
    // The peer address is four single bytes at offset 24, the seventh word of the reply, in the
    // order they are printed: 10.0.0.9.
    reply[24] = 10, reply[25] = 0, reply[26] = 0, reply[27] = 9;
    const std::string sHead =
        "\nVer/Rev=0/0\nNetwork_Port=4001\nTTL_Seconds=30\nBuffer_Size=256\nFlags=441\n  Broadcast\n"
        "  Defrag_Open_Modbus\nNum_Serial=2\nSerial_Port=3\n";
    // A name ending in d is the listener: it prints only the configuration, even with a good reply
    // at hand. The same file and reply under the child's name add the counters and the peer.
    EXPECT_EQ(sTaskStatsText(StatKind::TtyServer, "TTYSV01d", f, reply, true), sHead);
    const std::string sChild = sTaskStatsText(StatKind::TtyServer, "TTYSV013", f, reply, true);
    EXPECT_TRUE(bHas(sChild, sHead + "Bytes_In=100\nBytes_Out=200\nMsgs_In=3\nMsgs_Out=4\nPeer_IP=10.0.0.9\n"))
        << sChild;
    EXPECT_TRUE(bHas(sTaskStatsText(StatKind::TtyServer, "TTY1SV02", f, reply, true), "Bytes_In=100\n"));
}

// The compiler's file: the defragment flag's extra word moves the port
// count and the first port by four bytes.
TEST(TaskStats, TerminalServerFileOfTheCompiler) {
    // Both layouts must give the same count and first port. Reading the longer file at the shorter
    // one's offsets, or the reverse, would miss 2 and 7. Different port numbers also show that the
    // first entry is the one printed.
    for (const uint32_t uFlags : {0x1u, 0x1u | 0x400u}) {
        saltrune::TtyServerFile t;
        t.uPort = 4001, t.uTtlSeconds = 30, t.uBufferSize = 256, t.uFlags = uFlags, t.uTcpDemark = 50;
        t.ports.resize(2);
        t.ports[0].lPort = 7, t.ports[1].lPort = 8;
        std::vector<uint8_t> f(t.uFileSize());
        saltrune::ByteWriter w(f.data(), f.size());
        ASSERT_TRUE(t.bWrite(w));
        const std::string out = sTaskStatsText(StatKind::TtyServer, "TTYSV01d", f, {}, false);
        EXPECT_TRUE(bHas(out, "\nVer/Rev=1/1\nNetwork_Port=4001\nTTL_Seconds=30\nBuffer_Size=256\n")) << out;
        EXPECT_TRUE(bHas(out, "Num_Serial=2\nSerial_Port=7\n")) << out;
    }
}

TEST(TaskStats, ModbusSlavesAttachmentsAndCircuit) {
    // Network slave: two attachments in the file; the reply's circuit
    // record follows as many attachments.
    std::vector<uint8_t> f = vWords({0x00010001, 502, 60, 0x11, 16, 1, 0x00050001, 2, 0x00070002});
    std::vector<uint8_t> reply = vWords({0, 4, 11, 12, 0, 2, 1, 0x00050001, 2, 0x00070002, 3, 0, 0});
    // The reply announces two attachments in its sixth word, so they take words 6 to 9 counted
    // from 0 and the circuit record starts at word 10. Its addresses are words 11 and 12, which
    // are bytes 44 and 48; another count would move them.
    const uint8_t local[] = {192, 168, 1, 2}, remote[] = {10, 1, 1, 1};
    std::memcpy(reply.data() + 44, local, 4);
    std::memcpy(reply.data() + 48, remote, 4);
    const std::string sList = "Slave   Source\n ID    Chan/RTU\n----   ----/---\n  1      1 / 5\n  2      2 / 7\n";
    const std::string sChild = sTaskStatsText(StatKind::NetSlave, "MBNSL011", f, reply, true);
    EXPECT_TRUE(bHas(sChild, "\nVer/Rev=1/1\nNetwork Port=502\nTime To Live=60\nFlags=17\n  Exception Reporting\n"
                             "  OPEN Modbus-TCP\n" + sList + "\nPoll Requests=11\nPoll Replies=12\n"))
        << sChild;
    EXPECT_TRUE(bHas(sChild, "\nTCP/IP Info:  LocalIP=192.168.1.2  RemoteIP=10.1.1.1")) << sChild;
    // The listener gets the same file and reply as the child but leaves the poll counters out.
    const std::string sListener = sTaskStatsText(StatKind::NetSlave, "MBNSL01d", f, reply, true);
    EXPECT_FALSE(bHas(sListener, "Poll Requests")) << sListener;

    // Serial slave: an announced table longer than the file lists what is there.
    std::vector<uint8_t> s(52, 0);
    // 800 bytes would be 100 entries of eight, yet only one follows the 52-byte header. The flags
    // 0x80 appear in decimal as 128.
    const uint32_t uCom = 2, uBaud = 9600, uFlags = 0x80, uBytes = 800;
    std::memcpy(s.data() + 4, &uCom, 4);
    std::memcpy(s.data() + 8, &uBaud, 4);
    std::memcpy(s.data() + 44, &uFlags, 4);
    std::memcpy(s.data() + 48, &uBytes, 4);
    const std::vector<uint8_t> one = vWords({9, 0x00010003});
    s.insert(s.end(), one.begin(), one.end());
    const std::string sSerial = sTaskStatsText(StatKind::SerialSlave, "MBCSLV02", s, vWords({0, 4, 5, 6, 0}), true);
    EXPECT_TRUE(bHas(sSerial, "Serial Port=2\nBaud Rate=9600\nFlags=128\n  BIG ENDIAN Words\nSlave   Source\n"
                              " ID    Chan/RTU\n----   ----/---\n  9      3 / 1\n\nPoll Requests=5\nPoll Replies=6\n"))
        << sSerial;
    // Entries read past the end as zeroes would be listed as slave 0 on 0 / 0, so that line must
    // not appear.
    EXPECT_EQ(sSerial.find("  0      0 / 0"), std::string::npos) << sSerial;
}

TEST(TaskStats, OutstationAndHcpServer) {
    // Serial outstation, instance 1, both clock flags; the reply's one
    // attachment of the two it announces is all that is listed.
    const std::vector<uint8_t> dnp = vWords({0x00010001, 3, 1000, 3, 5000, 200, 3000, 0x30000001, 1, 1, 2});
    // The sixth word announces two attachments but the reply ends after one, ID 4 with channel 1
    // and RTU 5. A second one made up of zeroes would show as Slave ID=0.
    const std::vector<uint8_t> dnpReply = vWords({1, 0, 7, 8, 0, 2, 4, 0x00050001});
    const std::string d = sTaskStatsText(StatKind::Dnp, "DNPOUTS1", dnp, dnpReply, true);
    EXPECT_TRUE(bHas(d, "\nVer/Rev=1/1\nMaster Address=3\nLink Layer Timeout 1000 mSec\nCircuit Type=Serial\n"
                        "Serial Port=2\nUnsolicit_Retry=3000 mSec\nFlags=0x30000001\nInstance 1\n  hwclock --systohc\n"
                        "  NTP Server\nEvent Pacing=200 mSec\nPort_Status=CONNECTED\nPoll Requests=7\nPoll Replies=8\n"))
        << d;
    EXPECT_TRUE(bHas(d, "Slave ID=4 : Source Chan=1 : RTU=5\n")) << d;
    EXPECT_FALSE(bHas(d, "Slave ID=0")) << d;

    // The table length of 8 bytes means two RTUs here, because an entry is a single packed word
    // with no slave ID. The cast is needed since 0xC0000001 does not fit a signed word and a
    // braced list refuses the narrowing.
    std::vector<uint8_t> hcp = vWords({0x00010001, 5001, 10, 5002, 30, static_cast<int32_t>(0xC0000001), 8,
                                       0x00050001, 0x00070002});
    // Ten words of counters fill the first 40 bytes, then come two text fields of 128 bytes at 40
    // and 168, and the socket state at 296. Copying three bytes takes the terminator of each text
    // along.
    std::vector<uint8_t> hcpReply(300, 0);
    const std::vector<uint8_t> counts = vWords({0, 1, 2, 3, 4, 5, 6, 7, 0, 0});
    std::copy(counts.begin(), counts.end(), hcpReply.begin());
    std::memcpy(hcpReply.data() + 40, "tx", 3);
    std::memcpy(hcpReply.data() + 168, "rx", 3);
    hcpReply[296] = 1;
    const std::string h = sTaskStatsText(StatKind::Hcp, "HCPRBSV1", hcp, hcpReply, true);
    EXPECT_TRUE(bHas(h, "\nVer/Rev=1/1\nRBE_Port=5001\nRBE_Pace=10\nP_R_Port=5002\nHealthCk=30\nFlags=c0000001\n"
                        "  Also Send ZERO data on reconnect\n  Spoof Command ACKs\n  HCP Instance=1\n"
                        "Number_of_RBE_RTUs=2\n  Chan-01 / Rtu-5\n  Chan-02 / Rtu-7\n\nNumb Health Msgs=1\n"
                        "Numb RBE Msgs=2\nSPARE1=3\nNumb Commands=4\nNumb Health Fails=5\nTotal Xmit Bytes=6\n"
                        "Total Recv Bytes=7\nLast Tx Message=tx\nLast Rx Message=rx\n"))
        << h;
    EXPECT_TRUE(bHas(h, "Socket_State=Connected\n")) << h;
}

TEST(TaskStats, PlcLineOnlyWithAFunction) {
    std::vector<uint8_t> reply = vWords({0, 0, 0});
    // The line number is at byte 4 and the function name at byte 6. MAIN with its terminator ends
    // at byte 10, inside the 12-byte reply. The four-byte reply below reaches neither field and
    // prints nothing at all.
    reply[4] = 42;
    std::memcpy(reply.data() + 6, "MAIN", 5);
    EXPECT_EQ(sTaskStatsText(StatKind::Plc, "KALVET1", {}, reply, true), "\n\rFunction=MAIN @ Line_Number=42\n\r");
    EXPECT_EQ(sTaskStatsText(StatKind::Plc, "KALVET1", {}, vWords({0}), true), "");
    EXPECT_EQ(sTaskStatsText(StatKind::Plc, "KALVET1", {}, {}, false), "\nno answer\n");
}

// ------------------------------------------------------------ the screen

using namespace console_fake;

class TaskScreen : public TerminalTest {
protected:
    // The base fixture is set up first. The process number in the directory name keeps test runs
    // going on at the same time out of each other's files.
    void SetUp() override {
        TerminalTest::SetUp();
        root = testing::TempDir() + "tasks_root_" + std::to_string(getpid());
        std::filesystem::create_directories(root + "/usr/saltrune/config");
        setenv("SALTRUNE_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        TerminalTest::TearDown();
        unsetenv("SALTRUNE_ROOT");
        std::filesystem::remove_all(root);
    }
    // Runs the whole screen and returns what it printed. The keys must be queued with vKeys
    // beforehand, because the screen reads them while it runs.
    std::string sRun() { return sOut([] { vTaskDiags(); }); }
    // A process answering its log name, its level word and, when given, its
    // statistics.
    void vProcess(int q, const char* name, int32_t diag, std::function<Answer()> stats = nullptr) {
        // The order of the calls decides the slot: the first process added is slot 0, whatever its
        // queue number.
        _alMSQIDS[_lMSQCOUNT++] = q;
        const std::string n = name;
        // The handler is called long after this function returns, so it keeps copies of the name,
        // level and statistics function. A command it does not know, including one that sets a
        // level, gets four zero bytes.
        port.servers[q] = [n, diag, stats](uint32_t c, const ModuleMessage&) -> Answer {
            if (c == CMD_GET_DIAG_NAME) return text(n);
            if (c == CMD_GET_DIAG) {
                Answer a;
                a.payload.resize(4);
                std::memcpy(a.payload.data(), &diag, 4);
                return a;
            }
            if (c == CMD_MOD_STAT && stats) return stats();
            Answer a;
            a.payload.resize(4);
            return a;
        };
    }
    std::vector<std::vector<uint8_t>> vDiagSets() const {
        std::vector<std::vector<uint8_t>> v;
        // The four bytes kept are the level, the mode and the node or side, low byte first. They
        // come in the order the requests were sent.
        for (const Sent& s : port.of(CMD_SET_DIAG)) v.emplace_back(s.payload.begin(), s.payload.begin() + 4);
        return v;
    }

    std::string root;
};

TEST_F(TaskScreen, SevenProcessesInTwoColumns) {
    const char* names[] = {"ROOT", "CHANNL01", "DBM01", "SCAN01", "MBPOLL01", "REPTPROC", "KALVET1"};
    for (int i = 0; i < 7; ++i) vProcess(20 + i, names[i], 4);
    // Queue 23 is slot 3. It is replaced after the loop, which would otherwise install the normal
    // answer over it; a process that never answers must still keep its place in the list.
    port.servers[23] = [](uint32_t, const ModuleMessage&) {
        Answer a;
        a.never = true;
        return a;
    };
    vKeys({""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "\n\t\t 7 PROCESSES\n")) << out;
    EXPECT_TRUE(bHas(out, "\n    0 - ROOT     Status  ( All)    4 - MBPOLL01 Status  ( All)")) << out;
    EXPECT_TRUE(bHas(out, "\n    2 - DBM01    Status  ( All)    6 - KALVET1  Status  ( All)")) << out;
    // Seven processes make a left column of slots 0 to 3 and a right one of 4 to 6, so slot 3 has
    // no neighbour and the prompt follows at once.
    EXPECT_TRUE(bHas(out, "\n    3 - ???????? ------- (====)\nTask Slot Number (0 to 6) ? ")) << out;
    // Drawing the list also stores the names it fetched by slot.
    EXPECT_STREQ(_asMSQNAMES[5], "REPTPROC");
}

TEST_F(TaskScreen, LevelOnlyModulesAndTheirNames) {
    vProcess(30, "KALVET1", 5);
    // 9 is kept to the dump level, -3 to the fatal one; then an empty slot.
    vKeys({"0", "9", "0", "-3", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "\n   Task KALVET1  Display ( All)")) << out;
    EXPECT_TRUE(bHas(out, "\nSetting KALVET1 to Level Dump\n")) << out;
    EXPECT_TRUE(bHas(out, "\nSetting KALVET1 to Level Ending\n")) << out;
    const auto sets = vDiagSets();
    ASSERT_EQ(sets.size(), 2u);
    // A typed 9 goes out as 6 and a typed -3 as 2. The other three bytes stay zero, because these
    // modules are not asked for a node.
    EXPECT_EQ(sets[0], (std::vector<uint8_t>{6, 0, 0, 0}));
    EXPECT_EQ(sets[1], (std::vector<uint8_t>{2, 0, 0, 0}));
}

TEST_F(TaskScreen, NodeCategoriesOnAndOff) {
    vProcess(40, "REPTPROC", 4);
    // slot 0, level 2 (Status), node 12, default enable; slot 0, level 3,
    // node -1 disabled; slot 0, level 1, node 7 disabled; slot 0, level 0,
    // no node: nothing.
    vKeys({"0", "2", "12", "", "0", "3", "-1", "0", "0", "1", "7", "0", "0", "0", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "\nEnter Node Address for Slot=0 (-1 for all) ")) << out;
    EXPECT_TRUE(bHas(out, "\nSetting REPTPROC to Level Status\n")) << out;
    EXPECT_TRUE(bHas(out, "\nNo Action taken")) << out;
    const auto sets = vDiagSets();
    ASSERT_EQ(sets.size(), 3u);
    // Typed level 2 goes out as 4, with mode 2 for one node enabled, then node 12. Next, level 3
    // becomes 5 with mode 1 for all nodes disabled, and -1 is sent as node 0. Last, level 1
    // becomes 3 with mode 3 for node 7 disabled.
    EXPECT_EQ(sets[0], (std::vector<uint8_t>{4, 2, 12, 0}));
    EXPECT_EQ(sets[1], (std::vector<uint8_t>{5, 1, 0, 0}));
    EXPECT_EQ(sets[2], (std::vector<uint8_t>{3, 3, 7, 0}));
    // After a node the list comes again.
    size_t n = 0;
    // Four rounds are played, so the list appears four times; the empty node at the end does not
    // bring a fifth.
    for (size_t p = out.find("1 PROCESSES"); p != std::string::npos; p = out.find("1 PROCESSES", p + 1)) ++n;
    EXPECT_EQ(n, 4u) << out;
}

TEST_F(TaskScreen, ServerSidesReturnToTheSlotPrompt) {
    vProcess(45, "HCPRBSV1", 4);
    vProcess(46, "SNETMCPS", 4);
    // HCP: level 3, side 2, default enable; then the emulation server with
    // no category: nothing sent, back to the menu.
    vKeys({"0", "3", "2", "", "1", "1", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "\nEnter 1=RBE, 2=PR, -1=Both ")) << out;
    // The slot prompt must follow the confirmation directly: unlike after a node, the process list
    // is not printed again.
    EXPECT_TRUE(bHas(out, "\nSetting HCPRBSV1 to Level Display\n\nTask Slot Number (0 to 1) ? ")) << out;
    EXPECT_TRUE(bHas(out, "\nEnter 1=SNET_IN, 2=SNET_OUT, 3=MASTER, 4=RTDB, -1=All \nNo Action taken")) << out;
    const auto sets = vDiagSets();
    ASSERT_EQ(sets.size(), 1u);
    // Typed level 3 goes out as 5, and the side takes the place of the node: mode 2 for a single
    // one enabled, then side 2.
    EXPECT_EQ(sets[0], (std::vector<uint8_t>{5, 2, 2, 0}));
}

TEST_F(TaskScreen, AutomationStatisticsPrintTheRowTable) {
    AutomationRow a;
    a.lChannel = 1, a.lRtu = 5, a.lType = 30;
    const std::vector<uint8_t> file = vRows({a});
    // The file goes under the test root at the path the module's name leads to. The temporary
    // stream closes here, so the file is complete before the screen opens it.
    std::ofstream(root + "/usr/saltrune/config/ReportProc.1.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    vProcess(50, "REPTPROC", 4);
    // Stats, the hint's entry, then the level prompt again: empty ends.
    vKeys({"0", "s", "", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "\n   DiagName=< REPTPROC >\n\n\nROW:ChnRTU   Type")) << out;
    EXPECT_TRUE(bHas(out, " 1: 1    5 HeartBeatM    0")) << out;
    const size_t hint = out.find("\nUse ROW number as 'Node Address' for Diagnostics.\nIf Diagnostic has no Row Number");
    ASSERT_NE(hint, std::string::npos) << out;
    // The search starts at the hint because the same prompt was already printed before the
    // statistics; a search from the top would find that earlier one and prove nothing.
    EXPECT_NE(out.find("Debug Level 0-4 or 'S'tats ? ", hint), std::string::npos) << out;
}

TEST_F(TaskScreen, FailedStatisticsShowNoAnswerNotTheBuffer) {
    std::ofstream(root + "/usr/saltrune/config/MqttLegacyClient.1.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(vMqttFile("unit7").data()), 4 + 3043);
    // The process still answers its name and level, so it is listed as usual and only the
    // statistics request fails.
    vProcess(60, "MQttCLNT", 4, [] {
        Answer a;
        a.never = true;
        return a;
    });
    // What an earlier answer left in the buffer: a connected client.
    saltrune::MqttClientStatus st;
    st.lState = 2, st.lPort = 1883;
    // The message buffer is shared between requests. Filling it with a plausible status makes a
    // mistake visible: formatting it after the failed request would print a connected client on
    // port 1883.
    saltrune::ByteWriter w(msg.abData, sizeof msg.abData);
    st.bWrite(w);
    vKeys({"0", "S", "", ""});
    const std::string out = sRun();
    EXPECT_TRUE(bHas(out, "Login Name=unit7\n\nno answer\n\nPress ENTER to continue... ")) << out;
    EXPECT_FALSE(bHas(out, "ConnStat")) << out;
    EXPECT_FALSE(bHas(out, "IP_Port=1883")) << out;
}

TEST_F(TaskScreen, MissingConfigurationNamesThePath) {
    vProcess(70, "TTYSV02d", 4);
    vKeys({"0", "s"});
    const std::string out = sRun();
    // No configuration was written for this module. Of the two paths it can use, .5 and .7, the
    // message names the second, and it leaves out the test root in front.
    EXPECT_TRUE(bHas(out, "ERROR: could not open /usr/saltrune/config/TtyServer02d.7.cfg\n")) << out;
}

}  // namespace
