// The Sparkplug publisher against its scripted world: the bridge's
// configuration text, broker order and rotation, the start phase, relays and
// their acknowledgements, the console's requests, the statistics hand-over,
// the connection check, the back-off and the stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/sys_path.hpp"
#include "spb_world.hpp"

namespace {

using namespace spbtest;
using spbpub::CheckResult;
using spbpub::SparkplugPublisher;
namespace spb = saltrune::spb;
namespace fs = std::filesystem;

// Goes through sSysPath like the other paths tested here, since the world's files are keyed by the
// mapped path.
const std::string CFG = saltrune::sSysPath("/tmp/saltrune/SparkplugBridge.txt");
const char* const PASSWORD = "s3cret-pw";

// Texts in messages carry the closing NUL; contents of files are made with bNul false.
std::vector<uint8_t> vBytes(const std::string& s, bool bNul = true) {
    std::vector<uint8_t> b(s.begin(), s.end());
    if (bNul) b.push_back(0);
    return b;
}

// Copies instead of casting because the offset need not be aligned. There is no bounds check: at +
// 4 must lie within b.
uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class Publisher : public ::testing::Test {
protected:
    // Declared before p, which takes it in its initializer; members are built in this order and
    // destroyed in reverse.
    World w;
    SparkplugPublisher p{w, w, OWN};
    fs::path dir;

    // Several tests capture stderr and search it, so the log has to go there, and at dump level
    // for the hex dump to appear.
    static void SetUpTestSuite() {
        setenv("SALTRUNE_DIAG_STDERR", "1", 1);
        vVxDiagInit("SPBTEST");
        _lDiagLevel = DIAG_DUMP;
        vVxDiagSet(DIAG_DUMP);
    }

    void SetUp() override {
        char tmpl[] = "/tmp/spb-pub-test-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "net");
        // The client id is drawn from files in the test's own directory, so the machine's real
        // serial number or address cannot change a result.
        p.clientIdSources = {(dir / "serial").string(), (dir / "net").string(), (dir / "uuid").string()};
        vPut("serial", "GW-1000.a:b\n");
    }
    void TearDown() override { fs::remove_all(dir); }

    void vPut(const std::string& rel, const std::string& text) {
        // Lets a nested path such as net/eth0/address be written in one call.
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << text;
    }

    int start(const std::vector<std::string>& brokers, const std::vector<uint16_t>& rtus = {5}, uint16_t delay = 10) {
        return p.iStart({"SparkplugPublisher0", "SPARKPB0"}, vConfigFile(brokers, rtus, delay));
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) p.bTick();
    }
    // Started, past the start phase, with the bridge's hello taken.
    void running(const std::vector<std::string>& brokers, uint16_t delay = 10) {
        // Leaves the publisher at tick 92: the child starts on tick 24, and the hello sent then is
        // taken 68 ticks later. A failed ASSERT leaves only this helper, so the calling test would
        // run on.
        ASSERT_EQ(start(brokers, {5}, delay), 0);
        ticks(24);
        ASSERT_EQ(w.children.size(), 1u);
        w.vHello(w.lastPid());
        ticks(68);
        ASSERT_EQ(p._iBridgeQid.load(), BRIDGE);
    }
    std::string config() const { return w.text(CFG); }
    std::vector<Sent> replies(int32_t iTo) const { return w.sentTo(iTo); }
};

// ------------------------------------------------------------------ the configuration text

TEST_F(Publisher, ConfigurationTextHoldsEveryKeyInOrderAndTheBridgeReadsItBack) {
    // Two brokers are needed for the state topic to stay as configured, yet MQTT_HOSTS names just
    // the one in use.
    ASSERT_EQ(start({"10.0.0.1", "10.0.0.2"}), 0);
    // The text gathers several sources: the record, the queue ids the channel's names give (30,
    // 40, 50), the host name edge7 and the module's own queue 10. "Pump 5" from the RTU task
    // appears as Pump_5.
    const std::string expected =
        "RBE_INDEX=1\nRBE_MS_PACE=1500\nUSE_NODE_CMDS=1\nUSE_DEVICE_CMDS=1\nUSE_DEVICE_FILE=0\nGROUP_NAME=Plant\n"
        "STATE_TOPIC=STATE/scada1\nONLY_TAGNAMES=0\nACCOUNT=gw\nPASSWORD=s3cret-pw\nCONNECT_DELAY=10\n"
        "CLIENT_ID=GW_1000_a_b\nMQTT_KEEP_ALIVE=30\nMQTT_PORT=1883\nMQTT_HOSTS=10.0.0.1\n\nBROKER_INDEX=0\n"
        "NUM_RTUS=1\nCHAN_NUMB[0]=1\nRTU_NUMB[0]=5\nCHAN_NAME[0]=Chan01\nRTU_NAME[0]=Pump_5\nDBM_MSQID[0]=30\n"
        "SCAN_MSQID[0]=40\nPROT_MSQID[0]=50\nNODE_NAME=edge7\nMSQID_PARENT=10\n";
    EXPECT_EQ(config(), expected);
    // The file holds the broker's password in clear, so nobody but its owner may read it.
    EXPECT_EQ(w.modes[CFG], 0600u);
    EXPECT_EQ(p._uConfigWrites.load(), 1u);

    // Read back with the parser for the bridge's configuration, so a key spelled differently on
    // the two sides shows here.
    const spb::SparkplugBridgeConfig c = spb::cfgParseBridgeConfig(config());
    EXPECT_EQ(c.sHost, "10.0.0.1");
    EXPECT_EQ(c.iPort, 1883);
    EXPECT_EQ(c.sPassword, PASSWORD);
    EXPECT_TRUE(c.bHostState());
    ASSERT_EQ(c.rtus.size(), 1u);
    EXPECT_EQ(c.rtus[0].sRtuName, "Pump_5");
    EXPECT_EQ(c.rtus[0].iProtMsqid, TASK);
    EXPECT_EQ(c.iMsqidParent, OWN);
}

// Going by the cases, zYw/0 stands in for the topic with no broker or one, and bHostState is then
// false; from two on the configured topic passes through.
TEST_F(Publisher, StateTopicIsSwitchedOffWithoutASecondBroker) {
    const struct {
        std::vector<std::string> brokers;
        const char* topic;
    } cases[] = {
        {{}, "zYw/0"},
        {{"10.0.0.1"}, "zYw/0"},
        {{"10.0.0.1", "10.0.0.2"}, "STATE/scada1"},
    };
    for (const auto& c : cases) {
        // A fresh world for each case, so a file left by the one before cannot satisfy the checks.
        World world;
        SparkplugPublisher pub(world, world, OWN);
        pub.clientIdSources = p.clientIdSources;
        ASSERT_EQ(pub.iStart({"SparkplugPublisher0", "SPARKPB0"}, vConfigFile(c.brokers)), 0);
        const spb::SparkplugBridgeConfig b = spb::cfgParseBridgeConfig(world.text(CFG));
        EXPECT_EQ(b.sStateTopic, c.topic) << c.brokers.size() << " brokers";
        EXPECT_EQ(b.bHostState(), c.brokers.size() > 1);
        EXPECT_EQ(b.sHosts, c.brokers.empty() ? "" : c.brokers[0]);
    }
}

// The sources are tried in order: serial, eth0 address, uuid, then a fixed text. The first case
// has both serial and address, and the serial wins. It is cut at the blank, and '-', '.' and ':'
// turn into '_', so "SN-12.3:4 rest" gives SN_12_3_4. The address is put in lower case behind an
// x.
TEST_F(Publisher, ClientIdComesFromTheSerialTheAddressOrTheUuid) {
    const struct {
        const char* serial;
        const char* eth0;
        const char* uuid;
        const char* expected;
    } cases[] = {
        {"SN-12.3:4 rest\n", "00:11:22:aa:bb:cc\n", "", "SN_12_3_4"},
        {nullptr, "00:11:22:AA:BB:CC\n", "", "x00_11_22_aa_bb_cc"},
        {nullptr, nullptr, "1b4e28ba-2fa1-11d2\n", "1b4e28ba_2fa1_11d2"},
        {nullptr, nullptr, nullptr, "c5d6a1e7a8"},
    };
    for (const auto& c : cases) {
        // Whatever the previous case wrote must go, or an earlier source would hide the one under
        // test. The serial from SetUp goes here too.
        fs::remove(dir / "serial");
        fs::remove_all(dir / "net");
        fs::remove(dir / "uuid");
        if (c.serial) vPut("serial", c.serial);
        if (c.eth0) vPut("net/eth0/address", c.eth0);
        if (c.uuid) vPut("uuid", c.uuid);
        // sConfigText works without iStart, which keeps this test free of brokers and RTUs.
        EXPECT_EQ(spb::cfgParseBridgeConfig(p.sConfigText(0)).sClientId, c.expected);
    }
}

TEST_F(Publisher, NamesAndTextsCannotBreakALineOfTheFile) {
    // In a name, tab, line feed and blank each become '_', and 31 characters are kept: the 20 of
    // "Big_Pump_PASSWORD=x_" and 11 digits.
    w.rtuNames[5] = "Big\tPump\nPASSWORD=x 1234567890123456789012345";
    SparkplugRbeConfig c;
    const std::vector<uint8_t> file = vConfigFile({"10.0.0.1"});
    // The built file is read back into a record so that single fields can be spoiled before it is
    // written out again.
    saltrune::ByteReader r(file);
    ASSERT_TRUE(c.bRead(r));
    // A text from the record is handled differently from a name: it ends at the line break, so
    // "Pl" is left and the rest never reaches the file.
    std::strcpy(c.rec.acGroup, "Pl\nPASSWORD=stolen");
    std::strcpy(c.rec.acAccount, "gw\r");
    ASSERT_EQ(p.iStart({"SparkplugPublisher0", "SPARKPB0"}, c.vFile()), 0);
    const std::string text = config();
    EXPECT_NE(text.find("GROUP_NAME=Pl\n"), std::string::npos);
    EXPECT_NE(text.find("ACCOUNT=gw\n"), std::string::npos);
    EXPECT_NE(text.find("RTU_NAME[0]=Big_Pump_PASSWORD=x_12345678901\n"), std::string::npos) << text;
    EXPECT_EQ(spb::cfgParseBridgeConfig(text).sPassword, PASSWORD);
    EXPECT_EQ(text.find("stolen"), std::string::npos);
}

TEST_F(Publisher, AnRtuTaskThatGivesNoNameIsWaitedForABoundedTime) {
    w.bTaskSilent = true;
    // A control request that arrives during the wait stays for the control thread.
    w.vDeliver(MT_CONTROL, CMD_MOD_STAT, CONSOLE, {});
    // Simulated time: it moves when the module sleeps, so the wait costs the test nothing.
    const uint64_t before = w.ulMonoMs();
    testing::internal::CaptureStderr();
    ASSERT_EQ(start({"10.0.0.1"}), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // The second on top leaves room for other sleeps during the start.
    EXPECT_LE(w.ulMonoMs() - before, uint64_t{spbpub::PEER_WAIT_MS} + 1000);
    EXPECT_NE(log.find("Rtu00005 gave no name within 6000 ms"), std::string::npos) << log;
    // The start goes on without the name. The line stays with an empty value, so the RTU keeps its
    // index.
    EXPECT_NE(config().find("RTU_NAME[0]=\n"), std::string::npos);
    // The wait may take only the answer it is waiting for; a wait that read whatever came would
    // have swallowed the control request.
    ASSERT_EQ(w.inbox.size(), 1u);
    EXPECT_EQ(w.inbox.front().lType, MT_CONTROL);
}

TEST_F(Publisher, ABrokerTableThatDoesNotFitIsNoTableAndABrokenRecordEndsTheModule) {
    std::vector<uint8_t> file = vConfigFile({"10.0.0.1"});
    // One byte short is enough to drop the whole broker table, while the RTU list before it stays
    // in use.
    file.resize(file.size() - 1);  // the one broker cut short
    ASSERT_EQ(p.iStart({"SparkplugPublisher0", "SPARKPB0"}, file), 0);
    EXPECT_NE(config().find("MQTT_HOSTS=\n"), std::string::npos);
    EXPECT_NE(config().find("NUM_RTUS=1\n"), std::string::npos);

    World world;
    SparkplugPublisher pub(world, world, OWN);
    // At 100 bytes the record itself can no longer be read, so the start fails, the module is
    // ended with 1 and no child is made.
    file.resize(100);
    EXPECT_EQ(pub.iStart({"SparkplugPublisher0", "SPARKPB0"}, file), -1);
    EXPECT_EQ(world.iEnded, 1);
    EXPECT_TRUE(world.children.empty());
}

// ------------------------------------------------------------------ start phase and the child

TEST_F(Publisher, TheBridgeStartsOnTick24AndItsHelloIsTakenAfterTheStartPhase) {
    ASSERT_EQ(start({"10.0.0.1"}), 0);
    // One tick short of the start, to pin the child to tick 24 exactly.
    ticks(23);
    EXPECT_TRUE(w.children.empty());
    ticks(1);
    ASSERT_EQ(w.children.size(), 1u);
    const Child& c = w.children[0];
    EXPECT_EQ(c.sProgram, w.sProgramFound);
    EXPECT_EQ(c.argv, (std::vector<std::string>{"SparkplugBridge", CFG}));
    // The pid comes first in this file; a later start reads it to find a bridge left running.
    EXPECT_EQ(w.text(saltrune::sSysPath(spbpub::PID_FILE)), std::to_string(c.pid) + " SparkplugBridge " + CFG + "\n");
    w.vHello(c.pid);
    ticks(67);  // tick 91: still the start phase
    EXPECT_EQ(p._iBridgeQid.load(), -1);
    // The early hello is not thrown away: it waits on the queue until tick 92.
    EXPECT_EQ(w.inbox.size(), 1u);
    ticks(1);
    EXPECT_EQ(p._iBridgeQid.load(), BRIDGE);
    EXPECT_TRUE(w.inbox.empty());
}

TEST_F(Publisher, AHelloFromAQueueNotOfTheChildIsIgnored) {
    ASSERT_EQ(start({"10.0.0.1"}), 0);
    ticks(24);
    // The key given to the queue is 77 above the child's pid, so a well-formed hello is still
    // turned down.
    w.vHello(w.lastPid() + 77);  // a queue keyed by another process
    ticks(68);
    EXPECT_EQ(p._iBridgeQid.load(), -1);
}

// The pid file alone is not believed, as the pid may belong to another process by now. The command
// line must hold both the bridge's name and this very configuration path, so an editor with the
// file open and a bridge on another file are spared. A script run by an interpreter still matches.
TEST_F(Publisher, ABridgeLeftFromBeforeIsStoppedOnlyWhenItIsThatOneBridge) {
    const struct {
        std::vector<std::string> argv;
        bool bStopped;
    } cases[] = {
        {{"SparkplugBridge", CFG}, true},
        {{"/usr/bin/python3", "/x/SparkplugBridge", CFG}, true},
        {{"SparkplugBridge", "/tmp/other/SparkplugBridge.txt"}, false},
        {{"vi", CFG}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        World world;
        SparkplugPublisher pub(world, world, OWN);
        pub.clientIdSources = p.clientIdSources;
        world.files[saltrune::sSysPath(spbpub::PID_FILE)] = vBytes("777 SparkplugBridge x\n", false);
        // With no entry bCommandLine fails, which stands for a process that is gone or cannot be
        // read.
        if (!c.argv.empty()) world.cmdLines[777] = c.argv;
        world.live.insert(777);
        ASSERT_EQ(pub.iStart({"SparkplugPublisher0", "SPARKPB0"}, vConfigFile({"10.0.0.1"})), 0);
        EXPECT_EQ(world.signalsTo(777), c.bStopped ? std::vector<int>{SIGINT} : std::vector<int>{});
    }
}

// ------------------------------------------------------------------ relays

TEST_F(Publisher, RelaysAreRefusedBeforeTheHelloAndForwardedAfterIt) {
    const std::string path = "/tmp/sdcard1/SNF01_00005/01~00005~20261217.csv";
    const std::vector<uint8_t> hist = {1, 0, 5, 0, 7, 0, 2, 0};
    const struct {
        bool bHello;
        uint32_t uCmd;
        std::vector<uint8_t> payload;
        int32_t iReply;
        bool bRelayed;
        uint32_t uAck;  // 0: none
        int32_t lAckCode;
    } cases[] = {
        {false, CMD_SPB_HISTORIC, vBytes(path), SENDER, false, CMD_SPB_HISTORIC | MSG_REPLY | MSG_ERROR, 1},
        {false, CMD_SPB_HISTORICAL, hist, SENDER, false, CMD_SPB_HISTORICAL | MSG_REPLY | MSG_ERROR, 1},
        {false, CMD_FILE_READY, vBytes("/tmp/r@40001_MDR01_00005_"), -1, false, 0, 0},
        {true, CMD_SPB_HISTORIC, vBytes(path), SENDER, true, CMD_SPB_HISTORIC | MSG_REPLY, 0},
        {true, CMD_SPB_HISTORICAL, hist, SENDER, true, CMD_SPB_HISTORICAL | MSG_REPLY, 0},
        {true, CMD_FILE_READY, vBytes("/tmp/r@40001_MDR01_00005_"), SENDER, true, CMD_FILE_READY | MSG_REPLY, 0},
        {true, CMD_FILE_READY, vBytes("/tmp/r@40001_MDR01_00005_"), -1, true, 0, 0},
    };
    for (const auto& c : cases) {
        World world;
        SparkplugPublisher pub(world, world, OWN);
        pub.clientIdSources = p.clientIdSources;
        ASSERT_EQ(pub.iStart({"SparkplugPublisher0", "SPARKPB0"}, vConfigFile({"10.0.0.1"})), 0);
        for (int i = 0; i < 24; ++i) pub.bTick();
        // The same 68 ticks pass with or without the hello, so the start phase is over in both and
        // the hello is the one difference.
        if (c.bHello) world.vHello(world.lastPid());
        for (int i = 0; i < 68; ++i) pub.bTick();
        world.vDeliver(2000, c.uCmd, c.iReply, c.payload);
        pub.bTick();
        const std::vector<Sent> relayed = world.bridgeGot;
        SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << c.uCmd << " hello " << c.bHello);
        ASSERT_EQ(relayed.size(), c.bRelayed ? 1u : 0u);
        if (c.bRelayed) {
            EXPECT_EQ(relayed[0].lType, MT_SPB_REQUEST);
            EXPECT_EQ(relayed[0].uCmd, c.uCmd);
            // The sender's reply id is not passed on: the publisher acknowledges, and the bridge
            // has nobody to answer.
            EXPECT_EQ(relayed[0].iReplyId, -1);
            EXPECT_EQ(relayed[0].uLen, uSendLen(c.payload.size()));
            // Only the payload's own length is compared, since the message sent may be longer than
            // the payload.
            EXPECT_EQ(std::vector<uint8_t>(relayed[0].payload.begin(), relayed[0].payload.begin() + c.payload.size()),
                      c.payload);
        }
        const std::vector<Sent> acks = world.sentTo(SENDER);
        ASSERT_EQ(acks.size(), c.uAck ? 1u : 0u);
        if (c.uAck) {
            EXPECT_EQ(acks[0].uCmd, c.uAck);
            EXPECT_EQ(acks[0].lType, 2000);
            // The acknowledgement is one 4-byte code; with the 12 bytes uSendLen adds that makes
            // 16.
            EXPECT_EQ(acks[0].uLen, 16u);
            EXPECT_EQ(static_cast<int32_t>(u32At(acks[0].payload, 0)), c.lAckCode);
        }
    }
}

TEST_F(Publisher, ARelayThatCannotReachTheBridgeIsNoSuccess) {
    running({"10.0.0.1"});
    // The bridge is known and alive, but its queue refuses. The relay fails at the send, which
    // gives another code than the 1 for a missing hello.
    w.failSend.insert(BRIDGE);
    w.vDeliver(2000, CMD_FILE_READY, SENDER, vBytes("/tmp/r@40001_MDR01_00005_"));
    ticks(1);
    const std::vector<Sent> acks = w.sentTo(SENDER);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].uCmd, CMD_FILE_READY | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(u32At(acks[0].payload, 0), static_cast<uint32_t>(ERR_DEVICE));
}

// ------------------------------------------------------------------ the console's requests

TEST_F(Publisher, ConsoleRequestsNextHostAndConnectionInformation) {
    running({"10.0.0.1", "10.0.0.2"});
    // Connection information, 12 bytes: 48 bytes back, reply field as it came.
    w.vDeliver(2000, CMD_MQ_CONN_INFO, CONSOLE, {}, 12);
    ticks(1);
    std::vector<Sent> r = w.sentTo(CONSOLE);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].uCmd, CMD_MQ_CONN_INFO | MSG_REPLY);
    EXPECT_EQ(r[0].iReplyId, CONSOLE);
    EXPECT_EQ(r[0].uLen, 48u);
    const std::vector<uint8_t> expected = {0, 0, 127, 1, 1, 1, 0x5B, 0x07, 'U', 'n', 'k', 'n', 'o', 'w', 'n', 0,
                                           0, 0, 0,   0, 0, 0, 0,    0,    1,   0,   2,   0,   0x58, 2, 0, 0,
                                           0, 0, 0,   0};
    EXPECT_EQ(r[0].payload, expected);

    // Of 16 bytes it is no console request: dropped.
    w.vDeliver(2000, CMD_MQ_CONN_INFO, CONSOLE, {}, 16);
    ticks(1);
    EXPECT_EQ(w.sentTo(CONSOLE).size(), 1u);

    // Next host: the child is interrupted and the request answered in 16 bytes.
    const pid_t child = w.lastPid();
    w.vDeliver(2000, CMD_MQ_NEXT_HOST, CONSOLE, {}, 12);
    ticks(1);
    r = w.sentTo(CONSOLE);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].uCmd, CMD_MQ_NEXT_HOST | MSG_REPLY);
    EXPECT_EQ(r[1].uLen, 16u);
    EXPECT_EQ(w.signalsTo(child), std::vector<int>{SIGINT});
}

// ------------------------------------------------------------------ statistics hand-over

TEST_F(Publisher, StatusWhileDisconnectedIsAllZeroAndBringsACheckOnTheNextTick) {
    running({"10.0.0.1"});
    ModuleMessage m{};
    // Filled with a pattern so that a byte the publisher leaves unwritten cannot pass for a zero.
    std::memset(m.abData, 0xEE, 400);
    // The status itself is 308 bytes; the returned length is 12 more.
    EXPECT_EQ(p.uModStat(&m), 320u);
    EXPECT_EQ(std::vector<uint8_t>(m.abData, m.abData + 308), std::vector<uint8_t>(308, 0));
    EXPECT_EQ(p._bStats.load(), spbpub::STATS_FINISHED);
    // The socket appears only now. One tick is enough to find it, far less than the usual
    // interval, so the status request must have brought the check forward.
    w.tcp.push_back(xEstablished(xV4(10, 0, 0, 1), 1883));
    ticks(1);
    EXPECT_EQ(p._bStats.load(), spbpub::STATS_IDLE);
    EXPECT_EQ(p._fConnected.load(), 1);
}

TEST_F(Publisher, StatusWhileConnectedCarriesTheBridgesStatistics) {
    running({"10.0.0.1", "10.0.0.2"});
    // Set by hand to skip waiting for a check. With it the hand-over can be walked step by step:
    // vRequestStats makes it pending, vFetchStats asks the bridge and makes it ready,
    // uFinishModStat writes the answer and finishes it.
    p._fConnected.store(1);
    w.bridgeStats.ulQoS0Msgs = 11;
    w.bridgeStats.ulRecvPubs = 3;
    w.bridgeStats.ulTotalXmit = 900;
    w.bridgeStats.ulTotalRecv = 120;
    w.bridgeStats.ulLastXmit = 1800000001;
    w.bridgeStats.ulLastRecv = 1800000002;
    w.bridgeStats.sLastTxTopic = "spBv1.0/Plant/DDATA/edge7/Pump_5";
    w.bridgeStats.sLastRxTopic = "spBv1.0/Plant/NCMD/edge7";

    p.vRequestStats();
    EXPECT_EQ(p._bStats.load(), spbpub::STATS_PENDING);
    p.vFetchStats();
    EXPECT_EQ(p._bStats.load(), spbpub::STATS_READY);
    ASSERT_FALSE(w.bridgeGot.empty());
    EXPECT_EQ(w.bridgeGot.back().uCmd, CMD_SPB_STATUS);
    // The request carries the module's own queue, since that is where the bridge's answer has to
    // arrive.
    EXPECT_EQ(w.bridgeGot.back().iReplyId, OWN);
    EXPECT_EQ(w.bridgeGot.back().uLen, 16u);
    ModuleMessage m{};
    ASSERT_EQ(p.uFinishModStat(&m), 320u);
    EXPECT_EQ(p._bStats.load(), spbpub::STATS_FINISHED);
    // Returns at once because the state is already finished; in any wait here no other thread
    // could end it.
    p.vAwaitStatsTaken();  // nothing to wait for

    saltrune::MqttClientStatus s;
    saltrune::ByteReader r(m.abData, 308);
    ASSERT_TRUE(s.bRead(r));
    EXPECT_EQ(s.lState, 2);
    EXPECT_EQ(s.abAddress[0], 0);  // the broker in use
    EXPECT_EQ(s.lPort, 1883);
    EXPECT_EQ(s.lSessions, 2);  // writes: start-up and the first start
    EXPECT_EQ(s.ulRecvBytes, 120u);
    EXPECT_EQ(s.ulSentBytes, 900u);
    EXPECT_EQ(s.ulRecvPackets, 3u);
    // The QoS 0 count fills two fields, packets sent and QoS 0 publishes, so both show 11.
    EXPECT_EQ(s.ulSentPackets, 11u);
    EXPECT_EQ(s.ulPubQos0, 11u);
    EXPECT_EQ(s.ulLastSend, 1800000001u);
    EXPECT_EQ(s.ulLastRecv, 1800000002u);
    EXPECT_STREQ(s.acLastRecvTopic, "spBv1.0/Plant/NCMD/edge7");
    EXPECT_STREQ(s.acLastPubTopic, "spBv1.0/Plant/DDATA/edge7/Pump_5");
}

TEST_F(Publisher, AStatusTheMainLoopCannotServeInTimeIsAnsweredWithoutStatistics) {
    running({"10.0.0.1"});
    p._fConnected.store(1);
    // Single-threaded here, so nobody fetches while the control side waits.
    ModuleMessage m{};
    std::memset(m.abData, 0xEE, 400);
    const uint64_t before = w.ulMonoMs();
    // A shorter answer than the usual 320: 304 bytes of status plus 12. The first word still says
    // connected (2) and the other 300 bytes are zero.
    EXPECT_EQ(p.uModStat(&m), 316u);
    EXPECT_LE(w.ulMonoMs() - before, 1100u);
    EXPECT_EQ(u32At(std::vector<uint8_t>(m.abData, m.abData + 304), 0), 2u);
    EXPECT_EQ(std::vector<uint8_t>(m.abData + 4, m.abData + 304), std::vector<uint8_t>(300, 0));
    EXPECT_EQ(p._bStats.load(), spbpub::STATS_FINISHED);
    // The control side has given up by now. A late fetch must find the request finished and leave
    // the bridge alone, or its answer would arrive with nobody to take it.
    const size_t asked = w.bridgeGot.size();
    p.vFetchStats();  // late: nothing is asked any more
    EXPECT_EQ(w.bridgeGot.size(), asked);
}

TEST_F(Publisher, ABridgeThatDoesNotAnswerItsStatusIsPolledTwoSecondsAtMost) {
    running({"10.0.0.1"});
    p._fConnected.store(1);
    w.bBridgeAnswers = false;
    p.vRequestStats();
    const uint64_t before = w.ulMonoMs();
    saltrune::xDiagEachTable().vClear();  // the line is expected here, whatever came before
    testing::internal::CaptureStderr();
    p.vFetchStats();
    const std::string log = testing::internal::GetCapturedStderr();
    // Exact, because the world's clock moves by the module's own sleeps.
    EXPECT_EQ(w.ulMonoMs() - before, 2000u);
    EXPECT_NE(log.find("Failed recv COMM STATISTICS from SparkplugBridge"), std::string::npos);
    ModuleMessage m{};
    // Without an answer the length is still 320 and the state still 2; the silence of the bridge
    // does not count as a lost connection.
    EXPECT_EQ(p.uFinishModStat(&m), 320u);
    EXPECT_EQ(u32At(std::vector<uint8_t>(m.abData, m.abData + 8), 0), 2u);
    EXPECT_EQ(u32At(std::vector<uint8_t>(m.abData, m.abData + 20), 16), 0u);

    // A bridge queue that refuses the request is forgotten.
    w.failSend.insert(BRIDGE);
    p._bStats.store(spbpub::STATS_IDLE);
    p.vRequestStats();
    p.vFetchStats();
    EXPECT_EQ(p._iBridgeQid.load(), -1);
}

// A bridge that stays silent through many status rounds: its line once, the
// rest only counted.
TEST_F(Publisher, ABridgeThatStaysSilentIsLoggedOnce) {
    running({"10.0.0.1"});
    p._fConnected.store(1);
    w.bBridgeAnswers = false;
    // Clears what earlier tests have logged; with the line already spent there, the first find
    // below would fail.
    saltrune::xDiagEachTable().vClear();
    testing::internal::CaptureStderr();
    for (int k = 0; k < 20; ++k) {
        p._bStats.store(spbpub::STATS_IDLE);
        p.vRequestStats();
        p.vFetchStats();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "Failed recv COMM STATISTICS from SparkplugBridge";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log.substr(0, 2000);
    // Searching from one past the first hit proves there is no second line in 20 rounds.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

// ------------------------------------------------------------------ the connection check

TEST_F(Publisher, TheCheckLooksForTheBrokersSocketAndTheBridge) {
    const saltrune::IpAddr A = xV4(10, 0, 0, 1), B = xV4(10, 0, 0, 9);
    saltrune::TcpEntry listening = xEstablished(A, 1883);
    listening.iState = saltrune::TCP_STATE_LISTEN;
    const struct {
        const char* broker;
        std::vector<saltrune::TcpEntry> tcp;
        bool bBridge;
        CheckResult expected;
    } cases[] = {
        {"10.0.0.1", {xEstablished(A, 1883)}, true, CheckResult::Connected},
        {"10.0.0.1", {xEstablished(B, 1883)}, true, CheckResult::SocketFailed},
        {"10.0.0.1", {xEstablished(A, 1884)}, true, CheckResult::SocketFailed},
        {"10.0.0.1", {listening}, true, CheckResult::SocketFailed},
        {"broker.site", {xEstablished(B, 1883)}, true, CheckResult::Connected},
        {"broker.site", {xEstablished(A, 1883)}, true, CheckResult::SocketFailed},
        {"nowhere.site", {xEstablished(A, 1883)}, true, CheckResult::Connected},
        {"nowhere.site", {xEstablished(A, 8883)}, true, CheckResult::PingFailed},
        {"10.0.0.1", {xEstablished(A, 1883)}, false, CheckResult::BridgeMissing},
    };
    w.hosts["broker.site"] = {B};
    ASSERT_EQ(start({"10.0.0.1"}), 0);
    for (const auto& c : cases) {
        p.sCurrentBroker = c.broker;
        w.tcp = c.tcp;
        p._iBridgePid = c.bBridge ? 4242 : 0;
        // No socket list is set for 4242, so the check cannot narrow the table to the bridge and
        // looks at all of it.
        if (c.bBridge) w.live.insert(4242);
        EXPECT_EQ(p.eProbe(), c.expected) << c.broker << " " << static_cast<int>(c.expected);
    }
    // For people: the table's form of the broker and the state of its line.
    p.sCurrentBroker = "10.0.0.1";
    w.files["/proc/net/tcp"] = vBytes(
        "  sl  local_address rem_address   st\n   0: 0100007F:9C40 0100000A:075B 01 0\n", false);
    p.eProbe();
    EXPECT_EQ(w.text(saltrune::sSysPath(spbpub::BROKER_FILE)),
              "   0: 0100007F:9C40 0100000A:075B 01 0\nConnStat=1\n");
    // rfind with position 0 tests whether the text begins with this line.
    EXPECT_EQ(w.text(saltrune::sSysPath(spbpub::RESULT_FILE)).rfind("This is a test 0100000A:075B\n", 0), 0u);
    p.sCurrentBroker = "nowhere.site";
    p.eProbe();
    EXPECT_EQ(w.text(saltrune::sSysPath(spbpub::BROKER_FILE)), "HOST NOT FOUND\n");
}

// Only the bridge's own socket counts: a subscriber or another client of
// the broker on this machine holds an established socket to it too.
TEST_F(Publisher, TheBrokersSocketMustBeTheBridges) {
    const saltrune::IpAddr A = xV4(10, 0, 0, 1);
    ASSERT_EQ(start({"10.0.0.1"}), 0);
    p.sCurrentBroker = "10.0.0.1";
    p._iBridgePid = 4242;
    w.live.insert(4242);
    // Both sockets lead to the same broker and port; the inode is what ties one of them to a
    // process.
    saltrune::TcpEntry other = xEstablished(A, 1883, 40001), bridge = xEstablished(A, 1883, 40002);
    other.ulInode = 77;
    bridge.ulInode = 88;
    w.tcp = {other};
    // Inode 88 is among the bridge's sockets and 77 is not, so the other client's connection alone
    // gives SocketFailed.
    w.sockets[4242] = {5, 88};
    EXPECT_EQ(p.eProbe(), CheckResult::SocketFailed);
    w.tcp = {other, bridge};
    EXPECT_EQ(p.eProbe(), CheckResult::Connected);
    // Sockets that cannot be read: the whole table, as before.
    w.sockets.clear();
    w.tcp = {other};
    EXPECT_EQ(p.eProbe(), CheckResult::Connected);
}

TEST_F(Publisher, MoreThanFortySocketsOnThePortRequestAReboot) {
    ASSERT_EQ(start({"10.0.0.1"}), 0);
    p.sCurrentBroker = "10.0.0.1";
    const std::string problem = saltrune::sSysPath(spbpub::PROBLEM_FILE);
    const std::string zombie = saltrune::sSysPath(spbpub::ZOMBIE_FILE);
    const std::string reset = saltrune::sSysPath(spbpub::RESET_FILE);
    // Exactly 40 is still allowed; the 41st socket below crosses the limit. The sockets differ in
    // local port only.
    for (uint16_t i = 0; i < 40; ++i) w.tcp.push_back(xEstablished(xV4(10, 0, 0, 1), 1883, 40000 + i));
    p.eProbe();
    EXPECT_FALSE(w.files.count(problem) || w.files.count(zombie) || w.files.count(reset));
    w.tcp.push_back(xEstablished(xV4(10, 0, 0, 1), 1883, 41000));
    p.eProbe();
    EXPECT_NE(w.text(problem).find("\nToo many MQTT Port Sockets\n"), std::string::npos);
    EXPECT_NE(w.text(zombie).find("\nToo many MQTT Port Sockets\n"), std::string::npos);
    EXPECT_TRUE(w.files.count(reset));
    // A reconfiguration already asked for is not turned into a reboot.
    w.files[reset] = vBytes("reconfigure\n", false);
    p.eProbe();
    EXPECT_EQ(w.text(reset), "reconfigure\n");
}

// The channel restarts its modules: the bridge holds queue ids that are
// gone. Until the new ones answer their names the bridge is left alone;
// then it is started again with a configuration that names them.
TEST_F(Publisher, AChannelRestartRestartsTheBridgeWithTheNewQueues) {
    running({"10.0.0.1"});
    ASSERT_EQ(w.children.size(), 1u);
    // Copied before the clear, because the new ids are made from the old ones.
    const auto names = w.channelNames;
    w.channelNames.clear();  // the old queues removed, the new ones not yet registered
    // With the names gone the old queues have no key any more, yet nothing answers in their place.
    // A restart now would write a configuration without usable ids, so both the child and the old
    // text must stay.
    ticks(12);
    EXPECT_EQ(w.children.size(), 1u);
    EXPECT_NE(config().find("DBM_MSQID[0]=30\n"), std::string::npos);
    // DBM moves from 30 to 130, SCAN from 40 to 140 and TASK from 50 to 150, so an old id left in
    // the configuration would show.
    for (const auto& [n, q] : names) w.channelNames[n] = q + 100;
    ticks(8);
    ASSERT_EQ(w.children.size(), 2u);
    const spb::SparkplugBridgeConfig c = spb::cfgParseBridgeConfig(config());
    ASSERT_EQ(c.rtus.size(), 1u);
    EXPECT_EQ(c.rtus[0].iDbmMsqid, DBM + 100);
    EXPECT_EQ(c.rtus[0].iScanMsqid, SCAN + 100);
    EXPECT_EQ(c.rtus[0].iProtMsqid, TASK + 100);
    ticks(12);  // nothing more changed: no further start
    EXPECT_EQ(w.children.size(), 2u);
}

TEST_F(Publisher, AFailedCheckStopsTheBridgeAndTheNextOneAfterTheDelayRestartsIt) {
    running({"10.0.0.1", "10.0.0.2"});  // tick 92; counting since tick 91
    const pid_t first = w.lastPid();
    w.tcp = {xEstablished(xV4(10, 0, 0, 1), 1883)};
    // Tick 91 counts as 1, so tick 151 is the 61st and the check falls on tick 152. The intervals
    // in these tests fit six ticks for each second of delay and two more: 62 for 10, 14 for 2, 8
    // for 1.
    ticks(59);  // tick 151: no check yet
    EXPECT_TRUE(w.signalsTo(first).empty());
    ticks(1);  // tick 152, the 62nd counted: connected
    EXPECT_EQ(p._fConnected.load(), 1);

    w.tcp.clear();
    const size_t before = w.bridgeGot.size();
    // One full interval, so exactly one check sees the empty table.
    ticks(62);
    EXPECT_EQ(p._fConnected.load(), 0);
    ASSERT_EQ(w.bridgeGot.size(), before + 1);
    // The bridge is told twice, by message and by SIGINT, and its queue is forgotten at once so
    // that nothing more is relayed to it.
    EXPECT_EQ(w.bridgeGot.back().uCmd, CMD_SPB_SHUTDOWN);
    EXPECT_EQ(u32At(w.bridgeGot.back().payload, 0), 201703u);
    EXPECT_EQ(w.signalsTo(first), std::vector<int>{SIGINT});
    EXPECT_EQ(p._iBridgeQid.load(), -1);
    EXPECT_EQ(w.children.size(), 1u);  // waiting out the delay

    ticks(62);  // 15.5 s later, past the delay of 10 s
    ASSERT_EQ(w.children.size(), 2u);
    // Read from the child's own copy of the file. The failed broker is not tried again first: the
    // restart takes the next in the table, index 1.
    EXPECT_NE(w.children[1].sConfig.find("MQTT_HOSTS=10.0.0.2\n\nBROKER_INDEX=1\n"), std::string::npos);
}

TEST_F(Publisher, AKilledBridgeIsReapedAndReplacedAfterTheDelay) {
    running({"10.0.0.1"}, 2);  // a check every 14 ticks
    w.tcp = {xEstablished(xV4(10, 0, 0, 1), 1883)};
    ticks(14);
    EXPECT_EQ(p._fConnected.load(), 1);
    const pid_t first = w.lastPid();
    w.vKill(first);
    testing::internal::CaptureStderr();
    // Reaping happens on the next tick and does not wait for a check.
    ticks(1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("SparkplugBridge (pid " + std::to_string(first) + ") ended: signal 9"), std::string::npos) << log;
    // A killed bridge cannot remove its own queue, so the publisher does it for the dead pid.
    EXPECT_EQ(w.queuesRemoved, std::vector<pid_t>{first});
    // With the one tick above this makes 14, the whole interval. The socket is still listed, so
    // only the missing process can fail this check.
    ticks(13);  // the check: no bridge, though the socket is there
    EXPECT_EQ(p._fConnected.load(), 0);
    EXPECT_EQ(w.children.size(), 1u);
    EXPECT_EQ(w.bridgeGot.back().uCmd, CMD_SPB_SHUTDOWN);
    EXPECT_EQ(p._iBridgeQid.load(), -1);
    // The replacement comes with the next check, 3.5 s later and past the delay of 2 s. With a
    // single broker the rotation leads back to the same one.
    ticks(14);
    // The queue forgotten, the stop goes to the process, and the record says so.
    EXPECT_NE(w.text(saltrune::sSysPath(spbpub::KILLALL_FILE)).find("KILLALL SIGINT SPARKPLUGBRIDGE\n"),
              std::string::npos);
    ASSERT_EQ(w.children.size(), 2u);
    EXPECT_NE(w.children[1].sConfig.find("MQTT_HOSTS=10.0.0.1\n"), std::string::npos);
}

TEST_F(Publisher, BrokersAreTakenInTableOrderFromTheFirstAndTheStatusShowsTheOneInUse) {
    running({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 1);  // a check every 8 ticks
    ASSERT_NE(w.children[0].sConfig.find("MQTT_HOSTS=10.0.0.1\n\nBROKER_INDEX=0\n"), std::string::npos);
    std::vector<std::string> hosts;
    // Nothing connects, so each failed check moves on to the next broker. The 320 ticks are just a
    // bound that keeps a publisher that stops restarting from looping for ever.
    for (int i = 0; i < 40 * 8 && w.children.size() < 5; ++i) p.bTick();
    // Taken from what each child found at its start, since the file on disk holds only the latest
    // broker.
    for (const Child& c : w.children) hosts.push_back(spb::cfgParseBridgeConfig(c.sConfig).sHost);
    EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.2"}));
    // Connected to the fifth, 10.0.0.2: word 1 of the status is its index.
    w.tcp = {xEstablished(xV4(10, 0, 0, 2), 1883)};
    // The scripted bridge answers on BRIDGE alone, so this one stays silent; the broker index
    // below comes from the publisher itself.
    w.vHello(w.lastPid(), BRIDGE + 1);
    for (int i = 0; i < 16 && !p._fConnected.load(); ++i) p.bTick();
    ASSERT_EQ(p._fConnected.load(), 1);
    p.vRequestStats();
    p.vFetchStats();
    ModuleMessage m{};
    p.uFinishModStat(&m);
    EXPECT_EQ(u32At(std::vector<uint8_t>(m.abData, m.abData + 8), 4), 1u);
}

// ------------------------------------------------------------------ the log channel and the stop

TEST_F(Publisher, TheBridgesLinesAreLoggedAndThePasswordNeverIs) {
    // Capturing starts before the publisher does, so the password is also looked for in what the
    // start-up logs.
    testing::internal::CaptureStderr();
    running({"10.0.0.1"});
    // A log message begins with a 4-byte level, low byte first, followed by the text and its NUL.
    std::vector<uint8_t> line(4, 0);
    line[0] = DIAG_STATUS;
    const std::string text = std::string("\"Connecting as gw/") + PASSWORD + "\nnext\" [ 1 : 0x2 ]";
    line.insert(line.end(), text.begin(), text.end());
    line.push_back(0);
    w.vDeliver(MT_SPB_PARENT, CMD_SPB_LOG, -1, line);
    // Level, then a count byte, then the bytes: 12 is the 3 of "pw=" and the 9 of the password.
    std::vector<uint8_t> dump = {DIAG_STATUS, 0, 0, 0, 12};
    dump.insert(dump.end(), {'p', 'w', '='});
    dump.insert(dump.end(), PASSWORD, PASSWORD + 9);
    w.vDeliver(MT_SPB_PARENT, CMD_SPB_HEXDUMP, -1, dump);
    ticks(1);
    const std::string log = testing::internal::GetCapturedStderr();
    // The line break becomes a blank, so one message stays one log line. The nine letters come out
    // as eight stars here, while the dump keeps one star for each byte.
    EXPECT_NE(log.find("\"Connecting as gw/******** next\" [ 1 : 0x2 ]"), std::string::npos) << log;
    EXPECT_EQ(log.find(PASSWORD), std::string::npos);
    // The dump shows "pw=" and stars where the password's bytes were.
    EXPECT_NE(log.find("70 77 3d 2a 2a 2a 2a 2a 2a 2a 2a 2a"), std::string::npos) << log;
    // The hex form of "s3cret"; the search for the plain text above would miss it in a dump.
    EXPECT_EQ(log.find("73 33 63 72 65 74"), std::string::npos);
}

TEST_F(Publisher, TheStopTellsTheBridgeAndASignalEndsTheModule) {
    running({"10.0.0.1"});
    p.vStop();
    // A second tick after the stop, to show that the shutdown message is not repeated.
    ticks(2);
    ASSERT_FALSE(w.bridgeGot.empty());
    EXPECT_EQ(w.bridgeGot.back().uCmd, CMD_SPB_SHUTDOWN);
    // An ordinary stop carries 0, unlike the shutdown after a failed check.
    EXPECT_EQ(u32At(w.bridgeGot.back().payload, 0), 0u);
    EXPECT_EQ(std::count_if(w.bridgeGot.begin(), w.bridgeGot.end(),
                            [](const Sent& s) { return s.uCmd == CMD_SPB_SHUTDOWN; }),
              1);

    World world;
    SparkplugPublisher pub(world, world, OWN);
    pub.clientIdSources = p.clientIdSources;
    std::atomic<int> sig{0};
    pub.pSignalStop = &sig;
    ASSERT_EQ(pub.iStart({"SparkplugPublisher0", "SPARKPB0"}, vConfigFile({"10.0.0.1"})), 0);
    // Past tick 24, so a child exists, but it has sent no hello. Without a queue the stop can
    // reach it only as SIGINT.
    for (int i = 0; i < 30; ++i) pub.bTick();
    sig.store(SIGTERM);
    // False tells the caller's loop to end. The module leaves with 0 here, where a broken record
    // ends it with 1.
    EXPECT_FALSE(pub.bTick());
    EXPECT_EQ(world.iEnded, 0);
    EXPECT_EQ(world.signalsTo(world.lastPid()), std::vector<int>{SIGINT});
}

}  // namespace
