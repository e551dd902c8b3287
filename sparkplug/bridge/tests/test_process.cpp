// The bridge process against the scripted world: start-up, the connection
// counter, the paced loop, its own queue and the stop causes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "fake_io.hpp"
#include "saltrune/files/tag_names.hpp"

using namespace spbtest;
using spbridge::Bridge;
namespace spb = saltrune::spb;

namespace {

// A key into the fake's file map, not a file on disk. The bdSeq counter path is derived from it
// too.
const char* const CFG = "/cfg/SparkplugBridge.txt";

// The extra text goes in front of the base lines. Tests that override a key, such as ACCOUNT or
// NUM_RTUS, depend on the earlier of two lines with the same key being the one that counts, so
// appending it instead would leave the base values in force.
std::string sConfig(const std::string& extra = "") {
    spb::BridgeConfigWriter w;
    w.vLine(spb::KEY_MQTT_HOSTS, "127.0.0.1,127.0.0.2");
    w.vLine(spb::KEY_MQTT_PORT, 1883);
    w.vLine(spb::KEY_USE_NODE_CMDS, 1);
    w.vLine(spb::KEY_USE_DEVICE_CMDS, 1);
    w.vLine(spb::KEY_USE_DEVICE_FILE, 0);
    w.vLine(spb::KEY_NUM_RTUS, 1);
    // Channel 1 and RTU 5 at index 0 are what the tests' paths refer to: the tag file for (1, 5),
    // the SNF01_00005 history folder and RTU 5 in the scripted scan state.
    w.vLine(spb::KEY_CHAN_NUMB, 0, 1);
    w.vLine(spb::KEY_RTU_NUMB, 0, 5);
    w.vLine(spb::KEY_RTU_NAME, 0, "RTU-5");
    w.vLine(spb::KEY_DBM_MSQID, 0, DBM_QID);
    w.vLine(spb::KEY_SCAN_MSQID, 0, SCAN_QID);
    w.vLine(spb::KEY_PROT_MSQID, 0, PROT_QID);
    w.vLine(spb::KEY_GROUP_NAME, "G");
    w.vLine(spb::KEY_NODE_NAME, "N");
    w.vLine(spb::KEY_RBE_INDEX, 1);
    w.vLine(spb::KEY_CLIENT_ID, "cid");
    w.vLine(spb::KEY_ACCOUNT, "user1");
    w.vLine(spb::KEY_PASSWORD, "s3cret-pw");
    w.vLine(spb::KEY_MQTT_KEEP_ALIVE, 60);
    w.vLine(spb::KEY_MSQID_PARENT, PARENT_QID);
    return extra + w.sText();
}

// gtest builds a new fixture for each test, so io starts fresh there. Within one test, several
// bridges may share it, and then files, logs and publishes carry over unless cleared.
struct ProcessTest : ::testing::Test {
    FakeIo io;
    void SetUp() override {
        // RTU 5 has to agree with RTU_NUMB in sConfig, and the queue ids with its MSQID lines.
        io.vScanState(SCAN_QID, 5, 1);
        io.node(DBM_QID, 5).vSetWord(40001, dbm::PT_UINT16, 7);
    }
    // Runs start-up alone on a bridge the test owns. A negative result means the bridge is up and
    // can be driven by direct calls; a positive one is the exit status of a start-up that gave up.
    int iStart(Bridge& b, const std::string& cfg) {
        io.files[CFG] = cfg;
        char a0[] = "SparkplugBridge";
        // argv needs writable strings, so the path is copied. The buffer must hold the whole of
        // CFG, because a truncated name would miss the entry in io.files.
        char a1[64];
        std::snprintf(a1, sizeof a1, "%s", CFG);
        char* argv[] = {a0, a1, nullptr};
        return spbridge::iStartUp(b, 2, argv);
    }
    // A whole run: the loop until something stops it.
    int iRun(const std::string& cfg) {
        io.files[CFG] = cfg;
        char a0[] = "SparkplugBridge";
        char a1[64];
        std::snprintf(a1, sizeof a1, "%s", CFG);
        char* argv[] = {a0, a1, nullptr};
        // The bridge object is created inside this call, so a test reaches it while it runs
        // through io hooks such as onLoop, and judges it afterwards by what io recorded.
        return spbridge::iBridgeMain(2, argv, io);
    }
    // Takes the value from the first metric named bdSeq. If there is none, the failure is recorded
    // without stopping the test, and 9999 is returned, which lies outside the counter's range of 0
    // to 255 and so cannot pass for a real value.
    uint64_t ullBdSeqOf(const std::vector<uint8_t>& bytes) {
        const Decoded d = xDecode(bytes);
        for (const auto& m : d.metrics)
            if (m.sName == "bdSeq") return m.ullInt;
        ADD_FAILURE() << "no bdSeq";
        return 9999;
    }
};

// With the program name alone argc is 1, and start-up ends with status 1 after printing the usage
// text.
TEST_F(ProcessTest, UsageWithoutArgument) {
    Bridge b(io);
    char a0[] = "SparkplugBridge";
    char* argv[] = {a0, nullptr};
    EXPECT_EQ(spbridge::iStartUp(b, 1, argv), 1);
    EXPECT_NE(io.out.find("Usage: SparkplugBridge ConfigName.txt  e.g. SparkplugBridge /tmp/SparkplugBridge.txt\n"
                          "\tTimeOffset=0, DaySavTim=0\n"),
              std::string::npos);
}

// Missing and too small files are replaced by the default text (owner-only).
TEST_F(ProcessTest, MissingOrTinyConfigurationGetsTheDefaultText) {
    // The limit lies between 49 and 50 bytes: 49 is replaced and ends with 3, 50 is kept and
    // start-up goes on with -1. A missing file has its own status, 2.
    const struct {
        const char* what;
        int size;  // -1: no file
        int exit;
    } cases[] = {{"missing", -1, 2}, {"empty", 0, 3}, {"49 bytes", 49, 3}, {"50 bytes", 50, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new world per case, so a default text written by one case is not found as an existing
        // file by the next.
        FakeIo fio;
        Bridge b(fio);
        if (c.size >= 0) fio.files[CFG] = std::string(static_cast<size_t>(c.size), '#');
        char a0[] = "SparkplugBridge";
        char a1[64];
        std::snprintf(a1, sizeof a1, "%s", CFG);
        char* argv[] = {a0, a1, nullptr};
        EXPECT_EQ(spbridge::iStartUp(b, 2, argv), c.exit);
        // A positive status goes with a replaced file. The new text is not used in the same run:
        // start-up ends and bCreated stays false.
        if (c.exit > 0) {
            EXPECT_EQ(fio.files[CFG], spb::sDefaultConfigText());
            EXPECT_EQ(fio.modes[CFG], 0600u);
            EXPECT_FALSE(fio.bCreated);
        } else {
            EXPECT_EQ(fio.files[CFG], std::string(50, '#'));  // used as it is
            EXPECT_TRUE(fio.bCreated);
        }
    }
}

TEST_F(ProcessTest, ConnectsWithLoginWillAndFirstHost) {
    Bridge b(io);
    ASSERT_LT(iStart(b, sConfig()), 0);
    // The first entry of the comma-separated MQTT_HOSTS list.
    EXPECT_EQ(io.connect.sHost, "127.0.0.1");
    EXPECT_EQ(io.connect.iPort, 1883);
    EXPECT_EQ(io.connect.iKeepAlive, 60);
    EXPECT_EQ(io.connect.sClientId, "cid");
    EXPECT_TRUE(io.connect.bCleanSession);
    EXPECT_TRUE(io.connect.bLogin);
    EXPECT_EQ(io.connect.sUser, "user1");
    EXPECT_EQ(io.connect.sPassword, "s3cret-pw");
    // Group G and node N from sConfig make up the topic. The will has to be set at connect time,
    // since the broker publishes it when the connection is lost.
    EXPECT_EQ(io.connect.sWillTopic, "spBv1.0/G/NDEATH/N");
    EXPECT_EQ(io.connect.iWillQos, 1);
    EXPECT_FALSE(io.connect.bWillRetain);
    ASSERT_FALSE(io.logs.empty());
    EXPECT_TRUE(io.bLogged("HELLO"));
    // Births follow the connection.
    ASSERT_EQ(io.published.size(), 2u);
    EXPECT_EQ(io.published[0].sTopic, "spBv1.0/G/NBIRTH/N");
    // Sparkplug numbers an NBIRTH 0, so the message right after it carries 1.
    EXPECT_EQ(xDecode(io.published[1].bytes).ullSeq, 1u);
}

// A host may answer the first births at once: the commands and the host
// state are subscribed and acknowledged before the node birth goes out. A
// broker that does not acknowledge is waited for a bounded time.
TEST_F(ProcessTest, CommandsAreSubscribedBeforeTheFirstBirths) {
    // The leading USE_DEVICE_FILE=1 overrides the 0 in sConfig, which adds the DFILE topic. The
    // state topic makes the fourth subscription.
    const std::string cfg = "USE_DEVICE_FILE=1\nSTATE_TOPIC=spBv1.0/STATE/host1\n" + sConfig();
    // Listed in the order they are sent, since the vectors are compared element by element.
    const std::vector<std::string> topics = {"spBv1.0/G/NCMD/N/#", "spBv1.0/G/DCMD/N/#", "spBv1.0/G/DFILE/N/#",
                                             "spBv1.0/STATE/host1"};
    const struct {
        const char* what;
        bool bHold;       // no subscribe acknowledgement comes
        int iConnack;     // the connect callback's result
        size_t uTopics;   // subscriptions sent
        int iAcked;       // acknowledged when the node birth went out
        size_t uNaps;     // 10 ms waits before the births
    } cases[] = {
        {"acknowledged", false, 0, 4, 4, 0},
        {"never acknowledged", true, 0, 4, 0, spbridge::SUBSCRIBE_WAIT_MS / spbridge::SUBSCRIBE_NAP_MS},
        {"connect refused", false, 5, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIo fio;
        fio.vScanState(SCAN_QID, 5, 1);
        fio.node(DBM_QID, 5).vSetWord(40001, dbm::PT_UINT16, 7);
        fio.bHoldSubAcks = c.bHold;
        fio.iConnackResult = c.iConnack;
        fio.files[CFG] = cfg;
        Bridge b(fio);
        char a0[] = "SparkplugBridge";
        char a1[64];
        std::snprintf(a1, sizeof a1, "%s", CFG);
        char* argv[] = {a0, a1, nullptr};
        ASSERT_LT(spbridge::iStartUp(b, 2, argv), 0);
        // The expected list is the first uTopics entries: all four after an accepted connection,
        // none after a refused one.
        EXPECT_EQ(fio.subscribed, std::vector<std::string>(topics.begin(), topics.begin() + c.uTopics));
        // Both births are handed out in all three cases, even when the connect callback reported a
        // refusal or the acknowledgements never came.
        ASSERT_EQ(fio.published.size(), 2u);
        EXPECT_EQ(fio.published[0].sTopic, "spBv1.0/G/NBIRTH/N");
        // iSubAcked is the acknowledgement count at the moment of this publish. A count read after
        // start-up could not tell whether the births had waited.
        EXPECT_EQ(fio.published[0].iSubAcked, c.iAcked);
        // Counts the sleeps of exactly 10 ms. The literal has to equal SUBSCRIBE_NAP_MS, from
        // which the expected number of naps is worked out.
        EXPECT_EQ(static_cast<size_t>(std::count(fio.sleeps.begin(), fio.sleeps.end(), 10u)), c.uNaps);
        EXPECT_EQ(fio.sleeps.back(), 1500u);
        EXPECT_EQ(fio.bLogged("Broker did not acknowledge the subscriptions before the births"), c.bHold);
    }

    // A stop signal during the wait ends the start-up without births.
    FakeIo fio;
    fio.vScanState(SCAN_QID, 5, 1);
    fio.bHoldSubAcks = true;
    // Holding back the acknowledgements keeps start-up in its wait loop, so the signal raised here
    // on a loop call arrives during that wait.
    fio.onLoop = [](FakeIo& f, Bridge&) { f.uSignals = spbridge::SIG_INT; };
    fio.files[CFG] = cfg;
    Bridge b(fio);
    char a0[] = "SparkplugBridge";
    char a1[64];
    std::snprintf(a1, sizeof a1, "%s", CFG);
    char* argv[] = {a0, a1, nullptr};
    // The result is still negative, as for a normal start. The stop shows in bStop, which the
    // caller has to look at.
    ASSERT_LT(spbridge::iStartUp(b, 2, argv), 0);
    EXPECT_TRUE(b.bStop);
    EXPECT_TRUE(fio.published.empty());
    // The warning belongs to a wait that ran out, not to one cut short by a signal.
    EXPECT_FALSE(fio.bLogged("Broker did not acknowledge"));
}

TEST_F(ProcessTest, AccountNullMeansNoLoginEmptyMeansEmptyName) {
    // NULL is a marker word that turns the login off. An empty value keeps the login on with an
    // empty user name, so the two must not be merged into one "no account" case.
    for (const char* acct : {"NULL", ""}) {
        SCOPED_TRACE(acct);
        FakeIo fio;
        fio.vScanState(SCAN_QID, 5, 1);
        Bridge b(fio);
        // The line in front wins over ACCOUNT=user1 further down.
        fio.files[CFG] = std::string("ACCOUNT=") + acct + "\n" + sConfig();
        char a0[] = "SparkplugBridge";
        char a1[64];
        std::snprintf(a1, sizeof a1, "%s", CFG);
        char* argv[] = {a0, a1, nullptr};
        ASSERT_LT(spbridge::iStartUp(b, 2, argv), 0);
        EXPECT_EQ(fio.connect.bLogin, std::string(acct) != "NULL");
        EXPECT_EQ(fio.connect.sUser, "");
    }
}

// bdSeq counts connections: the will and the NBIRTH of one connection carry
// the same value, the next connection the next one, 255 is followed by 0.
TEST_F(ProcessTest, BdSeqCountsConnections) {
    // The counter lives in a file beside the bridge object, so it survives from one bridge to the
    // next.
    const std::string counter = spb::sBdSeqPath(CFG);
    std::vector<uint64_t> seen;
    // Three new bridges on the same io stand for three process starts. Only the stored file links
    // them, and it gives 0, 1 and 2.
    for (int k = 0; k < 3; ++k) {
        // Without this, at(0) below would pick the NBIRTH of the previous connection.
        io.published.clear();
        Bridge b(io);
        ASSERT_LT(iStart(b, sConfig()), 0);
        const uint64_t will = ullBdSeqOf(io.connect.abWill);
        EXPECT_EQ(ullBdSeqOf(io.vOn("NBIRTH").at(0).bytes), will);
        EXPECT_EQ(xDecode(io.connect.abWill).metrics.size(), 1u);
        seen.push_back(will);
        // A rebirth within the connection keeps it.
        io.published.clear();
        // Births sent again on the same connection must match the will the broker already holds,
        // so they may not advance the counter.
        spbridge::publish_births(b);
        EXPECT_EQ(ullBdSeqOf(io.vOn("NBIRTH").at(0).bytes), will);
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(io.modes[counter], 0600u);

    // The file holds the value for the next connection: 255 is read and used, and the wrapped 0 is
    // written back.
    io.files[counter] = "255\n";
    Bridge b(io);
    ASSERT_LT(iStart(b, sConfig()), 0);
    EXPECT_EQ(ullBdSeqOf(io.connect.abWill), 255u);
    EXPECT_EQ(io.files[counter], "0\n");
    // Text that is no number counts as 0 and does not stop the start-up.
    io.files[counter] = "garbage";
    Bridge b2(io);
    ASSERT_LT(iStart(b2, sConfig()), 0);
    EXPECT_EQ(ullBdSeqOf(io.connect.abWill), 0u);
}

TEST_F(ProcessTest, UnreachableBrokerEndsWithStatusOneAndNoQueue) {
    // The connect call itself fails here, unlike iConnackResult, where the call succeeds and the
    // refusal comes through the callback. Start-up then cleans up its queue and client before
    // returning 1.
    io.iConnectResult = 14;
    Bridge b(io);
    EXPECT_EQ(iStart(b, sConfig()), 1);
    EXPECT_TRUE(io.bLogged("Unable to connect to MQtt"));
    EXPECT_TRUE(io.bQueueRemoved);
    EXPECT_TRUE(io.bDestroyed);
    EXPECT_TRUE(io.published.empty());
}

TEST_F(ProcessTest, MissingTagFileOverridesOnlyTagnames) {
    // Channel 1 and RTU 5, as sConfig sets them.
    const std::string tags = saltrune::sTagFilePath(1, 5);
    const struct {
        const char* what;
        const char* file;  // null: missing
        bool bOnly;
    } cases[] = {{"tagged", "40001,Flow.Rate,5\n", true}, {"missing", nullptr, false}, {"tiny", "0000,x\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share io, so the previous case's tag file has to go, or "missing" would find
        // it.
        io.files.erase(tags);
        io.err.clear();
        if (c.file) io.files[tags] = c.file;
        Bridge b(io);
        ASSERT_LT(iStart(b, "ONLY_TAGNAMES=1\n" + sConfig()), 0);
        // ONLY_TAGNAMES=1 is configured in all three cases. It stays in force with a usable tag
        // file and is dropped when the file is missing or too small.
        EXPECT_EQ(b.bOnlyTagnames, c.bOnly);
        if (!c.file) {
            // A missing file leaves a fixed substitute text in place, not an empty one.
            EXPECT_EQ(b.rtus[0].pabTagNames, spbridge::NO_TAG_TEXT);
            EXPECT_TRUE(io.bLogged("ERROR could not open Tags.cfg file"));
        }
    }
}

TEST_F(ProcessTest, ConnectCallbackSubscribesAsConfigured) {
    for (const char* state : {"STATE_TOPIC=spBv1.0/STATE/host1\n", "STATE_TOPIC=zYw/0\n", "STATE_TOPIC=\n"}) {
        SCOPED_TRACE(state);
        io.subscribed.clear();
        Bridge b(io);
        ASSERT_LT(iStart(b, state + sConfig()), 0);
        // Start-up has already subscribed through the same callback. Clearing again leaves just
        // the topics of the direct call below.
        io.subscribed.clear();
        spbridge::vOnConnect(b, 0);
        std::vector<std::string> want = {"spBv1.0/G/NCMD/N/#", "spBv1.0/G/DCMD/N/#"};
        const std::string t = spb::sConfigText(state, spb::KEY_STATE_TOPIC);
        // An empty STATE_TOPIC adds no subscription, while the short zYw/0 is still subscribed.
        if (!t.empty()) want.push_back(t);
        EXPECT_EQ(io.subscribed, want);
        // The wait for the host is armed from a topic length of 7 on. The 19 characters of
        // spBv1.0/STATE/host1 give 1200, which is keep-alive 60 x 20; the 5 of zYw/0 and the empty
        // topic give -1000, no countdown.
        EXPECT_EQ(b.iHostWait, t.size() >= 7 ? 1200 : -1000);
    }
    Bridge b(io);
    ASSERT_LT(iStart(b, sConfig()), 0);
    io.subscribed.clear();
    // A result other than 0 is a refusal: nothing is subscribed, and the failure is both printed
    // and logged.
    spbridge::vOnConnect(b, 5);
    EXPECT_TRUE(io.subscribed.empty());
    EXPECT_NE(io.err.find("MQTT Connect failed(5) \a\n"), std::string::npos);
    EXPECT_TRUE(io.bLogged("MQtt Connect Failed to 127.0.0.1"));
}

// RBE_MS_PACE 1500: 16 inner iterations of 90 ms each pass; the second
// pass is followed by a second set of births; a status request is answered
// with 308 bytes counting every publish and subscribe so far.
TEST_F(ProcessTest, PacedLoopRebirthAndStatus) {
    int loops = 0;
    io.onLoop = [&](FakeIo& f, Bridge& b) {
        ++loops;
        // Start-up takes one loop call and two passes take 2 x 16, 33 in all, so at 60 the rebirth
        // after the second pass has already happened.
        if (loops == 60) {
            ModuleMessage m{};
            const size_t len = spb::uBuildStatusRequest(m, 999);
            f.vQueueRequest(m, len);
        }
        // Queued one loop after the status request, so that the reply goes out before the bridge
        // stops.
        if (loops == 61) {
            ModuleMessage m{};
            f.vQueueRequest(m, spb::uBuildShutdown(m, 201703));
        }
        (void)b;
    };
    EXPECT_EQ(iRun("RBE_MS_PACE=1500\n" + sConfig()), 0);
    // 1500 ms after the births, then 16 x 90 ms per pass.
    ASSERT_GE(io.sleeps.size(), 2u);
    // The subscriptions are acknowledged at once here, so no 10 ms naps come before this sleep.
    EXPECT_EQ(io.sleeps[0], 1500u);
    for (size_t i = 1; i <= 16; ++i) EXPECT_EQ(io.sleeps[i], 90u);
    EXPECT_EQ(io.vOn("NBIRTH").size(), 2u);  // start, and after the pass that finds P at 2
    EXPECT_NE(io.out.find("Republishing BIRTH Certificates"), std::string::npos);

    ASSERT_EQ(io.otherSends.size(), 1u);
    // The reply goes to the queue named in the request, 999.
    EXPECT_EQ(io.otherSends[0].first, 999);
    EXPECT_EQ(io.otherSendLens[0], 308u);
    ModuleMessage r{};
    // The recorded bytes begin at uCmd, as a queue send leaves the message type out of its length.
    // They are copied in from that member on, and lType stays 0.
    std::memcpy(&r.uCmd, io.otherSends[0].second.data(), io.otherSends[0].second.size());
    spb::PUBSTATS st;
    ASSERT_TRUE(spb::bParseStatusReply(r, 308, st));
    EXPECT_EQ(r.iReplyId, OWN_QID);
    // The reply was built around loop 60 but is compared with the totals at the end, so the check
    // also needs the last loops to publish and subscribe nothing.
    EXPECT_EQ(st.ulQoS0Msgs, io.published.size() + io.subscribed.size());

    // Shutdown: queue gone, client destroyed, the down file, the 3 s pause.
    EXPECT_TRUE(io.bQueueRemoved);
    EXPECT_TRUE(io.bDestroyed);
    // The pause is the last sleep of a stop by queue message. A stop by signal leaves it out, as
    // InnerIterationsFollowThePace checks.
    EXPECT_EQ(io.sleeps.back(), 3000u);
    const std::string down = saltrune::sSysPath("/tmp/saltrune/PelRbeDown.txt");
    EXPECT_EQ(io.files[down], "SparkplugBridge down. IPC_ID=7001\n");
}

TEST_F(ProcessTest, InnerIterationsFollowThePace) {
    // The expected counts equal pace / 100 + 1 in whole numbers: 0 gives 1, 250 gives 3, 1500
    // gives 16. A pace of 0 therefore still runs one iteration.
    for (const auto& [pace, want] : std::vector<std::pair<int, size_t>>{{0, 1}, {250, 3}, {1500, 16}}) {
        SCOPED_TRACE(pace);
        FakeIo fio;
        fio.vScanState(SCAN_QID, 5, 1);
        int loops = 0;
        // The first loop is the start-up's wait for the subscriptions.
        const int iStopAt = static_cast<int>(want) + 1;  // a lambda of clang 14 cannot name a binding
        fio.onLoop = [&](FakeIo& f, Bridge&) {
            // For a pace of 250 the signal comes at call 4: one call in start-up, then three in
            // the pass.
            if (++loops == iStopAt) f.uSignals = spbridge::SIG_INT;
        };
        fio.files[CFG] = "RBE_MS_PACE=" + std::to_string(pace) + "\n" + sConfig();
        char a0[] = "SparkplugBridge";
        char a1[64];
        std::snprintf(a1, sizeof a1, "%s", CFG);
        char* argv[] = {a0, a1, nullptr};
        EXPECT_EQ(spbridge::iBridgeMain(2, argv, fio), 0);
        // One pass's 90 ms sleeps; the signal stops it without the 3 s pause.
        size_t n90 = 0;
        // Adds 1 for each 90 ms sleep, which leaves out the 1500 ms after the births.
        for (uint32_t s : fio.sleeps) n90 += s == 90;
        EXPECT_EQ(n90, want);
        EXPECT_NE(fio.sleeps.back(), 3000u);
        EXPECT_TRUE(fio.bLogged("Caught SIGINT, Shutting down"));
        EXPECT_TRUE(fio.bQueueRemoved);
    }
}

// With the host's state awaited and none arriving, the bridge stops after
// keep-alive x 20 countdowns.
TEST_F(ProcessTest, HostStateTimeoutStopsTheBridge) {
    int loops = 0;
    io.onLoop = [&](FakeIo&, Bridge&) {
        if (++loops > 1000) FAIL() << "no host-state time-out";
    };
    // The leading MQTT_KEEP_ALIVE=5 replaces the 60 of sConfig, so the wait is 5 x 20 = 100
    // countdowns instead of 1200. Running out of time is an orderly stop and returns 0.
    EXPECT_EQ(iRun("STATE_TOPIC=spBv1.0/STATE/host\nMQTT_KEEP_ALIVE=5\nRBE_MS_PACE=1500\n" + sConfig()), 0);
    EXPECT_TRUE(io.bLogged("TIMEOUT for STATE/HostID"));
    EXPECT_TRUE(io.bQueueRemoved);
    // 100 countdowns: one per pass and one per inner iteration (16 per pass).
    EXPECT_GE(loops, 80);
    // A pass uses up 17 countdowns for 16 loops. Five passes take 85 and run 80 loops, and the
    // rest runs out during the sixth, which is why the count falls between 80 and 100.
    EXPECT_LE(loops, 100);
}

TEST_F(ProcessTest, OwnQueueIgnoresShortRepliesAndUnknownCodes) {
    Bridge b(io);
    ASSERT_LT(iStart(b, sConfig()), 0);
    io.published.clear();
    // In turn: a shutdown cut short, a shutdown code with the reply bit set, an unknown code, and
    // a history request cut short. Each must leave the bridge running and publish nothing.
    const struct {
        uint32_t cmd;
        size_t len;
    } ignored[] = {{CMD_SPB_SHUTDOWN, 11}, {CMD_SPB_SHUTDOWN | MSG_REPLY, 16}, {0x1234, 40}, {CMD_SPB_HISTORICAL, 14}};
    for (const auto& c : ignored) {
        ModuleMessage m{};
        m.lType = MT_SPB_REQUEST;
        m.uCmd = c.cmd;
        spbridge::vDispatch(b, m, c.len);
        EXPECT_FALSE(b.bStop) << c.cmd;
    }
    EXPECT_TRUE(io.published.empty());
    ModuleMessage m{};
    // The builder supplies the full length, and the same command is now obeyed.
    const size_t len = spb::uBuildShutdown(m, 0);
    spbridge::vDispatch(b, m, len);
    EXPECT_TRUE(b.bStop);
    // The queue is already gone when the dispatch returns; no loop has to run for that.
    EXPECT_TRUE(io.bQueueRemoved);
}

TEST_F(ProcessTest, FileReadyGoesToTheRtuNamedInThePath) {
    // The [1] keys add a second RTU, channel 2 and RTU 6, to the one sConfig defines at index 0.
    const std::string cfg =
        "NUM_RTUS=2\nCHAN_NUMB[1]=2\nRTU_NUMB[1]=6\nRTU_NAME[1]=RTU-6\nDBM_MSQID[1]=501\nSCAN_MSQID[1]=502\n" + sConfig();
    io.vScanState(SCAN_QID, 6, 1);
    io.node(DBM_QID, 6).vSetWord(40001, dbm::PT_UINT16, 1);
    Bridge b(io);
    ASSERT_LT(iStart(b, cfg), 0);
    io.published.clear();
    // The name carries the address as _MDRcc_rrrrr_: 02 and 00006 mean channel 2, RTU 6.
    io.files["/tmp/r@40005_MDR02_00006_"] = "report";
    ModuleMessage m{};
    size_t len = spb::uBuildPath(m, CMD_FILE_READY, "/tmp/r@40005_MDR02_00006_");
    spbridge::vDispatch(b, m, len);
    ASSERT_EQ(io.published.size(), 1u);
    EXPECT_EQ(io.published[0].sTopic, "spBv1.0/G/DDATA/N/RTU-6");
    EXPECT_TRUE(io.bLogged("ERROR: No _MDRcc_rrrrr_ in Topic"));  // RTU 5 did not match first

    io.published.clear();
    // RTU 6 exists but channel 3 is not configured, and nothing is published.
    len = spb::uBuildPath(m, CMD_FILE_READY, "/tmp/r@40005_MDR03_00006_");
    spbridge::vDispatch(b, m, len);
    EXPECT_TRUE(io.published.empty());
}

// The password of the configuration appears in nothing the bridge prints or logs.
TEST_F(ProcessTest, PasswordIsNeverShown) {
    int loops = 0;
    io.iConnackResult = 5;  // a refused login is logged too
    io.onLoop = [&](FakeIo& f, Bridge&) {
        // First the signals that do not end the run, then SIGINT one loop later, so whatever they
        // print or log is part of the output searched below.
        if (++loops == 20) f.uSignals = spbridge::SIG_USR1 | spbridge::SIG_CHLD;
        if (loops == 21) f.uSignals = spbridge::SIG_INT;
    };
    EXPECT_EQ(iRun(sConfig()), 0);
    // Must be the same text as PASSWORD in sConfig. If the two differed, the searches would find
    // nothing and prove nothing.
    const std::string pw = "s3cret-pw";
    EXPECT_EQ(io.out.find(pw), std::string::npos);
    EXPECT_EQ(io.err.find(pw), std::string::npos);
    for (const auto& l : io.logs) EXPECT_EQ(l.sText.find(pw), std::string::npos) << l.sText;
    for (const auto& p : io.published) {
        EXPECT_EQ(p.sTopic.find(pw), std::string::npos);
        // The payload is binary, so it is searched as a byte string built from its full length,
        // zero bytes included.
        EXPECT_EQ(std::string(p.bytes.begin(), p.bytes.end()).find(pw), std::string::npos);
    }
    // Shows that the signal branch really ran and its output was among the text searched.
    EXPECT_TRUE(io.bLogged("Detected SIGCHLD"));
}

}  // namespace

namespace {

// History requests reach the RTU they name, and only that one.
TEST_F(ProcessTest, HistoryRequestsGoToTheirRtu) {
    Bridge b(io);
    ASSERT_LT(iStart(b, sConfig()), 0);
    // SNF01_00005 encodes channel 1 and RTU 5, the one RTU configured here.
    const std::string folder = saltrune::sSysPath("/tmp/sdcard1/SNF01_00005");
    const std::string file = folder + "/North~RTU-5~20260101.csv";
    io.files[folder] = "";
    io.files[file] = "EpochTime,RegAddr_OR_TagName,Delivered,Quality,DataType,Value\n";
    ModuleMessage m{};

    // A file of another RTU's folder is no request for this bridge.
    size_t len = spb::uBuildPath(m, CMD_SPB_HISTORIC, saltrune::sSysPath("/tmp/sdcard1/SNF09_00009/x.csv"));
    spbridge::vDispatch(b, m, len);
    EXPECT_EQ(b.rtus[0].pCsvFile, nullptr);
    EXPECT_FALSE(io.bLogged("??? Second CSV Publish for RTU ???"));

    len = spb::uBuildPath(m, CMD_SPB_HISTORIC, file);
    // Remembered so that the dispatch can be shown to add exactly one sleep, of 100 ms.
    const size_t sleeps = io.sleeps.size();
    spbridge::vDispatch(b, m, len);
    // The file stays open in the RTU's entry after the dispatch; this marks a replay in progress
    // for the next request.
    ASSERT_NE(b.rtus[0].pCsvFile, nullptr);
    EXPECT_EQ(b.rtus[0].sCsvFile, file);
    EXPECT_TRUE(io.bLogged("??? Second CSV Publish for RTU ???"));
    ASSERT_EQ(io.sleeps.size(), sleeps + 1);
    EXPECT_EQ(io.sleeps.back(), 100u);

    // A replay in progress is not searched again; an unknown RTU finds nothing.
    len = spb::uBuildHistorical(m, {1, 5, 10, 0});
    spbridge::vDispatch(b, m, len);
    EXPECT_TRUE(io.bLogged("Skipping CSV already in progress"));
    EXPECT_EQ(b.rtus[0].sCsvFile, file);
    // The checks below expect messages to be absent, so the log may hold nothing from the earlier
    // requests.
    io.logs.clear();
    // Channel 3, RTU 7 is not configured: the request itself is logged, but no file search and no
    // open error follow.
    len = spb::uBuildHistorical(m, {3, 7, 10, 0});
    spbridge::vDispatch(b, m, len);
    EXPECT_TRUE(io.bLogged("History Chan/Rtu"));
    EXPECT_FALSE(io.bLogged("Historical File for Chan/Rtu MaxDays"));
    EXPECT_FALSE(io.bLogged("ERROR: Could not open *.csv for Chan/Rtu Loop"));
}

}  // namespace
