// The EZ module against its scripted world: the client's configuration,
// the broker slots, the check cadence, status answers, the queue commands,
// restarts of the client and the stop; the unit's client identifier and
// the client configuration's reader.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "diag_capture.hpp"
#include "ez.hpp"
#include "ez_world.hpp"
#include "saltrune/client_id.hpp"
#include "saltrune/files/ez_bridge_config.hpp"
#include "saltrune/clients/spb_bridge.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"
#include "system_io.hpp"

namespace spbez::test {
namespace {

namespace fs = std::filesystem;

// The configuration file test spells this value out in its expected text, so a change here has to
// be made there too. It is ten characters long while the mask in the log test has eight stars, so
// the mask does not follow the length.
constexpr const char* PASSWORD = "s3cret-Pw!";
constexpr uint16_t PORT = 1883;

// Slots without a given broker keep the record's own default, and names beyond BROKERS are
// ignored. The default delay of 10 puts the regular check at tick 62 (6 * 10 + 2), so a test that
// makes a few ticks gets no check it did not ask for.
SparkplugEzRecord xRecord(std::vector<std::string> brokers = {"10.0.0.1", "10.0.0.2"}, uint16_t wDelay = 10) {
    SparkplugEzRecord r;
    r.wChannel = 1;
    r.wRtu = 5;
    r.wRbeInstance = 2;
    r.uPaceMs = 1500;
    saltrune::vSetCharField(r.acGroup, "Plant");
    saltrune::vSetCharField(r.acStateTopic, "STATE/scada1");
    r.wOnlyTagged = 1;
    saltrune::vSetCharField(r.acAccount, "edge");
    saltrune::vSetCharField(r.acPassword, PASSWORD);
    r.wPort = PORT;
    r.wKeepAlive = 30;
    r.wConnectDelay = wDelay;
    for (size_t k = 0; k < brokers.size() && k < SparkplugEzRecord::BROKERS; ++k)
        saltrune::vSetCharField(r.acBroker[k], brokers[k]);
    return r;
}

// Uses EXPECT because ASSERT needs a function that returns void. The buffer has exactly the
// record's size, so a field added without raising SIZE shows up here as a failed write.
std::vector<uint8_t> vBody(const SparkplugEzRecord& r) {
    std::vector<uint8_t> b(SparkplugEzRecord::SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    EXPECT_TRUE(r.bWrite(w));
    return b;
}

class EzTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The level is raised to dump in both places so
    // that the lines which the capturing tests look for are not filtered out by level.
    static void SetUpTestSuite() {
        vOpenCapturedDiag("SPARKBEZ");
        vVxDiagSet(DIAG_DUMP);
        _lDiagLevel = DIAG_DUMP;
    }

    // The ASSERT leaves just this helper: after a failed configuration the test body still runs
    // on, and its later failures follow from this one.
    void vConfigure(const SparkplugEzRecord& r) { ASSERT_EQ(ez.iConfigure(vBody(r)), 0); }
    // Reads the written text back through the real parser, so a test can look at single keys
    // without depending on the layout. If no file was written, the index operator creates an empty
    // one; the parse then fails and names the missing key.
    saltrune::EzBridgeConfig xFile() {
        saltrune::EzBridgeConfig c;
        std::string bad;
        EXPECT_TRUE(c.bParse(world.files[ez.sConfigPath], &bad)) << bad;
        return c;
    }
    // Puts the hello in the inbox and nothing more; the module learns the queue id, which travels
    // as the reply id, when the next bTick reads the message.
    void vHello(int32_t iQid = CLIENT_QID) {
        world.vPut(xRequest(MT_SPB_PARENT, CMD_SPB_HELLO, iQid, vWord(saltrune::spb::SPB_HELLO_MAGIC)));
    }
    // Ticks until the module has checked n more times.
    void vChecks(int n) {
        const int want = world.iTcpReads + n;
        for (int k = 0; k < 1000 && world.iTcpReads < want; ++k) ez.bTick();
        ASSERT_EQ(world.iTcpReads, want);
    }
    // Builds a request as the control thread would receive it. The 55 is the asker's queue id,
    // which serving the message replaces by the module's own, so a message must be built anew for
    // each request.
    ModuleMessage xControl(uint32_t uCmd, int32_t iWord) {
        ModuleMessage m{};
        m.lType = MT_CONTROL;
        m.uCmd = uCmd;
        m.iReplyId = 55;
        m.vSetWord0(iWord);
        return m;
    }

    // The world must be declared before the module: ez is constructed with a reference to it, and
    // members are built in this order and destroyed in reverse.
    World world;
    SparkplugEz ez{world, OWN_QID};
};

TEST_F(EzTest, ConfigurationFileHoldsEveryKeyInOrderOwnerOnly) {
    vConfigure(xRecord());
    const std::string& text = world.files[ez.sConfigPath];
    // The text holds the password in the clear, so the write has to be the kind that the world
    // records as secret.
    EXPECT_TRUE(world.secretFiles[ez.sConfigPath]);
    EXPECT_EQ(ez.sConfigPath, saltrune::sSysPath("/tmp/saltrune/Pellar.txt"));
    // Compared as one string, so that a missing key, an extra key or a changed order fails. The
    // record has two brokers, yet MQTT_HOSTS names just the one in use and BROKER_INDEX its slot,
    // counted from 0.
    EXPECT_EQ(text,
              "RTU_CHANNEL=1\nRTU_ADDRESS=5\nRBE_INDEX=2\nRBE_MS_PACE=1500\nGROUP_NAME=Plant\n"
              "STATE_TOPIC=STATE/scada1\nONLY_TAGNAMES=1\nACCOUNT=edge\nPASSWORD=s3cret-Pw!\nCONNECT_DELAY=10\n"
              "CLIENT_ID=UNIT_7\nMQTT_KEEP_ALIVE=30\nMQTT_PORT=1883\nMQTT_HOSTS=10.0.0.1\nBROKER_INDEX=0\n"
              "NODE_NAME=edge7\nMSQID_SCAN=201\nMSQID_DBM=202\nMSQID_RTU=203\nRTU_NAME=Pump5\nMSQID_PARENT=77\n");
    EXPECT_EQ(world.files[saltrune::sSysPath(HOSTNAME_FILE)], "edge7\n");
    EXPECT_EQ(ez.iConfigWrites, 1);
}

// Values come from two sources, the record and the name that the RTU task answers with, and both
// must stay on their own line. CR and LF are each replaced by one space, so a line break in a
// value cannot start a second key.
TEST_F(EzTest, ConfigurationValuesCannotAddLinesOfTheirOwn) {
    SparkplugEzRecord r = xRecord();
    saltrune::vSetCharField(r.acGroup, "G\nMQTT_HOSTS=evil.example");
    world.sRtuName = "Pump\r\nPASSWORD=x";
    vConfigure(r);
    const saltrune::EzBridgeConfig c = xFile();
    EXPECT_EQ(c.sHosts, "10.0.0.1");
    EXPECT_EQ(c.sPassword, PASSWORD);
    EXPECT_EQ(c.sGroupName, "G MQTT_HOSTS=evil.example");
    // Two spaces, because CR and LF are replaced one for one and not as a pair.
    EXPECT_EQ(c.sRtuName, "Pump  PASSWORD=x");
}

TEST_F(EzTest, NodeNameIsTheHostNameFilesFirstLine) {
    // A null file and an empty one are different cases: the first is erased from the world, the
    // second is there but gives no name. The name ends at the first tab or line end; without one
    // the machine's name is used, and if that is empty too, the default.
    struct Case {
        const char* sFile;  // null: no file
        const char* sMachine;
        const char* sNode;
    } cases[] = {
        {"edge9\nsecond\n", "x", "edge9"},
        {"edge9\tjunk", "x", "edge9"},
        {nullptr, "machine", "machine"},
        {"", "", NODE_NAME_DEFAULT},
    };
    vConfigure(xRecord());
    for (const Case& c : cases) {
        if (c.sFile)
            world.files[saltrune::sSysPath(HOSTNAME_FILE)] = c.sFile;
        else
            world.files.erase(saltrune::sSysPath(HOSTNAME_FILE));
        world.sHost = c.sMachine;
        // The node name is worked out anew at each write, so rewriting the file is enough to see
        // the changed host name; no second iConfigure is needed.
        ez.vWriteConfigStrings();
        EXPECT_EQ(xFile().sNodeName, c.sNode) << (c.sFile ? c.sFile : "(none)");
    }
}

// One byte less than the full record must be enough for a refusal: iConfigure returns -1, logs the
// error as its last line and writes no client configuration.
TEST_F(EzTest, ShortRecordIsRefused) {
    const auto body = vBody(xRecord());
    std::vector<std::string> lines;
    lines = captureDiag("SPARKBEZ", [&] {
        EXPECT_EQ(ez.iConfigure(std::span<const uint8_t>(body.data(), body.size() - 1)), -1);
    });
    // Uses find because the index operator would create the very entry whose absence is checked.
    EXPECT_TRUE(world.files.find(ez.sConfigPath) == world.files.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Error reading 594 byte Configuration"), std::string::npos);
}

// The broker of each write, as the failed checks go on.
TEST_F(EzTest, FailedChecksWalkTheFilledSlots) {
    // The walk ends at the first empty slot and begins again at slot 0. With A, B, empty, D the
    // hosts are A, B, A, B: after B at index 1 the next slot is empty, so D at index 3 is not
    // reached. A single broker is written again with index 0 at each failure.
    struct Case {
        std::vector<std::string> brokers;
        std::vector<std::string> hosts;  // of the first write and the failed checks after it
        std::vector<int> index;
    } cases[] = {
        {{"A", "B"}, {"A", "B", "A", "B", "A"}, {0, 1, 0, 1, 0}},
        {{"hostA", "hostB", "hostC", "q"}, {"hostA", "hostB", "hostC", "q", "hostA", "hostB"}, {0, 1, 2, 3, 0, 1}},
        {{"only"}, {"only", "only", "only"}, {0, 0, 0}},
        {{"A", "B", "", "D"}, {"A", "B", "A", "B"}, {0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        // Each case gets its own world and module, since the broker index carries over from check
        // to check and has to begin at slot 0.
        World w;
        SparkplugEz e(w, OWN_QID);
        ASSERT_EQ(e.iConfigure(vBody(xRecord(c.brokers))), 0);
        std::vector<std::string> hosts;
        std::vector<int> index;
        // Takes the broker from the file and not from the module's fields, because the file is
        // what the client gets. The ASSERT inside returns from the lambda alone.
        auto note = [&] {
            saltrune::EzBridgeConfig f;
            ASSERT_TRUE(f.bParse(w.files[e.sConfigPath]));
            hosts.push_back(f.sHosts);
            index.push_back(f.iBrokerIndex);
        };
        note();
        for (size_t k = 1; k < c.hosts.size(); ++k) {
            e.vCheckConnection();  // nothing is established: every check fails
            note();
        }
        EXPECT_EQ(hosts, c.hosts);
        EXPECT_EQ(index, c.index);
        // The module's own idea of the broker must agree with the file after the last move, since
        // the next probe goes by it.
        EXPECT_EQ(e.sCurrentBroker, c.hosts.back());
    }
}

TEST_F(EzTest, CheckRunsEverySixDelaysPlusTwoTicks) {
    // The period is 6 * delay + 2 ticks: delay 0 gives a check at ticks 2, 4, 6 and 8, delay 1 at
    // 8, 16 and 24, delay 2 at 14 and 28. The added two keep a delay of 0 from meaning a check on
    // each tick.
    struct Case {
        uint16_t wDelay;
        std::vector<int> ticks;  // the ticks with a check, of the first ones
    } cases[] = {
        {0, {2, 4, 6, 8}},
        {1, {8, 16, 24}},
        {2, {14, 28}},
    };
    for (const Case& c : cases) {
        World w;
        SparkplugEz e(w, OWN_QID);
        ASSERT_EQ(e.iConfigure(vBody(xRecord({"10.0.0.1"}, c.wDelay))), 0);
        w.vEstablish("10.0.0.1", PORT);  // checks pass, nothing restarts
        std::vector<int> ticks;
        for (int t = 1; t <= c.ticks.back(); ++t) {
            // A check of a numeric broker reads the TCP table once, so a changed read counter
            // marks a tick with a check.
            const int before = w.iTcpReads;
            e.bTick();
            if (w.iTcpReads != before) ticks.push_back(t);
        }
        EXPECT_EQ(ticks, c.ticks) << "delay " << c.wDelay;
        // Passing checks must not ask the root process for anything, otherwise a healthy client
        // would be restarted at each period.
        EXPECT_EQ(w.rootCommands.size(), 0u);
    }
}

// The answer is the result of the last check, not of a new one; the request just makes the next
// tick check at once. A caller therefore sees a change one request late: 0 although the socket is
// already established, then 1.
TEST_F(EzTest, StatusAnswersTheFlagAndBringsTheCheckForward) {
    vConfigure(xRecord({"10.0.0.1"}, 10));
    world.vEstablish("10.0.0.1", PORT);
    saltrune::ControlService svc(ez.xControlHooks());
    ModuleMessage m = xControl(CMD_MOD_STAT, 0);
    // The request comes without data and the answer carries one 4 byte word, so the length to send
    // back grows from uSendLen(0) to uSendLen(4).
    ASSERT_EQ(svc.uServe(&m, uSendLen(0), OWN_QID), uSendLen(4));
    EXPECT_EQ(m.uCmd, CMD_MOD_STAT | MSG_REPLY);
    EXPECT_EQ(m.iReplyId, OWN_QID);
    EXPECT_EQ(m.iWord0(), 0);
    ez.bTick();  // the check of the request: connected
    EXPECT_EQ(world.iTcpReads, 1);
    m = xControl(CMD_MOD_STAT, 0);
    svc.uServe(&m, uSendLen(0), OWN_QID);
    EXPECT_EQ(m.iWord0(), 1);
    ez.bTick();
    EXPECT_EQ(world.iTcpReads, 2);
    ez.bTick();  // no request: the next check is 61 ticks away
    EXPECT_EQ(world.iTcpReads, 2);
    // The connection is lost, but the flag still says 1 until a check has run. The request that
    // reads the old 1 also triggers the check which sets the flag to 0 for the next request.
    world.tcp.clear();
    m = xControl(CMD_MOD_STAT, 0);
    svc.uServe(&m, uSendLen(0), OWN_QID);
    EXPECT_EQ(m.iWord0(), 1);
    ez.bTick();
    m = xControl(CMD_MOD_STAT, 0);
    svc.uServe(&m, uSendLen(0), OWN_QID);
    EXPECT_EQ(m.iWord0(), 0);
}

TEST_F(EzTest, ControlCodesOfTheRuntime) {
    vConfigure(xRecord());
    saltrune::ControlService svc(ez.xControlHooks());
    // The terminate command counts only with TERMINATE_MAGIC in its word. Any other value is
    // answered with the error bit and the error code in the first word, and the stop flag stays
    // down.
    ModuleMessage m = xControl(CMD_TERMINATE, 0x1234);
    svc.uServe(&m, uSendLen(4), OWN_QID);
    EXPECT_EQ(m.uCmd, CMD_TERMINATE | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(m.iWord0(), ERR_BAD_MAGIC);
    EXPECT_FALSE(ez.stopping.load());
    // A command the service does not know still gets an answer, with the error bit set, so the
    // asker is not left waiting.
    m = xControl(77, 0);
    svc.uServe(&m, uSendLen(4), OWN_QID);
    EXPECT_EQ(m.uCmd & MSG_ERROR, MSG_ERROR);
    EXPECT_EQ(m.iWord0(), ERR_NOT_SUPPORTED);
    m = xControl(CMD_TERMINATE, static_cast<int32_t>(TERMINATE_MAGIC));
    svc.uServe(&m, uSendLen(4), OWN_QID);
    EXPECT_TRUE(ez.stopping.load());
    // Serving the command raises the stopping flag and nothing else; the world has counted no end
    // at this point.
    EXPECT_EQ(world.iEnded, 0);
}

TEST_F(EzTest, OtherCommandsAreDroppedWithoutAnswer) {
    vConfigure(xRecord());
    // The client is made known first, so that the silence checked below cannot come from a missing
    // client: a command passed on by mistake would show up in its queue.
    vHello();
    ez.bTick();
    world.sent.clear();
    saltrune::spb::SpbHistorical h{1, 5, 3, 10};
    ModuleMessage m{};
    const size_t len = saltrune::spb::uBuildHistorical(m, h, 55);
    Msg x = xMsgOf(m, len);
    // The builder sets a type of its own. It is replaced so that the message arrives among those
    // the module reads from its queue, and the command alone decides what happens to it.
    x.lType = MT_SPB_PARENT;
    world.vPut(x);
    world.vPut(xRequest(MT_SPB_PARENT, CMD_FILE_READY, 55, vText("/tmp/f@40001")));
    world.vPut(xRequest(MT_SPB_PARENT, CMD_SPB_STATUS, 55));
    ez.bTick();
    EXPECT_TRUE(world.sent.empty());
    // Dropped means taken off the queue: a command left there would be read again at each tick.
    EXPECT_TRUE(world.inbox.empty());
}

TEST_F(EzTest, HistoricRequestIsAnsweredAndRelayedOnlyAfterTheHello) {
    vConfigure(xRecord());
    const std::string path = "/tmp/sdcard1/SNF01_00005/1~5~20260101.csv";
    // No hello has come yet, so there is no queue to relay to. The asker is told so at once with
    // the error bit and a 1 in the word; the request is not kept for later, as a client that says
    // hello afterwards must ask for nothing old.
    world.vPut(xRequest(MT_SPB_PARENT, CMD_SPB_HISTORIC, 55, vText(path)));
    ez.bTick();
    auto to55 = world.sentTo(55);
    ASSERT_EQ(to55.size(), 1u);
    EXPECT_EQ(to55[0].uCmd, CMD_SPB_HISTORIC | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(to55[0].iWord0(), 1);
    EXPECT_EQ(to55[0].uLen, 16u);
    EXPECT_EQ(to55[0].iReplyId, OWN_QID);
    EXPECT_TRUE(world.sentTo(CLIENT_QID).empty());

    vHello();
    ez.bTick();
    EXPECT_EQ(ez.iClientQid, CLIENT_QID);
    world.sent.clear();
    const Msg req = xRequest(MT_SPB_PARENT, CMD_SPB_HISTORIC, 55, vText(path));
    world.vPut(req);
    // A reply id of -1 means that nobody waits for an answer. The request is relayed all the same,
    // which gives two relayed messages but one reply.
    world.vPut(xRequest(MT_SPB_PARENT, CMD_SPB_HISTORIC, -1, vText(path)));
    ez.bTick();
    to55 = world.sentTo(55);
    ASSERT_EQ(to55.size(), 1u);
    EXPECT_EQ(to55[0].uCmd, CMD_SPB_HISTORIC | MSG_REPLY);
    EXPECT_EQ(to55[0].iWord0(), 0);
    const auto relayed = world.sentTo(CLIENT_QID);
    ASSERT_EQ(relayed.size(), 2u);
    for (const Msg& r : relayed) {
        EXPECT_EQ(r.lType, MT_SPB_REQUEST);
        EXPECT_EQ(r.uCmd, CMD_SPB_HISTORIC);
        // The asker's id is not passed on: the module has already answered, and the client must
        // not send a second answer to 55.
        EXPECT_EQ(r.iReplyId, -1);
        EXPECT_EQ(r.uLen, req.uLen);
        EXPECT_EQ(r.sText(), path);
    }
}

TEST_F(EzTest, ClientWhoseQueueIsGoneIsNoLongerKnown) {
    vConfigure(xRecord());
    vHello();
    ez.bTick();
    // The queue vanishes after the hello, so the module finds out only when it tries to send. The
    // first request is still answered without error; the failed relay then sets the client id to
    // -1, and the second request, read in the same tick, gets the error.
    world.goneQueues.insert(CLIENT_QID);
    const std::string path = "/tmp/sdcard1/SNF01_00005/1~5~20260101.csv";
    world.vPut(xRequest(MT_SPB_PARENT, CMD_SPB_HISTORIC, 55, vText(path)));
    world.vPut(xRequest(MT_SPB_PARENT, CMD_SPB_HISTORIC, 55, vText(path)));
    ez.bTick();
    const auto to55 = world.sentTo(55);
    ASSERT_EQ(to55.size(), 2u);
    EXPECT_EQ(to55[0].uCmd, CMD_SPB_HISTORIC | MSG_REPLY);
    EXPECT_EQ(to55[1].uCmd, CMD_SPB_HISTORIC | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(ez.iClientQid, -1);
}

// With the root queue unknown, vStartClient sends nothing and the start is left to the failing
// check. That check moves to the next broker before it starts the client, so the file names B
// although A was not tried. The message is a restart and not a first start, and no signal goes out
// because no pid is recorded.
TEST_F(EzTest, RootUnknownAtStartStartsTheClientAtTheFirstFailedCheck) {
    world.iRoot = -1;
    vConfigure(xRecord({"A", "B"}));
    // Configuring sends messages too, such as the question for the RTU name, so the list is
    // emptied before silence is checked.
    world.sent.clear();
    ez.vStartClient();
    EXPECT_TRUE(world.sent.empty());
    world.iRoot = ROOT_QID;
    ez.vCheckConnection();
    const auto root = world.sentTo(ROOT_QID);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].lType, MT_RESTART);
    EXPECT_EQ(root[0].uCmd, CMD_SYS_CMD);
    EXPECT_EQ(root[0].sText(), ez.sStartCommand());
    EXPECT_TRUE(world.signals.empty());
    EXPECT_EQ(xFile().sHosts, "B");
}

TEST_F(EzTest, ShortMessageEndsTheReading) {
    vConfigure(xRecord());
    Msg shortHello = xRequest(MT_SPB_PARENT, CMD_SPB_HELLO, CLIENT_QID);
    // Too short to hold the hello's magic word. The message is taken off the queue and ends the
    // reading of this tick; the good hello behind it stays in the inbox and is read at the next
    // one.
    shortHello.uLen = 12;
    world.vPut(shortHello);
    vHello();
    ez.bTick();
    EXPECT_EQ(ez.iClientQid, -1);
    EXPECT_EQ(world.inbox.size(), 1u);
    ez.bTick();
    EXPECT_EQ(ez.iClientQid, CLIENT_QID);
}

TEST_F(EzTest, ClientLogLinesAreLoggedWithoutThePassword) {
    vConfigure(xRecord());
    ModuleMessage m{};
    std::vector<std::string> lines = captureDiag("SPARKBEZ", [&] {
        // The two numbers after the text come out as [ 1 : 0x2 ], the second in hexadecimal. The
        // text carries the password on purpose, as a client might log it.
        size_t len = saltrune::spb::uBuildLog(m, DIAG_STATUS,
                                              saltrune::spb::sLogText(std::string("login ") + PASSWORD, 1, 2));
        world.vPut(xMsgOf(m, len));
        const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
        len = saltrune::spb::uBuildHexDump(m, DIAG_STATUS, bytes);
        world.vPut(xMsgOf(m, len));
        ez.bTick();
        ez.vCheckConnection();  // a failed check writes the file again
    });
    // Both flags are needed: the search for the password would also pass if the lines were not
    // logged at all. Finding the masked login and the dumped bytes proves that they were.
    bool bLogin = false, bDump = false;
    for (const std::string& l : lines) {
        // Looks through every captured line, also those of the failed check, which writes the file
        // with the password in it and must not log that text.
        EXPECT_EQ(l.find(PASSWORD), std::string::npos) << l;
        if (l.find("\"login ********\" [ 1 : 0x2 ]") != std::string::npos) bLogin = true;
        if (l.find("de ad be ef") != std::string::npos || l.find("DE AD BE EF") != std::string::npos) bDump = true;
    }
    EXPECT_TRUE(bLogin);
    EXPECT_TRUE(bDump);
}

TEST_F(EzTest, FailedCheckWithKnownClientStopsItAndStartsTheNextBroker) {
    vConfigure(xRecord({"A", "B"}));
    ez.vStartClient();
    ASSERT_EQ(world.rootCommands.size(), 1u);
    const auto first = world.sentTo(ROOT_QID);
    EXPECT_EQ(first[0].lType, MT_FIRST_START);
    EXPECT_EQ(first[0].iReplyId, OWN_QID);
    EXPECT_EQ(first[0].uLen, 13 + world.rootCommands[0].size());
    EXPECT_EQ(ez.iRecordedPid, CLIENT_PID);
    // Tells the world which process owns the client's queue, so that the hello can be matched with
    // the pid recorded at the start.
    world.queueOwner[CLIENT_QID] = CLIENT_PID;
    vHello();
    ez.bTick();
    world.sent.clear();

    // The order of a restart with a known client: the shutdown goes to its queue, its process gets
    // a pause to stop, SIGTERM follows if it is still there, and then the root is asked for a new
    // client with the next broker. Starting earlier could leave two clients running.
    ez.vCheckConnection();
    const auto to = world.sentTo(CLIENT_QID);
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].uCmd, CMD_SPB_SHUTDOWN);
    EXPECT_EQ(to[0].lType, MT_SPB_REQUEST);
    EXPECT_EQ(to[0].iReplyId, -1);
    EXPECT_EQ(to[0].iWord0(), SHUTDOWN_DISCONNECTED);
    // Sent without waiting, so a client that no longer empties its queue cannot hold up the
    // module.
    EXPECT_FALSE(to[0].bWait);
    // It did not stop on its own within the pause: its own pid is ended.
    ASSERT_EQ(world.signals.size(), 1u);
    EXPECT_EQ(world.signals[0], std::make_pair(CLIENT_PID, SIGTERM));
    const auto root = world.sentTo(ROOT_QID);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].lType, MT_RESTART);
    // The old queue id is forgotten with the old client; requests are refused until the new one
    // says hello. The pid, on the other hand, is known at once from the start.
    EXPECT_EQ(ez.iClientQid, -1);
    EXPECT_EQ(ez.iRecordedPid, CLIENT_PID + 1);
    EXPECT_EQ(xFile().sHosts, "B");
    EXPECT_EQ(ez.connected.load(), 0);
}

// The channel restarts its modules: the client holds queue ids that are
// gone. While the names are not back nothing happens; then the client is
// restarted with a configuration that names the new queues.
TEST_F(EzTest, AChannelRestartRestartsTheClientWithTheNewQueues) {
    // The delay of 10 sets the first regular check at tick 62, and this test makes 21 ticks (1 + 8
    // + 4 + 8). The restart seen here thus comes from the changed queue ids and not from a failed
    // check, though no socket is established.
    vConfigure(xRecord({"A"}));
    ez.vStartClient();
    world.queueOwner[CLIENT_QID] = CLIENT_PID;
    vHello();
    ez.bTick();
    const auto names = world.names;
    world.names.clear();
    for (int k = 0; k < 8; ++k) ez.bTick();
    // The one message is the first start. A restart now would write a file without valid queue
    // ids.
    EXPECT_EQ(world.sentTo(ROOT_QID).size(), 1u);
    for (const auto& [n, q] : names) world.names[n] = q + 100;
    for (int k = 0; k < 4; ++k) ez.bTick();
    const auto root = world.sentTo(ROOT_QID);
    ASSERT_EQ(root.size(), 2u);
    EXPECT_EQ(root[1].lType, MT_RESTART);
    EXPECT_EQ(xFile().iScanQid, SCAN_QID + 100);
    EXPECT_EQ(xFile().iDbmQid, DBM_QID + 100);
    EXPECT_EQ(xFile().iRtuQid, RTU_QID + 100);
    // The new ids have become the known ones, so further ticks must not restart the client again.
    for (int k = 0; k < 8; ++k) ez.bTick();
    EXPECT_EQ(world.sentTo(ROOT_QID).size(), 2u);
}

TEST_F(EzTest, FailedCheckWithoutHelloEndsOnlyTheRecordedClient) {
    vConfigure(xRecord({"A", "B"}));
    ez.vStartClient();
    world.sent.clear();
    ez.vCheckConnection();  // the client never said hello
    ASSERT_EQ(world.signals.size(), 1u);
    EXPECT_EQ(world.signals[0], std::make_pair(CLIENT_PID, SIGTERM));
    // Without a hello there is no queue to send the shutdown to, so the recorded pid is the one
    // way to end the client.
    EXPECT_TRUE(world.sentTo(CLIENT_QID).empty());
    EXPECT_EQ(world.rootCommands.size(), 2u);

    // A recorded pid that is no client of ours (gone, or taken by another
    // process) is never signalled; a client deaf to SIGTERM gets SIGKILL.
    world.clients.clear();
    world.signals.clear();
    ez.vCheckConnection();
    EXPECT_TRUE(world.signals.empty());
    world.deafToTerm.insert(ez.iRecordedPid);
    world.clients.insert(ez.iRecordedPid);
    // The check replaces the recorded pid by that of the new client, so the old one is kept here
    // for the comparison.
    const pid_t deaf = ez.iRecordedPid;
    ez.vCheckConnection();
    ASSERT_EQ(world.signals.size(), 2u);
    EXPECT_EQ(world.signals[0], std::make_pair(deaf, SIGTERM));
    EXPECT_EQ(world.signals[1], std::make_pair(deaf, SIGKILL));
}

// The command goes through a shell, where a space, a quote or a semicolon in a path would split
// it. Each path is put in single quotes, and a quote inside is written as '\'' . The closing echo
// $! puts the background client's pid in the file from which the module can learn it.
TEST_F(EzTest, StartCommandIsOneQuotedWordPerPath) {
    vConfigure(xRecord());
    ez.sConfigPath = "/tmp/it's here; rm -rf x/Pellar.txt";
    const std::string cmd = ez.sStartCommand();
    EXPECT_EQ(cmd, saltrune::sShellQuote(saltrune::sSysPath(CLIENT_PROGRAM)) +
                       " '/tmp/it'\\''s here; rm -rf x/Pellar.txt' >/dev/null & echo $! >" +
                       saltrune::sShellQuote(saltrune::sSysPath(CLIENT_PID_FILE)));
}

TEST_F(EzTest, RootThatDoesNotAnswerCostsOneBoundedWait) {
    vConfigure(xRecord());
    world.bRootAnswers = false;
    const uint64_t before = world.uNow;
    ez.vStartClient();
    // Equality is possible because the clock belongs to the world and moves only as far as the
    // wait takes it.
    EXPECT_EQ(world.uNow - before, static_cast<uint64_t>(WAIT_MS));
    // Its late answer is not taken for the next start's.
    world.vPut(xRequest(MT_RESTART, CMD_SYS_CMD | MSG_REPLY, ROOT_QID, vWord(0)));
    const uint64_t again = world.uNow;
    // The answer of the earlier start is already in the queue when this one begins. Taking it
    // would report a client that was not started, so the call must wait its full time again and
    // return false.
    EXPECT_FALSE(ez.bRootStart(MT_RESTART));
    EXPECT_EQ(world.uNow - again, static_cast<uint64_t>(WAIT_MS));

    world.iRoot = -1;
    world.sent.clear();
    ez.vStartClient();
    EXPECT_TRUE(world.sent.empty());
}

// A silent RTU task may delay the configuration by little more than WAIT_MS; the file is then
// written with an empty name. Of the two messages in the queue, the reply of 999 is consumed
// without being believed, and the status request stays for the control thread, which has to answer
// it.
TEST_F(EzTest, RtuNameWaitIsBoundedAndLeavesControlRequests) {
    world.bRtuAnswers = false;
    const uint64_t before = world.uNow;
    world.vPut(xRequest(MT_CONTROL, CMD_MOD_STAT, 55));
    world.vPut(xRequest(MT_CONTROL, CMD_GET_CFG_NAME | MSG_REPLY, 999, vText("Other")));
    vConfigure(xRecord());
    EXPECT_GE(world.uNow - before, static_cast<uint64_t>(WAIT_MS));
    EXPECT_LT(world.uNow - before, static_cast<uint64_t>(WAIT_MS) + 1000);
    EXPECT_EQ(xFile().sRtuName, "");
    ASSERT_EQ(world.inbox.size(), 1u);
    EXPECT_EQ(world.xInboxFront().uCmd, CMD_MOD_STAT);
}

TEST_F(EzTest, RtuNameIsTheTasksOwnReply) {
    // A late reply of another queue comes first; the task's is taken.
    world.vPut(xRequest(MT_CONTROL, CMD_GET_CFG_NAME | MSG_REPLY, 999, vText("Other")));
    vConfigure(xRecord());
    EXPECT_EQ(xFile().sRtuName, "Pump5");
    EXPECT_TRUE(world.inbox.empty());
}

TEST_F(EzTest, ControlThreadHandsBackRepliesOnlyWhileTheMainLoopWaits) {
    vConfigure(xRecord());
    const saltrune::ControlHooks h = ez.xControlHooks();
    ModuleMessage m = xControl(CMD_GET_CFG_NAME | MSG_REPLY, 0);
    h.strayReply(&m, uSendLen(4));
    EXPECT_TRUE(world.inbox.empty());  // nobody waits: it would circle for ever
    // Raised by hand to play a main loop that is inside its wait. The reply then goes back into
    // the queue unchanged for it to find.
    ez.awaitingReply.store(true);
    h.strayReply(&m, uSendLen(4));
    ASSERT_EQ(world.inbox.size(), 1u);
    EXPECT_EQ(world.xInboxFront().uCmd, CMD_GET_CFG_NAME | MSG_REPLY);
}

TEST_F(EzTest, RtuNameReplyTakenByTheControlThreadComesBack) {
    // The task answers before the main loop waits: the control thread, always
    // waiting on the control type, has it first, at the start and at each
    // rewrite of a restart.
    const saltrune::ControlHooks h = ez.xControlHooks();
    // Lets the control thread win the race each time: the world gives it the reply first and the
    // hook puts it back. The name arrives only if awaitingReply is already up when the question
    // goes out.
    world.controlTakesReply = [&](ModuleMessage& m, size_t uLen) { h.strayReply(&m, uLen); };
    vConfigure(xRecord());
    EXPECT_EQ(xFile().sRtuName, "Pump5");
    ez.vWriteConfigStrings();
    EXPECT_EQ(xFile().sRtuName, "Pump5");
    EXPECT_EQ(ez.iConfigWrites, 2);
    EXPECT_TRUE(world.inbox.empty());
    // The flag must be down again after the wait, or later stray replies would be put back with
    // nobody to take them.
    EXPECT_FALSE(ez.awaitingReply.load());
}

TEST_F(EzTest, CheckFailures) {
    using saltrune::IpAddr;
    struct Case {
        const char* sName;
        std::string sBroker;
        std::vector<std::string> resolved;  // empty: the name does not resolve
        std::vector<std::pair<std::string, uint16_t>> sockets;
        int iOnPortOthers;  // sockets of other hosts on the port
        const char* sFailure;
        bool bReset;
    } cases[] = {
        {"numeric established", "10.0.0.1", {}, {{"10.0.0.1", PORT}}, 0, "", false},
        {"numeric, other port", "10.0.0.1", {}, {{"10.0.0.1", 1884}}, 0, "MQtt_Socket_Failed", false},
        {"name established on its second address", "broker.example", {"10.9.9.9", "::ffff:10.0.0.7"},
         {{"10.0.0.7", PORT}}, 0, "", false},
        {"name not resolved", "broker.example", {}, {}, 0, "MQtt_Ping_Failed", false},
        {"name resolved, no socket", "broker.example", {"10.0.0.7"}, {}, 0, "MQtt_Socket_Failed", false},
        {"ten on the port", "10.0.0.1", {}, {{"10.0.0.1", PORT}}, 9, "", false},
        {"eleven on the port", "10.0.0.1", {}, {{"10.0.0.1", PORT}}, 10, "", true},
        {"digits that are no address", "1broker", {}, {}, 0, "MQtt_Socket_Failed", false},
        {"empty slot", "", {}, {}, 0, "MQtt_Ping_Failed", false},
    };
    for (const Case& c : cases) {
        World w;
        SparkplugEz e(w, OWN_QID);
        ASSERT_EQ(e.iConfigure(vBody(xRecord({c.sBroker}))), 0);
        if (!c.resolved.empty()) {
            for (const std::string& a : c.resolved) {
                IpAddr ip;
                ASSERT_TRUE(saltrune::bParseIpAddr(a, ip)) << a;
                w.hosts[c.sBroker].push_back(ip);
            }
        } else if (!c.sBroker.empty() && !std::isdigit(static_cast<unsigned char>(c.sBroker[0]))) {
            // An entry without addresses is how the world plays a name that does not resolve.
            w.hosts[c.sBroker] = {};
        }
        for (const auto& [a, p] : c.sockets) w.vEstablish(a, p);
        for (int k = 0; k < c.iOnPortOthers; ++k) w.vEstablish("10.1.1." + std::to_string(k + 1), PORT);
        EXPECT_EQ(e.sProbeBroker(), c.sFailure) << c.sName;
        EXPECT_EQ(w.files.count(saltrune::sSysPath(RESET_FILE)) != 0, c.bReset) << c.sName;
    }
}

// Only the client's own socket counts: another client of the broker on this
// machine holds an established socket to it too.
TEST_F(EzTest, TheBrokersSocketMustBeTheClients) {
    vConfigure(xRecord());
    // With a recorded client the address and port are not enough: the socket's inode must be among
    // those the process holds. The 77 belongs to somebody else and fails the check, 88 is in the
    // client's list and passes.
    ez.iRecordedPid = CLIENT_PID;
    world.clients.insert(CLIENT_PID);
    world.vEstablish("10.0.0.1", PORT);
    world.tcp.back().ulInode = 77;
    world.sockets[CLIENT_PID] = {88};
    EXPECT_EQ(ez.sProbeBroker(), "MQtt_Socket_Failed");
    // The foreign row stays in the table ahead of this one, so the probe has to go on past a
    // socket that matches by address but not by owner.
    world.vEstablish("10.0.0.1", PORT);
    world.tcp.back().ulInode = 88;
    EXPECT_EQ(ez.sProbeBroker(), "");
}

TEST_F(EzTest, UnreadableTcpTableFailsTheCheck) {
    vConfigure(xRecord());
    world.vEstablish("10.0.0.1", PORT);
    // A table that cannot be read counts as one without the socket, so the failure is the same and
    // the client gets restarted.
    world.bTcpOk = false;
    world.tcp.clear();
    EXPECT_EQ(ez.sProbeBroker(), "MQtt_Socket_Failed");
}

TEST_F(EzTest, StopTellsTheClientOnceThenOnlySleeps) {
    vConfigure(xRecord());
    vHello();
    ez.bTick();
    world.sent.clear();
    ez.vStop();
    // A hello after the stop must neither be read nor change the client's queue id; it is the one
    // message left in the inbox at the end.
    vHello(CLIENT_QID + 1);  // not read any more
    ez.bTick();
    ez.bTick();
    const auto to = world.sentTo(CLIENT_QID);
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].uCmd, CMD_SPB_SHUTDOWN);
    EXPECT_EQ(to[0].iWord0(), SHUTDOWN_MODULE_STOP);
    // Unlike the shutdown after a failed check, this one is sent with waiting, as there is no
    // later check that would end a client which missed it.
    EXPECT_TRUE(to[0].bWait);
    EXPECT_EQ(world.sent.size(), 1u);
    EXPECT_EQ(world.inbox.size(), 1u);
}

TEST_F(EzTest, HelloTeachesTheClientPidOnlyWhenItIsOurs) {
    vConfigure(xRecord());
    // The pid from a hello is one the module may signal later, so it is recorded only if that
    // process is a client of this configuration. Until then the value stays 0, which means none.
    world.queueOwner[CLIENT_QID] = 999;  // not a client of this configuration
    vHello();
    ez.bTick();
    EXPECT_EQ(ez.iRecordedPid, 0);
    world.clients.insert(999);
    vHello();
    ez.bTick();
    EXPECT_EQ(ez.iRecordedPid, 999);
}

// ------------------------------------------------------------ the process check

TEST(EzClientArgs, ClientIsNamedByProgramAndConfiguration) {
    const std::string cfg = "/r/tmp/saltrune/Pellar.txt";
    struct Case {
        // The arguments as the system keeps them, separated by zero bytes. The explicit lengths in
        // the rows are needed because a string built from a plain literal would end at the first
        // zero.
        std::string raw;
        bool bClient;
    } cases[] = {
        {std::string("/r/usr/saltrune/bin/PellarLink\0/r/tmp/saltrune/Pellar.txt\0", 57), true},
        {std::string("/usr/bin/python3\0/x/PellarLink\0/r/tmp/saltrune/Pellar.txt\0", 59), true},
        {std::string("/usr/bin/PellarLink\0/other/tmp/saltrune/Pellar.txt\0", 51), false},
        {std::string("sh\0-c\0PellarLink /r/tmp/saltrune/Pellar.txt\0", 44), false},
        {std::string("NotPellarLink\0/r/tmp/saltrune/Pellar.txt\0", 41), false},
        {"", false},
    };
    // A program run through an interpreter counts, since its name may be the second argument.
    // Refused are the same program with the configuration of another root, a shell that has both
    // in one argument, and a program whose name merely ends the same way. On failure just the
    // first argument is printed.
    for (const Case& c : cases) EXPECT_EQ(bClientArgs(vSplitCmdline(c.raw), cfg), c.bClient) << c.raw.c_str();
}

// ------------------------------------------------------------ client identifier

class ClientIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char tmpl[] = "/tmp/clientidXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        src.sSerialFile = dir + "/.serial";
        src.sNetClassDir = dir + "/net";
        src.sUuidFile = dir + "/uuid";
    }
    void TearDown() override { fs::remove_all(dir); }
    void vPut(const std::string& p, const std::string& text) {
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string dir;
    saltrune::ClientIdSources src;
};

TEST_F(ClientIdTest, FirstSourceThatGivesOneWins) {
    // The order is serial, eth0, eth1, UUID, fallback. A serial ends at its first space, and signs
    // such as - . and : become underscores. Addresses are written in lower case, and one that
    // starts with a digit gets an x in front, which the UUID does not. An address of zeros or with
    // too few bytes is passed over like a missing one.
    struct Case {
        const char* sName;
        const char* sSerial;  // null: no file
        const char* sEth0;
        const char* sEth1;
        const char* sUuid;
        const char* sId;
    } cases[] = {
        {"serial word mapped", "  SN-12.34:56 board 2\n", "00:11:22:33:44:55\n", nullptr, nullptr, "SN_12_34_56"},
        {"empty serial: eth0", "\n \n", "00:1A:22:33:44:55\n", nullptr, nullptr, "x00_1a_22_33_44_55"},
        {"no serial: eth0", nullptr, "02:fc:00:00:00:01\n", "aa:aa:aa:aa:aa:aa\n", nullptr, "x02_fc_00_00_00_01"},
        {"zero eth0: eth1", nullptr, "00:00:00:00:00:00\n", "aa:bb:cc:dd:ee:01\n", nullptr, "aa_bb_cc_dd_ee_01"},
        {"bad eth0: eth1", nullptr, "00:11:22\n", "aa:bb:cc:dd:ee:01", nullptr, "aa_bb_cc_dd_ee_01"},
        {"no address: uuid", nullptr, nullptr, nullptr, "1b4e28ba-2fa1-11d2-883f-0016d3cca427\n",
         "1b4e28ba_2fa1_11d2_883f_0016d3cca427"},
        {"nothing at all", nullptr, nullptr, nullptr, nullptr, saltrune::CLIENT_ID_FALLBACK},
    };
    for (const Case& c : cases) {
        // Files of the row before would otherwise win over the sources this row is about.
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.sSerial) vPut(src.sSerialFile, c.sSerial);
        if (c.sEth0) vPut(src.sNetClassDir + "/eth0/address", c.sEth0);
        if (c.sEth1) vPut(src.sNetClassDir + "/eth1/address", c.sEth1);
        if (c.sUuid) vPut(src.sUuidFile, c.sUuid);
        EXPECT_EQ(saltrune::sUnitClientId(src), c.sId) << c.sName;
    }
}

TEST(ClientIdDefault, SerialFileIsUnderTheRoot) {
    // The variable holds for the whole process, so it is removed again below; left set, it would
    // move the system paths of tests that run later.
    setenv("SALTRUNE_ROOT", "/scratch/r", 1);
    EXPECT_EQ(saltrune::ClientIdSources{}.sSerialFile, "/scratch/r/usr/saltrune/bin/.serial");
    unsetenv("SALTRUNE_ROOT");
}

// ------------------------------------------------------------ the configuration reader

TEST(EzBridgeConfigReader, ReadsWhatTheWriterWrote) {
    saltrune::EzBridgeConfig c;
    c.iRtuChannel = 3;
    c.iRtuAddress = 65535;
    c.iRbeMsPace = -1;
    c.sGroupName = "Group One";
    // The equals sign in the value checks that a line is split at its first one. The numbers lie
    // at the edges: -1, 65535 and the largest 32 bit integer.
    c.sPassword = "p=w";
    c.sHosts = "broker.example";
    c.iParentQid = 2147483647;
    saltrune::EzBridgeConfig d;
    ASSERT_TRUE(d.bParse(c.sText()));
    // Comparing the texts also covers the keys that are not looked at one by one below.
    EXPECT_EQ(d.sText(), c.sText());
    EXPECT_EQ(d.sGroupName, "Group One");
    EXPECT_EQ(d.sPassword, "p=w");
    EXPECT_EQ(d.iRbeMsPace, -1);
}

TEST(EzBridgeConfigReader, RefusesMissingKeysAndBadNumbers) {
    const std::string good = saltrune::EzBridgeConfig{}.sText();
    // One change per row to an otherwise good text, with the key that the parser must name. A
    // number has to fill the whole value: empty, 12x, a leading space and a value beyond 32 bits
    // are refused. XRTU_CHANNEL shows that a key is matched from the start of its line.
    struct Case {
        std::string from, to;
        const char* sBad;
    } cases[] = {
        {"MQTT_PORT=0\n", "", "MQTT_PORT"},
        {"MQTT_PORT=0\n", "MQTT_PORT=\n", "MQTT_PORT"},
        {"MQTT_PORT=0\n", "MQTT_PORT=12x\n", "MQTT_PORT"},
        {"MQTT_PORT=0\n", "MQTT_PORT= 12\n", "MQTT_PORT"},
        {"MQTT_PORT=0\n", "MQTT_PORT=99999999999\n", "MQTT_PORT"},
        {"RTU_CHANNEL=0\n", "XRTU_CHANNEL=0\n", "RTU_CHANNEL"},
        {"MSQID_PARENT=0\n", "", "MSQID_PARENT"},
    };
    for (const Case& c : cases) {
        std::string text = good;
        // The text to replace must occur in the defaults, where numbers are written as 0; if it
        // does not, replace throws and the test ends there.
        text.replace(text.find(c.from), c.from.size(), c.to);
        saltrune::EzBridgeConfig d;
        std::string bad;
        EXPECT_FALSE(d.bParse(text, &bad)) << c.to;
        EXPECT_EQ(bad, c.sBad) << c.to;
    }
    // A CR line end and key lines in another order are read.
    std::string crlf;
    for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    saltrune::EzBridgeConfig d;
    // The key now occurs twice, first with 9 and later with the default 0. The result of 9 shows
    // that the first line of a key wins.
    EXPECT_TRUE(d.bParse("MSQID_PARENT=9\n" + crlf));
    EXPECT_EQ(d.iParentQid, 9);
}

}  // namespace
}  // namespace spbez::test
