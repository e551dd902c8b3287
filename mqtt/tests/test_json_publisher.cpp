// The JSON publisher's start-up, subscriptions, matching, system commands,
// births and states, publish cycle and host writes, driven through the
// scripted world (json_publisher_world.hpp).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "diag_capture.hpp"
#include "json_control.hpp"
#include "json_publisher_world.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/clients/rbe_update.hpp"
#include "saltrune/clients/spb_bridge.hpp"
#include "saltrune/sys_path.hpp"

namespace {

using namespace jsontest;
using jsonpub::JsonPublisher;

// Takes the exact byte count, so a stray terminator at the end of a payload would show up as a
// difference in the comparisons below.
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Reads the payload as 32-bit words in the host's byte order. The division drops one to three
// trailing bytes, and memcpy is used because the byte buffer need not be aligned for int32_t.
std::vector<int32_t> words(const std::vector<uint8_t>& b) {
    std::vector<int32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// The order matters to the tests: the three subscribe entries are expected to reach the client in
// table order (command, RTU write, host state), while the publish entries must not be subscribed.
// HOST_STATE_SUB also makes the publisher wait for a host state.
const std::vector<Topic> kTopics = {
    {jsonpub::RBE_DATA_PUB, "gw/${GATEWAY}/${RTU}/rbe"},
    {jsonpub::GATE_DATA_PUB, "gw/${GATEWAY}/birth"},
    {jsonpub::GATE_STATE_PUB, "gw/${GATEWAY}/state"},
    {jsonpub::GATE_CMD_SUB, "gw/${GATEWAY}/cmd"},
    {jsonpub::RTU_JSON_SUB, "cmd/${RTU}/set"},
    {jsonpub::HOST_STATE_SUB, "host/state"},
};

// One publisher on its own scripted world. The world must stay declared before the publisher:
// members are built in declaration order and destroyed in reverse, and the publisher is
// constructed from the world.
struct Rig {
    JWorld w;
    JsonPublisher p{w, w, OWN};
    // With the defaults the publisher has one RTU, pair {1, 5}, and is already started when the
    // test body begins. Passing bStart as false leaves iStart to the test, which can then alter
    // files, queues or channel names that the start reads.
    explicit Rig(const std::vector<Topic>& topics = kTopics, std::vector<RbeRtuPair> rtus = {{1, 5}},
                 const char* sService = "JsonPublisher0", uint16_t wOp = JSON_OP_KESTROW, bool bStart = true) {
        vScratchRoot();
        // The name exercises three rules at once: the blank turns into '_', the line end is cut,
        // and the quotes stay. Topics therefore contain edge_"7", while JSON documents have to
        // escape the same quotes.
        const std::string h = "edge \"7\"\n";
        w.files[saltrune::sSysPath("/etc/hostname")] = bytes(h);
        if (bStart) EXPECT_EQ(p.iStart({sService, "JSONPUB0"}, vJsonBody(topics, std::move(rtus), wOp)), 0);
    }
    // Lists the topics in the order they were sent to the client. Each payload is read as a C
    // string, so it has to be zero-terminated.
    std::vector<std::string> subscribed() const {
        std::vector<std::string> v;
        for (const Sent& s : w.sentTo(CLIENT, CMD_MQ_SUBSCRIBE)) v.push_back(reinterpret_cast<const char*>(s.payload.data()));
        return v;
    }
    // Sends a delivery through the world's queue and serves what comes out, so the publisher sees
    // the received length. A failed ASSERT here leaves just this helper: vServe is skipped, but
    // the calling test goes on.
    void deliver(const std::string& t, const std::string& payload) {
        w.vSubData(t, bytes(payload));
        ModuleMessage m{};
        const ssize_t n = w.lRecv(m, MSG_TEXT_MAX, 2000, true, 0);
        ASSERT_GT(n, 0);
        p.vServe(m, static_cast<size_t>(n));
    }
};

// The service name decides the instance number and the MQTT client to use. The client's delay then
// sets the state limit: 30000 gives 30 and 45000 gives 45, but 5000 gives 10, so small delays are
// raised. MqttLegacyClientX2 has no file in the world, which leaves the limit at 15.
TEST(JsonStart, ServiceNameBindsClientInstanceAndStateLimit) {
    struct Case {
        const char* sService;
        int32_t iInstance;
        const char* sClient;
        const char* sClientCfg;  // empty: none read
        int32_t lDelayMs;
        int32_t lLimit;
    } cases[] = {
        {"JSON_Leg1", 1, "MqttLegacyClient", "/usr/saltrune/config/MqttLegacyClient.1.cfg", 30000, 30},
        {"JsonPublisher0", 0, "MqttLegacyClientX0", "/usr/saltrune/config/MqttLegacyClientX0.1.cfg", 5000, 10},
        {"JsonPublisher1", 1, "MqttLegacyClientX1", "/usr/saltrune/config/MqttLegacyClientX1.1.cfg", 45000, 45},
        {"JsonPublisher2", 2, "MqttLegacyClientX2", "", 30000, 15},
    };
    for (const Case& c : cases) {
        // The start is held back because the client configuration has to be in the world before
        // iStart reads it.
        Rig r(kTopics, {{1, 5}}, c.sService, JSON_OP_KESTROW, false);
        for (const char* f : {"/usr/saltrune/config/MqttLegacyClient.1.cfg", "/usr/saltrune/config/MqttLegacyClientX0.1.cfg",
                              "/usr/saltrune/config/MqttLegacyClientX1.1.cfg"}) {
            std::vector<uint8_t> cfg(3100, 0);
            // The delay is a 32-bit value at byte 3048 of the client configuration; the 3100-byte
            // file is just long enough to hold it, with zeros everywhere else.
            std::memcpy(cfg.data() + 3048, &c.lDelayMs, 4);
            r.w.files[saltrune::sSysPath(f)] = cfg;
        }
        ASSERT_EQ(r.p.iStart({c.sService, "JSONPUB0"}, vJsonBody(kTopics)), 0);
        EXPECT_EQ(r.p._iMyInstance, c.iInstance) << c.sService;
        EXPECT_EQ(r.p.sClientName(), c.sClient) << c.sService;
        EXPECT_EQ(r.p._lProcessMSQID, CLIENT);
        EXPECT_EQ(r.p._lWait4StateLimit, c.lLimit) << c.sService;
    }
}

// Follows the effects of a plain start: the names and queue ids in the RTU entry, the cleaned
// gateway name, the subscriptions sent and the node list used for matching.
TEST(JsonStart, RtuTableTopicsSubscriptionsAndListing) {
    Rig r;
    ASSERT_EQ(r.p._axRtuList.size(), 1u);
    const auto& e = r.p._axRtuList[0];
    EXPECT_EQ(e.sRtuName, "Pump5");
    EXPECT_EQ(e.sChanName, "North");
    EXPECT_EQ(e.dbm.iKnown(), DBM);
    EXPECT_EQ(e.scan.iKnown(), SCAN);
    EXPECT_EQ(e.prot.iKnown(), TASK);
    EXPECT_EQ(e.wLastStatus, 7);
    // The gateway name: blanks become '_', the line end cut.
    EXPECT_EQ(r.p._sLongGateway, "edge_\"7\"");
    // Template levels become '+'; the host-state topic asks for the wait.
    EXPECT_EQ(r.subscribed(), (std::vector<std::string>{"gw/edge_\"7\"/cmd", "cmd/+/set", "host/state"}));
    EXPECT_EQ(r.p._fNeedState, 1);
    // Host writes first, then the others; the list expands the RTU names.
    ASSERT_GE(r.p.nodes.size(), 3u);
    // The same template has two forms. The client is asked for cmd/+/set, while the node list
    // holds cmd/Pump5/set together with the index of its RTU, so a received topic leads straight
    // to the entry in _axRtuList.
    EXPECT_EQ(r.p.nodes[0].sTopic, "cmd/Pump5/set");
    EXPECT_EQ(r.p.nodes[0].iRtu, 0);
    const std::string listing = text(r.w.files[saltrune::sSysPath("/tmp/ALL_SUBSCRIBES.txt")]);
    EXPECT_NE(listing.find("[0/1] <cmd/Pump5/set>"), std::string::npos) << listing;
    EXPECT_EQ(r.p.sRbeTopic(e), "gw/edge_\"7\"/Pump5/rbe");
}

TEST(JsonStart, WithoutTopicsTheListingSaysSo) {
    Rig r(std::vector<Topic>{});
    EXPECT_TRUE(r.subscribed().empty());
    EXPECT_NE(text(r.w.files[saltrune::sSysPath("/tmp/ALL_SUBSCRIBES.txt")]).find("NO TOPICS AT ALL!!!"), std::string::npos);
}

// A damaged part is dropped as a whole. Seven bytes short, the topic table is refused but the RTU
// table before it survives and the start still returns 0. Twenty zero bytes hold no usable
// configuration, so iStart returns -1 and ends the module with 1.
TEST(JsonStart, MalformedConfigurationsAreRefusedWithoutReadingPastThem) {
    Rig r(kTopics, {{1, 5}}, "JsonPublisher0", JSON_OP_KESTROW, false);
    std::vector<uint8_t> body = vJsonBody(kTopics);
    body.resize(body.size() - 7);  // the topic table runs past the file
    ASSERT_EQ(r.p.iStart({"JsonPublisher0", "JSONPUB0"}, body), 0);
    EXPECT_TRUE(r.p.topics.empty());
    EXPECT_EQ(r.p._axRtuList.size(), 1u);

    Rig s(kTopics, {{1, 5}}, "JsonPublisher0", JSON_OP_KESTROW, false);
    EXPECT_EQ(s.p.iStart({"JsonPublisher0", "JSONPUB0"}, std::vector<uint8_t>(20, 0)), -1);
    EXPECT_EQ(s.w.iEnded, 1);
}

// While iStart waits for a subscription reply it may read other messages from the same queue. Such
// a delivery must go to the kept list, and the wait must continue so that all three subscriptions
// are still made.
TEST(JsonSubscribe, ADeliveryDuringTheSubscriptionWaitIsKeptForTheLoop) {
    Rig r(kTopics, {{1, 5}}, "JsonPublisher0", JSON_OP_KESTROW, false);
    // A delivery waits in the queue before the subscription replies.
    r.w.vSubData("cmd/Pump5/set", bytes("{\"d\": {\"40001\": 1}}"));
    ASSERT_EQ(r.p.iStart({"JsonPublisher0", "JSONPUB0"}, vJsonBody(kTopics)), 0);
    EXPECT_EQ(r.subscribed().size(), 3u);
    ASSERT_EQ(r.p.kept.size(), 1u);
}

// A match gives the topic type and, in wPlus, the zero-based level of a tag: in ww/${TAG}/set the
// tag is level 1. In the other matching cases wPlus is 15, even where a '+' matched. The Azure
// dialect accepts text after the configured topic, either within the last level or as a further
// one; the same topic under JSON_OP_KESTROW does not match.
TEST(JsonMatch, ExactLevelWildcardAndDialectRules) {
    struct Case {
        uint16_t wOp;
        std::vector<Topic> topics;
        const char* sRx;
        bool bFound;
        uint8_t uType;
        int16_t wPlus;
    } cases[] = {
        {JSON_OP_KESTROW, {{1, "cmd/${RTU}/set"}}, "cmd/Pump5/set", true, 1, 15},
        // The template level is compared as it stands.
        {JSON_OP_KESTROW, {{1, "cmd/${RTU}/set"}}, "cmd/Pump3/set", false, 0, 15},
        {JSON_OP_KESTROW, {{1, "cmd/+/set"}}, "cmd/Pump3/set", true, 1, 15},
        {JSON_OP_KESTROW, {{3, "gw/#"}}, "gw/a/b/c", true, 3, 15},
        // Fewer levels than configured: no match.
        {JSON_OP_KESTROW, {{1, "cmd/+/set"}}, "cmd/Pump3", false, 0, 15},
        {JSON_OP_AZURE, {{9, "devices/gw/messages/devicebound"}}, "devices/gw/messages/devicebound.x", true, 9, 15},
        {JSON_OP_AZURE, {{9, "devices/gw/messages/devicebound"}}, "devices/gw/messages/devicebound/extra", true, 9, 15},
        {JSON_OP_KESTROW, {{9, "devices/gw/messages/devicebound"}}, "devices/gw/messages/devicebound.x", false, 0, 15},
        {JSON_OP_WONDERWARE, {{1, "ww/${TAG}/set"}}, "ww/Flow/set", true, 1, 1},
        // More than 16 levels: dropped.
        {JSON_OP_KESTROW, {{3, "#"}}, "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", false, 0, 15},
    };
    for (const Case& c : cases) {
        Rig r(c.topics, {{1, 5}}, "JsonPublisher0", c.wOp);
        const jsonpub::TopicMatch x = r.p.xMatch(c.sRx);
        EXPECT_EQ(x.bFound, c.bFound) << c.sRx;
        // For a topic that is not found, the type and wPlus in the table are placeholders and are
        // not compared.
        if (!c.bFound) continue;
        EXPECT_EQ(x.uType, c.uType) << c.sRx;
        EXPECT_EQ(x.wPlus, c.wPlus) << c.sRx;
    }
}

// Both bounds are inclusive: lengths 4 to 256 are acknowledged to the client, while 3 and 257 are
// discarded without an acknowledgement. An accepted length is acknowledged even though no
// configured topic matches a run of 'a'.
TEST(JsonReceive, TopicLengthBoundsAndAcknowledgement) {
    struct Case {
        size_t uLen;
        bool bAcked;
    } cases[] = {{3, false}, {4, true}, {256, true}, {257, false}};
    for (const Case& c : cases) {
        Rig r;
        // Drops the start-up traffic, so an acknowledgement found afterwards belongs to this
        // delivery.
        r.w.sent.clear();
        r.deliver(std::string(c.uLen, 'a'), "x");
        const bool acked = !r.w.sentTo(CLIENT, CMD_MQ_SUBDATA | MSG_REPLY).empty();
        EXPECT_EQ(acked, c.bAcked) << c.uLen;
    }
}

// Bad messages from outside and a channel that stays away, each over many
// turns: the first line once, the rest only counted.
TEST(JsonReceive, ARepeatedConditionIsLoggedOnce) {
    // One condition to repeat. The lambdas capture nothing, which lets them convert to plain
    // function pointers; the Rig is handed in for each turn.
    struct Case {
        const char* sWhat;
        void (*vTurn)(Rig&);
        const char* sLine;
    } cases[] = {
        {"topic too short", [](Rig& r) { r.deliver("abc", "x"); }, "RxTopicTooTiny[3] Discarding abc"},
        {"topic too long", [](Rig& r) { r.deliver(std::string(257, 'a'), "x"); }, "RxTopicTooBig[257] Discarding"},
        {"clock of a bad year", [](Rig& r) { r.deliver("gw/edge_\"7\"/cmd", "{\"SystemCommand\": 6, \"SystemTime\": [2016,1,2,3,4]}"); },
         "SystemTime[] Year bad 2016"},
        {"unknown command", [](Rig& r) { r.deliver("gw/edge_\"7\"/cmd", "{\"SystemCommand\": 99}"); },
         "Currently unsupported Command 99"},
        {"unknown message",
         [](Rig& r) {
             ModuleMessage m{};
             m.uCmd = 0x0777;
             r.p.vServe(m, uSendLen(4));
         },
         "ERROR: lCommand=0x777"},
        {"stray replies",
         [](Rig& r) {
             ModuleMessage m{};
             m.uCmd = CMD_MQ_PUBLISH | MSG_REPLY;
             r.p.vServe(m, uSendLen(4));
         },
         "Skipping a Reply Message"},
        {"channel gone",
         [](Rig& r) {
             // The comma keeps both calls under the if. The restart invalidates the known queues
             // and the cleared names prevent finding new ones, so the later turns keep failing in
             // the same way instead of recovering.
             if (r.w.iRestarts == 0) r.w.vRestartChannel(), r.w.channelNames.clear();
             r.p.lSendRbe();
         },
         "ERROR: Sending 16 bytes to CMD_NODE_STAT"},
    };
    for (const Case& c : cases) {
        // The record of lines already logged outlives a Rig. Without clearing it, a condition met
        // in an earlier case or test would count as a repeat and its first line would be missing.
        saltrune::xDiagEachTable().vClear();
        Rig r;
        // Puts the publisher in the state it has after a completed birth, with no RTU birth due,
        // so that lSendRbe goes on to query the channel.
        r.p._fPrevConnStat = 2;
        r.p._axRtuList[0].fBirthPending = 0;
        r.p._axRtuList[0].wBirthDelay = 0;
        vOpenCapturedDiagAll("JSONTEST");
        const std::vector<std::string> lines = captureStderrLines([&] {
            for (int k = 0; k < 40; ++k) c.vTurn(r);
        });
        // The level is global, so it is put back to keep the following tests quiet.
        _lDiagLevel = 0;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(c.sLine) != std::string::npos; }),
                  1)
            << c.sWhat << ": " << (lines.empty() ? std::string("no lines") : lines.front());
    }
}

// ONLINE only records the state. OFFLINE clears it, resets the connection status so that births
// are due again, and asks the client for the next broker. The single CMD_MQ_NEXT_HOST is counted
// over both deliveries, which shows that ONLINE sent none.
TEST(JsonReceive, HostStateOnlineAndOffline) {
    Rig r;
    r.p._fPrevConnStat = 2;
    r.deliver("host/state", "ONLINE");
    EXPECT_EQ(r.p._fGotState, 1);
    r.deliver("host/state", "OFFLINE");
    EXPECT_EQ(r.p._fGotState, 0);
    EXPECT_EQ(r.p._fPrevConnStat, 0);
    EXPECT_EQ(r.w.sentTo(CLIENT, CMD_MQ_NEXT_HOST).size(), 1u);
}

// Codes 1 and 9 leave a word in the reset file, 7 asks for the next broker, 2 requests all data
// again and 6 sets the clock. A time array needs at least hour and minute: five or six numbers
// pass, three do not. A time string must have the full form with seconds, as in
// 2022-03-04T05:06:07, and the year 2016 is refused.
TEST(JsonSystemCommand, CodesActThroughFilesClockAndClient) {
    struct Case {
        const char* sPayload;
        const char* sResetFile;  // null: not written
        bool bClock;
        int iNextHost;
        bool bResend;
    } cases[] = {
        {"{\"SystemCommand\": 1}", "reset\n", false, 0, false},
        {"{\"SystemCommand\": 9}", "reconfigure\n", false, 0, false},
        {"{\"SystemCommand\": 7}", nullptr, false, 1, false},
        {"{\"SystemCommand\": 2}", nullptr, false, 0, true},
        {"{\"SystemCommand\": 8}", nullptr, false, 0, false},
        {"{\"SystemCommand\": 6, \"SystemTime\": [2021,1,2,3,4,5]}", nullptr, true, 0, false},
        {"{\"SystemCommand\": 6, \"SystemTime\": [2021,1,2,3,4]}", nullptr, true, 0, false},
        {"{\"SystemCommand\": 6, \"SystemTime\": [2016,1,2,3,4]}", nullptr, false, 0, false},
        {"{\"SystemCommand\": 6, \"SystemTime\": [2021,1,2]}", nullptr, false, 0, false},
        {"{\"SystemCommand\": 6, \"SystemTime\": \"2022-03-04T05:06:07\"}", nullptr, true, 0, false},
        // Host text never becomes an option or a free-form date.
        {"{\"SystemCommand\": 6, \"SystemTime\": \"-s 2030-01-01\"}", nullptr, false, 0, false},
        {"{\"SystemCommand\": 6, \"SystemTime\": \"2022-03-04T05:06\"}", nullptr, false, 0, false},
        {"{\"SystemCommand\": 6, \"SystemTime\": \"tomorrow; reboot\"}", nullptr, false, 0, false},
        {"{\"SystemCommand\": 6}", nullptr, false, 0, false},
        {"{\"Other\": 1}", nullptr, false, 0, false},
    };
    for (const Case& c : cases) {
        Rig r;
        // Cleared first, so that a 1 found afterwards comes from the command and not from the
        // start.
        r.p._fResendAllData = 0;
        r.deliver("gw/edge_\"7\"/cmd", c.sPayload);
        const std::string sReset = saltrune::sSysPath("/home/saltrune/reset");
        if (c.sResetFile) EXPECT_EQ(text(r.w.files[sReset]), c.sResetFile) << c.sPayload;
        else EXPECT_EQ(r.w.files.count(sReset), 0u) << c.sPayload;
        EXPECT_EQ(!r.w.clockSets.empty(), c.bClock) << c.sPayload;
        EXPECT_EQ(static_cast<int>(r.w.sentTo(CLIENT, CMD_MQ_NEXT_HOST).size()), c.iNextHost) << c.sPayload;
        EXPECT_EQ(r.p._fResendAllData == 1, c.bResend) << c.sPayload;
        // Setting the clock or requesting a reset must not start a program; creating a directory
        // is the one exception accepted here.
        EXPECT_TRUE(r.w.programs.empty() || r.w.programs[0][0] == "mkdir") << c.sPayload;
    }
    // The clock takes the local time of the fields.
    Rig r;
    r.deliver("gw/edge_\"7\"/cmd", "{\"SystemCommand\": 6, \"SystemTime\": [2021,1,2,3,4,5]}");
    ASSERT_EQ(r.w.clockSets.size(), 1u);
    // Converting back with localtime_r makes the check independent of the machine's time zone. The
    // tm fields have their own origins: 2021 reads as 121, counted from 1900, and January as 0.
    const time_t t = r.w.clockSets[0].tv_sec;
    std::tm tm{};
    localtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_year, 121);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour, 3);
    EXPECT_EQ(tm.tm_min, 4);
    EXPECT_EQ(tm.tm_sec, 5);
}

// The order on a new connection is the gateway birth, then the retained state, then the RTU's own
// document. The status becomes 2 once this is done, and the session count, not the link state
// alone, decides whether it has to happen again.
TEST(JsonCycle, ANewConnectionSendsBirthThenRetainedState) {
    Rig r;
    r.w.files[saltrune::sSysPath("/usr/saltrune/bin/tarball")] = bytes("2026-12-01 build\n");
    // The replies show how program output is trimmed: uptime keeps its leading blank and loses the
    // line end, while free and df contribute their second line, without the heading.
    r.w.outputs["uptime"] = " 10:00:00 up 1 day\n";
    r.w.outputs["free"] = "  total used\nMem: 100 50\n";
    r.w.outputs["df"] = "Filesystem\nrootfs 1 2 3\n";
    r.p.vPublishCycle();
    ASSERT_GE(r.w.published.size(), 2u);
    const Published& birth = r.w.published[0];
    EXPECT_EQ(birth.sTopic, "gw/edge_\"7\"/birth");
    EXPECT_EQ(birth.bRetain, 0);
    const std::string b = text(birth.payload);
    // Searching with rfind from position 0 can only match at the start, so this checks the prefix:
    // the escaped gateway name, and the date cut from the longer tarball line.
    EXPECT_EQ(b.rfind("{\n\t\"d\": {\n\t\"gwName\": \"edge_\\\"7\\\"\",\n\t\"Tarball_Date\": \"2026-12-01\",\n", 0), 0u) << b;
    for (const char* m : {"\t\"MQttBroker_IP\": \"10.0.0.9\",\n", "\t\"MQtt_NumbConnects\": 1,\n",
                          "\t\"Numb_Devices\": 1,\n", "\t\"Device_0_Name\": \"Pump5\",\n",
                          "\t\"Gateway_Uptime\": \" 10:00:00 up 1 day\",\n", "\t\"Free_Memory\": \"Mem: 100 50\",\n",
                          "\t\"Disk_Usage\": \"rootfs 1 2 3\",\n"})
        EXPECT_NE(b.find(m), std::string::npos) << m << b;
    // The last 44 bytes are the two closing members and the braces. The count holds for a
    // one-digit sequence number, and the first document of a connection is number 0.
    EXPECT_EQ(b.substr(b.size() - 44), "\t\"Connection\": \"ONLINE\",\n\t\"SeqNumb\": 0\n\t}\n}\n");
    const Published& state = r.w.published[1];
    EXPECT_EQ(state.sTopic, "gw/edge_\"7\"/state");
    EXPECT_EQ(state.bRetain, 1);
    EXPECT_EQ(text(state.payload), "{\n\t\"d\": {\n\t\"HostState\": \"ONLINE\"\n\t}\n}\n");
    // 38 is the length of the text alone, so no terminating zero is published with it.
    EXPECT_EQ(state.payload.size(), 38u);
    EXPECT_EQ(text(r.w.files[saltrune::sSysPath("/tmp/sdcard1/State0.json")]), text(state.payload));
    EXPECT_EQ(r.p._fPrevConnStat, 2);
    // The RTU's birth-only document follows in the same cycle, next in the numbering.
    ASSERT_EQ(r.w.published.size(), 3u);
    EXPECT_EQ(r.w.published[2].sTopic, "gw/edge_\"7\"/Pump5/rbe");
    // The birth used number 0 and the RTU document number 1, so the next one is 2. The state
    // document carries no number and does not advance the count.
    EXPECT_EQ(r.p._uSeqNum, 2u);
    // The programs ran by argument vector.
    for (const auto& a : r.w.runs) EXPECT_NE(a[0], "sh");

    // Same session: nothing again. A new session: births again.
    r.w.published.clear();
    r.p.vPublishCycle();
    EXPECT_TRUE(r.w.published.empty() || r.w.published[0].sTopic != "gw/edge_\"7\"/birth");
    // The link stays open throughout; a changed session count is enough to show that the client
    // has reconnected and the broker needs the births again.
    r.w.uSessions = 2;
    r.p.vPublishCycle();
    ASSERT_FALSE(r.w.published.empty());
    EXPECT_EQ(r.w.published[0].sTopic, "gw/edge_\"7\"/birth");
}

// A closed link puts the publisher back to its beginning: status 0, numbering from 0 and all data
// due again. With a dialect it does not know, the cycle publishes nothing but still clears the
// resend flag.
TEST(JsonCycle, ClosedConnectionResetsAndUnsupportedDialectPublishesNothing) {
    Rig r;
    r.p.vPublishCycle();
    r.w.wLinkState = 0;
    r.p.vPublishCycle();
    EXPECT_EQ(r.p._fPrevConnStat, 0);
    EXPECT_EQ(r.p._uSeqNum, 0u);
    EXPECT_EQ(r.p._fResendAllData, 1);

    Rig u(kTopics, {{1, 5}}, "JsonPublisher0", 999);
    u.p.vPublishCycle();
    EXPECT_TRUE(u.w.published.empty());
    EXPECT_EQ(u.p._fResendAllData, 0);
}

TEST(JsonCycle, ABirthLargerThanOneMessageGoesOutInFileForm) {
    std::vector<RbeRtuPair> rtus;
    // The same RTU is listed 300 times, since only the size matters. The device lines alone take
    // 10 * 27 + 90 * 28 + 200 * 29 = 8590 bytes, well above the 4044 checked below.
    for (uint16_t k = 0; k < 300; ++k) rtus.push_back({1, static_cast<uint16_t>(5)});
    Rig r(kTopics, rtus);
    r.p.vPublishCycle();
    ASSERT_FALSE(r.w.filePublishes.empty());
    ASSERT_FALSE(r.w.published.empty());
    EXPECT_EQ(r.w.published[0].sTopic, "gw/edge_\"7\"/birth");
    const std::string b = text(r.w.published[0].payload);
    EXPECT_GT(b.size(), 4044u);
    EXPECT_NE(b.find("\t\"Device_299_Name\": \"Pump5\",\n"), std::string::npos);
}

// The request starts with the RTU number 5, followed by a block of three words for the key
// (address 40001, a 1, the value 123), and is closed by two zero words. It carries the reply id
// -1.
TEST(JsonWrite, AKeyOnAWriteTopicReachesTheRtuTask) {
    Rig r;
    r.deliver("cmd/Pump5/set", "{\"d\": {\"40001\": 123}}");
    ASSERT_EQ(r.w.taskWrites.size(), 1u);
    EXPECT_EQ(r.w.taskWrites[0].lType, 1603);
    EXPECT_EQ(r.w.taskWrites[0].iReplyId, -1);
    EXPECT_EQ(words(r.w.taskWrites[0].payload), (std::vector<int32_t>{5, 40001, 1, 123, 0, 0}));
}

// The channel restarts its modules twice: the next RBE visit finds the new
// point database and scan scheduler (the RBE class set again first) and the
// next host write the new RTU task; the write that met the old queue is
// dropped and says why.
TEST(JsonRbe, AChannelRestartIsFollowedToTheNewQueues) {
    Rig r;
    r.p._fPrevConnStat = 2;
    r.p._axRtuList[0].fBirthPending = 0;
    r.p._axRtuList[0].wBirthDelay = 0;
    for (int k = 1; k <= 2; ++k) {
        r.w.vRestartChannel();
        // Point 200 appears under the five-digit key "00200". The value differs in each round, 41
        // and then 42, so a document left from the first round cannot satisfy the second.
        const std::string sValue = "\"00200\": " + std::to_string(40 + k);
        r.w.pending[200] = {5, {static_cast<uint8_t>(40 + k), 0, 0, 0}};
        auto bSeen = [&] {
            for (const Published& p : r.w.published)
                if (text(p.payload).find(sValue) != std::string::npos) return true;
            return false;
        };
        // Several visits are allowed because the first ones may still meet the removed queues and
        // have to look up the new ones. The bound of six keeps a publisher that never recovers
        // from hanging the test.
        for (int v = 0; v < 6 && !bSeen(); ++v) r.p.lSendRbe();
        EXPECT_TRUE(bSeen()) << k;
        EXPECT_FALSE(r.w.sentTo(r.w.iCurrent(DBM), CMD_CTRL_RBE).empty()) << k;
        EXPECT_FALSE(r.w.sentTo(r.w.iCurrent(SCAN), CMD_NODE_STAT).empty()) << k;
        const size_t writes = r.w.taskWrites.size();
        r.deliver("cmd/Pump5/set", "{\"d\": {\"40001\": " + std::to_string(k) + "}}");
        // The first write after a restart may be lost on the old task queue, and is then sent once
        // more. The assertion after it still demands exactly one write in total, so a dropped
        // write must not be repeated by the publisher as well.
        if (r.w.taskWrites.size() == writes) r.deliver("cmd/Pump5/set", "{\"d\": {\"40001\": " + std::to_string(k) + "}}");
        ASSERT_EQ(r.w.taskWrites.size(), writes + 1) << k;
        EXPECT_EQ(r.w.sentTo(r.w.iCurrent(TASK), CMD_WRITE_DATA).size(), 1u) << k;
    }
}

TEST(JsonWrite, AWriteForAnRtuWithoutTaskIsSkipped) {
    Rig r(kTopics, {{1, 5}}, "JsonPublisher0", JSON_OP_KESTROW, false);
    // The name has to go before iStart, which looks up the RTU's task queue; the entry then stays
    // in the list without a task.
    r.w.channelNames.erase("Rtu00005");
    ASSERT_EQ(r.p.iStart({"JsonPublisher0", "JSONPUB0"}, vJsonBody(kTopics)), 0);
    r.deliver("cmd/+/set", "{\"d\": {\"40001\": 123}}");
    // Calls the write step directly for RTU index 0, so the missing task is met here whatever the
    // topic matching did with the delivery above.
    r.p.vProcessJson("{\"d\": {\"40001\": 123}}", 0, 15, jsonpub::RTU_JSON_SUB);
    EXPECT_TRUE(r.w.taskWrites.empty());
    EXPECT_EQ(r.w.iEnded, -1000);
}

TEST(JsonCommands, RbeUpdateAndUnknownCommands) {
    Rig r;
    r.p._fResendAllData = 0;
    // Command word 2: only logged; 0x200: everything again.
    ModuleMessage m{};
    // uBuild fills the message and returns the length to serve it with, so the same buffer can be
    // used for one request after another.
    r.p.vServe(m, saltrune::RbeUpdateRequest{2}.uBuild(m));
    EXPECT_EQ(r.p._fResendAllData, 0);
    r.p.vServe(m, saltrune::RbeUpdateRequest{0x200}.uBuild(m));
    EXPECT_EQ(r.p._fResendAllData, 1);
    EXPECT_EQ(r.p._axRtuList[0].wLastStatus, 7);
    // Short and unknown messages are dropped.
    saltrune::RbeUpdateRequest{}.uBuild(m);
    // The length covers the message base but not the command word, so the request must be dropped
    // before that word is read.
    r.p.vServe(m, MSG_LEN_BASE);  // cut before its command
    m.uCmd = 0x7777;
    r.p.vServe(m, uSendLen(4));
    r.p.vServe(m, saltrune::spb::uBuildPath(m, CMD_SPB_HISTORIC, "/no/such/file"));
    EXPECT_FALSE(r.p._axRtuList[0].hist.pCsvFile);
}

// A write request that reaches the publisher itself is turned into a document on the RTU's trap
// topic. One start address and a count become consecutive keys: 40001 with two values gives 40001
// and 40002.
TEST(JsonCommands, CommandTrapPublishesOneDocument) {
    std::vector<Topic> t = kTopics;
    t.push_back({jsonpub::CMD_TRAP_PUB, "trap/${RTU}"});
    Rig r(t);
    ModuleMessage m{};
    m.uCmd = CMD_WRITE_DATA;
    m.iReplyId = -1;
    saltrune::ByteWriter w = m.writer();
    // The first word packs three fields: RTU 5 in the low half, channel 1 in the third byte and
    // data type 9 in the top byte.
    w.u32(5u | (1u << 16) | (9u << 24));  // UINT32 values
    w.i32(40001);
    w.i32(2);
    w.u32(7);
    w.u32(8);
    r.p.vServe(m, uSendLen(w.uPos()));
    ASSERT_EQ(r.w.published.size(), 1u);
    EXPECT_EQ(r.w.published[0].sTopic, "trap/Pump5");
    EXPECT_EQ(text(r.w.published[0].payload), "{\n\t\"d\": {\n\t\"40001\": 7,\n\t\"40002\": 8\n\t}\n}\n");
    // A first address at the top of the range: the next one does not wrap.
    r.w.published.clear();
    saltrune::ByteWriter top = m.writer();
    top.u32(5u | (1u << 16) | (9u << 24));
    // The second key is 2147483647 + 1. It has to be formed in more than 32 signed bits, or it
    // would come out negative.
    top.i32(INT32_MAX);
    top.i32(2);
    top.u32(7);
    top.u32(8);
    r.p.vServe(m, uSendLen(top.uPos()));
    ASSERT_EQ(r.w.published.size(), 1u);
    EXPECT_EQ(text(r.w.published[0].payload), "{\n\t\"d\": {\n\t\"2147483647\": 7,\n\t\"2147483648\": 8\n\t}\n}\n");
    // An RTU that is not in the list: nothing.
    r.w.published.clear();
    // Byte 2 is the channel, so the request now names pair {3, 5}, which is not configured. Both
    // messages hold five words, so the length from the first writer still fits.
    m.abData[2] = 3;
    r.p.vServe(m, uSendLen(w.uPos()));
    EXPECT_TRUE(r.w.published.empty());
}

// The pacing value affects both the start delay and the rate. Between 9999 and 10000 the first
// query moves from turn 41 to turn 121, while the interval hardly changes, from 40 turns to 41.
// The counts include the turn in which the query is sent.
TEST(JsonLoop, StartDelayAndPacingDecideWhenTheCycleRuns) {
    struct Case {
        uint32_t uPacing;
        int iTurnsToFirst;  // turns until the first connection query
        int iEvery;         // turns between queries once connected
    } cases[] = {{1000, 41, 5}, {9999, 41, 40}, {10000, 121, 41}};
    for (const Case& c : cases) {
        Rig r(kTopics, {{1, 5}}, "JsonPublisher0", JSON_OP_KESTROW, false);
        ASSERT_EQ(r.p.iStart({"JsonPublisher0", "JSONPUB0"}, vJsonBody(kTopics, {{1, 5}}, JSON_OP_KESTROW, c.uPacing)), 0);
        auto queries = [&] { return r.w.sentTo(CLIENT, CMD_MQ_CONN_INFO).size(); };
        int turns = 0;
        while (queries() == 0 && turns < 500) r.p.bTurn(), ++turns;
        EXPECT_EQ(turns, c.iTurnsToFirst) << c.uPacing;
        // Connected now: the next query after the pacing.
        int more = 0;
        while (queries() == 1 && more < 500) r.p.bTurn(), ++more;
        EXPECT_EQ(more, c.iEvery) << c.uPacing;
    }
}

// A limit of 10 lasts for 42 turns without a broker change, and two turns later exactly one
// request for the next broker has gone out.
TEST(JsonLoop, HostStateTimeoutWalksTheBrokerTable) {
    Rig r;
    r.p._fPrevConnStat = 2;
    r.p._lWait4StateLimit = 10;
    for (int k = 0; k < 4 * 10 + 2; ++k) r.p.bTurn();
    EXPECT_TRUE(r.w.sentTo(CLIENT, CMD_MQ_NEXT_HOST).empty());
    // The status is set back to 2 before each turn because the wait is meant to run on an
    // established connection; losing that status in between would change what the turn does.
    r.p._fPrevConnStat = 2;
    r.p.bTurn();
    r.p._fPrevConnStat = 2;
    r.p.bTurn();
    EXPECT_EQ(r.w.sentTo(CLIENT, CMD_MQ_NEXT_HOST).size(), 1u);
    // "ONLINE" ends the wait.
    r.p._fGotState = 1;
    // The elapsed count is far over the limit, but with the state received it is reset to 0
    // instead of causing another broker change.
    r.p._lWait4StateElapse = 500;
    r.p.bTurn();
    EXPECT_EQ(r.p._lWait4StateElapse, 0);
}

// A unit's stop ends the client a little ahead of the publisher: its queue
// gone is that stop, which the control thread ends with 0; only a client
// gone for good ends the publisher itself, as a failure the root restarts.
TEST(JsonLoop, ClientQueueGoneWaitsForTheStopAndFailsOnlyWithoutIt) {
    for (const bool bStop : {true, false}) {
        SCOPED_TRACE(bStop ? "the stop follows" : "no stop");
        Rig r;
        // Runs until the first connection query, so that the client is in use before its queue
        // disappears.
        for (int k = 0; k < 500 && r.w.sentTo(CLIENT, CMD_MQ_CONN_INFO).empty(); ++k) r.p.bTurn();
        // EIDRM is the error a System V queue gives once it has been removed, which tells a
        // stopped client from one that is merely busy.
        r.w.iClientErrno = EIDRM;
        r.w.bClientSendsFail = true;
        const size_t uSent = r.w.sent.size();
        for (int k = 0; k < 500 && !r.p.clientGone.bGone; ++k) r.p.bTurn();
        ASSERT_TRUE(r.p.clientGone.bGone);
        for (int k = 0; k < 40; ++k) r.p.bTurn();  // 4 s without the client
        // The publisher has noticed the loss but has not ended: iEnded still holds -1000, its
        // value while the module runs. The next 20 turns take it past the grace period, which
        // therefore lies between 40 and 60 turns, or 4 to 6 s.
        EXPECT_EQ(r.w.iEnded, -1000);
        if (bStop) r.p.vStop();
        for (int k = 0; k < 20; ++k) r.p.bTurn();
        EXPECT_EQ(r.w.iEnded, bStop ? -1000 : 1);
        // Nothing more is asked of a client that is gone.
        EXPECT_EQ(r.w.sent.size(), uSent);
    }
}

// With no RTU configured, a turn sleeps instead of reading, so even a reset command stays in the
// queue. The slept time shows that the loop does not spin.
TEST(JsonLoop, WithoutRtusTheQueueIsLeftUnread) {
    Rig r(kTopics, {});
    r.w.vSubData("gw/edge_\"7\"/cmd", bytes("{\"SystemCommand\": 1}"));
    const size_t before = r.w.inbox.size();
    r.p.bTurn();
    EXPECT_EQ(r.w.inbox.size(), before);
    EXPECT_GE(r.w.ulSleptMs, 5000u);
}

// Covers the three results of a visit: the two pending points in one document, 0 when there is
// nothing to send, and 1 for the single document that reports a dead RTU.
TEST(JsonRbe, PendingPointsThenADeadRtuOnce) {
    Rig r;
    r.p._fPrevConnStat = 2;
    r.p._axRtuList[0].fBirthPending = 0;
    r.p._axRtuList[0].wBirthDelay = 0;
    r.w.pending[200] = {5, {0x39, 0x30, 0, 0}};  // UINT16 12345
    r.w.pending[201] = {5, {7, 0, 0, 0}};
    EXPECT_EQ(r.p.lSendRbe(), 2);
    ASSERT_EQ(r.w.published.size(), 1u);
    const std::string d = text(r.w.published[0].payload);
    EXPECT_EQ(r.w.published[0].sTopic, "gw/edge_\"7\"/Pump5/rbe");
    EXPECT_NE(d.find("\"00200\": 12345"), std::string::npos) << d;
    EXPECT_NE(d.find("\"00201\": 7"), std::string::npos) << d;
    // The document is also kept in the RTU's own file, and the two must be identical.
    EXPECT_EQ(text(r.w.files[r.p._axRtuList[0].sFileName]), d);
    // Nothing pending and no birth due: nothing.
    EXPECT_EQ(r.p.lSendRbe(), 0);
    EXPECT_EQ(r.w.published.size(), 1u);
    // Dead: one document, then silence until it lives again.
    r.w.lState = 3;
    EXPECT_EQ(r.p.lSendRbe(), 1);
    EXPECT_EQ(r.p.lSendRbe(), 0);
    ASSERT_EQ(r.w.published.size(), 2u);
    EXPECT_NE(text(r.w.published[1].payload).find("\"devIsAlive\": false"), std::string::npos);
    // The birth is due again, so an RTU that comes back is announced before its points are
    // published.
    EXPECT_EQ(r.p._axRtuList[0].fBirthPending, 1);
}

// The read's maximum word names the segment a UTF-STRING point is copied
// into: only one of the publisher's own may stand there, never the count.
TEST(JsonRbe, AUtfStringPointIsReadThroughASegmentOfItsOwn) {
    // 4242 is the id of a segment that was obtained, and -1 means that none could be had.
    for (const int32_t iSeg : {4242, -1}) {
        SCOPED_TRACE(iSeg);
        Rig r;
        r.p._fPrevConnStat = 2;
        r.p._axRtuList[0].fBirthPending = 0;
        r.p._axRtuList[0].wBirthDelay = 0;
        r.w.iUtfSegmentId = iSeg;
        r.w.pending[300] = {saltrune::dbm::PT_UTF_STRING, {}};
        r.w.pending[301] = {5, {7, 0, 0, 0}};
        r.p.lSendRbe();
        const auto reads = r.w.sentTo(DBM, CMD_READ_RBE_TYPED);
        int atUtf = 0;
        for (const Sent& s : reads) {
            const std::vector<int32_t> w = words(s.payload);
            ASSERT_EQ(w.size(), 4u);
            // Word 2 is the point that the read starts at and word 3 the maximum. A read of
            // ordinary points has 250 there, but a read at the UTF-STRING point has the segment
            // id.
            if (w[2] == 300) {
                ++atUtf;
                EXPECT_EQ(w[3], 4242);
            } else {
                EXPECT_EQ(w[3], 250);
            }
        }
        // Every segment obtained must be released again, because shared memory outlives the code
        // that asked for it. After a failed request there is nothing to release.
        EXPECT_EQ(r.w.iUtfReleases, iSeg < 0 ? 0 : r.w.iUtfSegments);
        if (iSeg < 0) {
            // Without a segment the read does not go out.
            EXPECT_EQ(reads.size(), 0u);
            EXPECT_GE(r.w.iUtfSegments, 1);
        } else {
            EXPECT_GE(atUtf, 1);
            EXPECT_EQ(r.w.iUtfSegments, atUtf);
            // The ordinary point behind the string has been fetched too, so the string does not
            // block the points after it.
            EXPECT_EQ(r.w.pending.count(301), 0u);
        }
    }
}

TEST(JsonHistory, ARunningReplayIsNotRestarted) {
    Rig r;
    // An open temporary file stands for a replay in progress. If the request started a new replay,
    // the pointer would no longer be this one.
    std::FILE* f = std::tmpfile();
    r.p._axRtuList[0].hist.pCsvFile = f;
    ModuleMessage m{};
    r.p.vServe(m, saltrune::spb::uBuildHistorical(m, {1, 5, 2, 0}));
    EXPECT_EQ(r.p._axRtuList[0].hist.pCsvFile, f);
    // A named file that is no regular file is refused.
    r.p._axRtuList[0].hist.pCsvFile = nullptr;
    // The publisher's pointer is cleared first, so the test remains the one owner that closes the
    // file.
    std::fclose(f);
    m = ModuleMessage{};
    r.p.vServe(m, saltrune::spb::uBuildPath(m, CMD_SPB_HISTORIC, "/dev/zero/SNF01_00005"));
    EXPECT_EQ(r.p._axRtuList[0].hist.pCsvFile, nullptr);
}

// Three runs share the day file and the stored replay time on disk, while each has a new
// publisher. Each Rig calls vScratchRoot again, so that call must leave those files in place.
TEST(JsonHistory, ReplayRestartReplaySendsEveryStoredValueOnce) {
    std::vector<Topic> t = kTopics;
    t.push_back({jsonpub::HISTORICAL_PUB, "hist/${RTU}"});
    vScratchRoot();
    // Removes the progress left by an earlier test run; otherwise the replay would begin in the
    // middle or find nothing to send.
    std::filesystem::remove(jsondocs::sRtuCsvTimePath(1, 5));
    std::vector<int> got;
    // One run of the module: a request, then its passes until the replay
    // ends (at most iDocs documents).
    auto vRun = [&](int iDocs, bool bWriteFile) {
        Rig r(t);
        jsondocs::HistoryState& h = r.p._axRtuList[0].hist;
        const int64_t now = r.w.now.tv_sec;
        if (bWriteFile) {
            // Three records a second: the 100th and 101st share theirs.
            std::string csv = "EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n";
            // Integer division gives the shared seconds: the 100th record has i = 99 and the 101st
            // i = 100, and both fall on second 33. If a document ends between them, a resume by
            // time alone would either repeat a value or lose one.
            for (int i = 0; i < 124; ++i)
                csv += std::to_string(now - 3600 + i / 3) + ",00001,0,1,8," + std::to_string(i) + "\n";
            const std::string day = jsondocs::sSnfCsvPath(1, 5, h.sChanName, h.sRtuName, now - 3600);
            std::filesystem::create_directories(std::filesystem::path(day).parent_path());
            // The temporary stream is closed at the end of the statement, so the records are on
            // disk before the request opens the file.
            std::ofstream(day) << csv;
        }
        ModuleMessage m{};
        r.p.vServe(m, saltrune::spb::uBuildHistorical(m, {1, 5, 1, 0}));
        const std::string sWork = jsondocs::sHistoryWorkPath("hist/Pump5", r.p._iMyInstance, r.p._sLongGateway,
                                                             h.sChanName, h.sRtuName);
        for (int k = 0; k < iDocs && h.pCsvFile; ++k) {
            const size_t before = r.w.published.size();
            r.p.publish_arch_message(0);
            // A document that went out leaves no work file behind.
            if (r.w.published.size() > before) EXPECT_EQ(r.w.files.count(sWork), 0u) << sWork;
        }
        // A replay that was stopped part-way still has its file open. Closing it here imitates the
        // end of the module, and what the next run knows is then limited to what was stored.
        if (h.pCsvFile) {
            std::fclose(h.pCsvFile);
            h.pCsvFile = nullptr;
        }
        for (const auto& p : r.w.published) {
            if (p.sTopic != "hist/Pump5") continue;
            const std::string doc = text(p.payload);
            for (size_t at = doc.find("\"00001\": "); at != std::string::npos; at = doc.find("\"00001\": ", at + 1))
                got.push_back(std::atoi(doc.c_str() + at + 9));
        }
    };
    vRun(1, true);  // one document, then the module restarts
    vRun(5, false);
    vRun(5, false);  // nothing left
    std::vector<int> want(124);
    for (int i = 0; i < 124; ++i) want[i] = i;
    // Comparing the whole sequence catches a lost value, a repeated one and a change of order
    // across the restart.
    EXPECT_EQ(got, want);
}

// Drives the control service through the publisher's hooks. A terminate request without its magic
// word is answered with -99 and leaves the module running; the proper one ends it with 0 and marks
// it as stopping.
TEST(JsonControl, StopGuardStatusAndStrayReplies) {
    Rig r;
    saltrune::ControlService svc(jsonpub::xControlHooks(r.p));
    ModuleMessage m{};
    saltrune::control::uTerminateRequest(m, 0, 99);
    m.vSetWord0(1);  // no magic
    ASSERT_EQ(svc.uServe(&m, 16, OWN), 16u);
    EXPECT_EQ(m.iWord0(), -99);
    EXPECT_EQ(r.w.iEnded, -1000);
    m = ModuleMessage{};
    svc.uServe(&m, saltrune::control::uModStatShortRequest(m, 0, 0), OWN);
    EXPECT_EQ(m.iWord0(), 0);
    const size_t before = r.w.inbox.size();
    m.uCmd = CMD_GET_CFG_NAME | MSG_REPLY;
    // A reply that reaches the control side belongs to the main loop, so the hook puts it back
    // into the queue, where the inbox grows by one.
    svc.hooks().strayReply(&m, 20);
    EXPECT_EQ(r.w.inbox.size(), before + 1);
    m = ModuleMessage{};
    svc.uServe(&m, saltrune::control::uTerminateRequest(m, 0, 99), OWN);
    EXPECT_EQ(r.w.iEnded, 0);
    EXPECT_TRUE(r.p.bStopping());
}

// The document is 3100 bytes long, but each key grows to a block of three words, so the 400 blocks
// need 4800 bytes and go out as two requests. Each request must be complete by itself, with the
// RTU number in front and two zero words at the end.
TEST(JsonWrite, FourHundredDatabaseKeysBecomeTwoRequests) {
    std::vector<Topic> t = kTopics;
    t.push_back({jsonpub::RTDB_JSON_SUB, "db/${RTU}/set"});
    Rig r(t);
    std::string doc = "{\"d\": {";
    // Short keys: the whole document fits one delivery.
    for (int k = 0; k < 400; ++k) doc += (k ? ",\"" : "\"") + std::to_string(1 + k) + "\":" + std::to_string(k % 10);
    doc += "}}";
    r.deliver("db/Pump5/set", doc);
    const auto reqs = r.w.sentTo(DBM, CMD_WRITE_DATA);
    ASSERT_EQ(reqs.size(), 2u);
    int blocks = 0;
    for (const Sent& q : reqs) {
        EXPECT_EQ(q.iReplyId, -1);
        const auto v = words(q.payload);
        EXPECT_EQ(v[0], 5);
        EXPECT_EQ(v[v.size() - 2], 0);
        EXPECT_EQ(v[v.size() - 1], 0);
        // One leading and two closing words are taken off before dividing by the block size; the
        // sum shows that no key is lost or doubled where the requests are split.
        blocks += static_cast<int>((v.size() - 3) / 3);
    }
    EXPECT_EQ(blocks, 400);
}

// The size alone marks a cut delivery: MQ_SUBDATA_CUT is one byte more than the client hands over
// for a whole one. A write from a cut document would set some of the keys and silently miss the
// rest, so it is dropped entirely, on both write routes.
TEST(JsonWrite, ADeliveryTheClientCutWritesNothingAndSaysWhy) {
    std::vector<Topic> t = kTopics;
    t.push_back({jsonpub::RTDB_JSON_SUB, "db/${RTU}/set"});
    struct Case {
        const char* name;
        std::string sTopic;
        size_t uSendSize;  // as the client hands it over
        bool bCut;
    };
    const Case cases[] = {
        {"whole, largest on the task route", "cmd/Pump5/set", 4050, false},
        {"cut on the task route", "cmd/Pump5/set", saltrune::MQ_SUBDATA_CUT, true},
        {"whole, largest on the database route", "db/Pump5/set", 4050, false},
        {"cut on the database route", "db/Pump5/set", saltrune::MQ_SUBDATA_CUT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        saltrune::xDiagEachTable().vClear();  // each case expects its first line
        Rig r(t);
        vOpenCapturedDiag("JSONTEST");
        vVxDiagSet(DIAG_DUMP);
        _lDiagLevel = DIAG_DUMP;
        // Keys up to the payload's end: a cut one still reads as a document
        // whose head holds complete keys, with its closing braces.
        const size_t uPayload = c.uSendSize - saltrune::MQ_SUBDATA_BASE - c.sTopic.size();
        std::string doc = "{\"d\": {";
        // The margin of 16 bytes has room for one more key and the two closing braces, so the
        // resize below only adds blanks and never cuts the document.
        for (int k = 0; doc.size() + 16 < uPayload; ++k) doc += (k ? ",\"" : "\"") + std::to_string(1 + k) + "\":1";
        doc += "}}";
        doc.resize(uPayload, ' ');
        std::vector<uint8_t> p(c.sTopic.begin(), c.sTopic.end());
        p.push_back(0);
        p.insert(p.end(), doc.begin(), doc.end());
        r.w.vDeliver(2000, CMD_MQ_SUBDATA, CLIENT, p, c.uSendSize);
        ModuleMessage m{};
        const ssize_t n = r.w.lRecv(m, MSG_TEXT_MAX, 2000, true, 0);
        ASSERT_EQ(n, static_cast<ssize_t>(c.uSendSize));
        const auto lines = captureDiag("JSONTEST", [&] { r.p.vServe(m, static_cast<size_t>(n)); });
        _lDiagLevel = 0;
        const bool bWritten = !r.w.taskWrites.empty() || !r.w.sentTo(DBM, CMD_WRITE_DATA).empty();
        EXPECT_EQ(bWritten, !c.bCut);
        const std::string want = "JSON write on " + c.sTopic + " dropped: too large, at least " +
                                 std::to_string(uPayload) + " bytes where the MQTT client delivers up to " +
                                 std::to_string(uPayload - (c.bCut ? 1 : 0)) + " on this topic";
        const bool bSaid = std::any_of(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.find(want) != std::string::npos; });
        EXPECT_EQ(bSaid, c.bCut);
        // The size has to be checked before the document is parsed, so that a cut one is reported
        // as too large and not as a syntax error.
        for (const std::string& l : lines) EXPECT_EQ(l.find("Closing brace"), std::string::npos) << l;
        // The delivery is acknowledged either way.
        EXPECT_FALSE(r.w.sentTo(CLIENT, CMD_MQ_SUBDATA | MSG_REPLY).empty());
    }
}

}  // namespace
