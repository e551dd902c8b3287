// The RBE publisher's main loop, reply wait, per-RTU step, host commands and
// control answers, driven through a scripted world (publisher_world.hpp).
#include <gtest/gtest.h>

#include <cstring>

#include "control.hpp"
#include "diag_capture.hpp"
#include "publisher_world.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/files/mqtt_rbe_config.hpp"
#include "saltrune/clients/rbe_update.hpp"

namespace {

using namespace rbetest;
using rbepub::RbePublisher;
namespace mqrbe = saltrune::mqrbe;

// Reads four bytes from index at, most significant first, so {0, 0, 0, 3} gives 3. There is no
// bounds check: the caller must know that the payload holds at least at + 4 bytes.
uint32_t be32(const std::vector<uint8_t>& p, size_t at = 0) {
    return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
}
// Copies the value in the host's own byte order, so on a little-endian host 255 becomes {255, 0,
// 0, 0}. The expected payloads built with it therefore hold only on such a host.
std::vector<uint8_t> le32(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
// A string literal passed here loses its terminating NUL, because the string_view stops before it.
// Where the receiver needs the NUL, the caller has to add it to a std::string first.
std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One publisher on its scripted world, already started and subscribed, with a single RTU, number 5
// on channel 1. The order of the members matters: p is constructed with w, so w has to be declared
// first, and it is then also destroyed last.
struct Rig {
    World w;
    RbePublisher p;
    explicit Rig(uint32_t uFlags, rbe::Build b = rbe::Build::Main, uint32_t uForm = 2, uint32_t uPacing = 20,
                 const char* sLog = "MQPUBLX0", const char* sState = nullptr)
        : p(rbepub::xBuildInfo(b), w, OWN) {
        // The start is checked with EXPECT and not ASSERT, since a fatal gtest assertion returns
        // from its function and cannot be used in a constructor. A test whose start failed
        // therefore still runs on.
        const std::vector<uint8_t> body = vConfigBody(uForm, uFlags, uPacing, {{1, 5}}, sState);
        EXPECT_EQ(p.iStart({"MqttPublisher", sLog}, body), 0);
        p.iSubscribeAll();
    }
    void passes(int n) {
        for (int k = 0; k < n; ++k) p.bPass();
    }
    // Queues one changed 16-bit point for the publisher to fetch, low byte first: 0x1234 is stored
    // as {0x34, 0x12, 0, 0}. A change still waiting at the same address is overwritten, so two
    // calls for one address without a pass between them leave a single change.
    void pendingU16(int32_t addr, uint16_t v) { w.pending[addr] = {5, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0, 0}}; }
};

// The topics for group HCP1, gateway 7, channel 1 and RTU 5, matching the RTU that Rig configures.
// The gateway's BIRTH is the RTU's BIRTH topic without the channel and RTU levels, so the two must
// be compared as whole strings and not by prefix.
const char* kGateway = "RBE/HCP1/BIRTH/7";
const char* kBirth = "RBE/HCP1/BIRTH/7/1/5";
const char* kDeath = "RBE/HCP1/DEATH/7/1/5";
const char* kData = "RBE/HCP1/7/1/5";

// The channels' names, asked at the start of the older topic forms: only
// the channel's own answer names it; a refusal or silence leaves it
// unnamed and the start goes on.
TEST(PublisherStart, ChannelNamesAreTheChannelsOwnAnswers) {
    vOpenCapturedDiagAll("MQPUBLX0");
    // An answer carries the command of its request with MSG_REPLY set, and a refusal has MSG_ERROR
    // set as well. The cases build both from this one value.
    const uint32_t uNameReply = CMD_GET_CFG_NAME | MSG_REPLY;
    struct Case {
        const char* sWhat;
        bool bSilent;
        uint32_t uEarlyCmd;  // an answer already waiting (0: none)
        int32_t iEarlyFrom;
        const char* sName;
        const char* sLine;  // logged (nullptr: nothing asked)
    } cases[] = {
        {"answered", false, 0, 0, "North", "Channel01 Name = North"},
        {"another queue's late answer first", false, uNameReply, 999, "North", "Channel01 Name = North"},
        {"refused", false, uNameReply | MSG_ERROR, CHAN, "", nullptr},
        {"silent", true, 0, 0, "", "Channel01 did not tell its name"},
    };
    for (const Case& c : cases) {
        World w;
        w.bChannelSilent = c.bSilent;
        // Delivered before the publisher exists, so the start meets this message ahead of the
        // world's own answer. It carries the name "Other", which no case expects: from queue 999
        // it must be passed over, and from CHAN with the error bit it must count as the refusal.
        if (c.uEarlyCmd) w.vDeliver(MT_CONTROL, c.uEarlyCmd, c.iEarlyFrom, bytes(std::string("Other") + '\0'));
        RbePublisher p(rbepub::xBuildInfo(rbe::Build::Main), w, OWN);
        // Begins at a value that is not success, so the check for 0 below can only pass if the
        // lambda really ran the start.
        int iStart = -1;
        const std::vector<std::string> lines = captureDiag("MQPUBLX0", [&] {
            iStart = p.iStart({"MqttPublisher", "MQPUBLX0"}, vConfigBody(1, 0, 20, {{1, 5}}, nullptr));
        });
        EXPECT_EQ(iStart, 0) << c.sWhat;
        EXPECT_EQ(p.asChanName[1], c.sName) << c.sWhat;
        // One query per case, even when a foreign answer came first or none came at all: the start
        // neither asks again nor repeats the question after silence.
        ASSERT_EQ(w.sentTo(CHAN, CMD_GET_CFG_NAME).size(), 1u) << c.sWhat;
        if (c.sLine)
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.sLine), lines.end()) << c.sWhat;
        // The world shows -1000 as long as nothing has ended the module, so this says that a
        // missing name did not end it.
        EXPECT_EQ(w.iEnded, -1000) << c.sWhat;
    }
}

// The class comes from the build and the flags together: SECONDARY_CLASS raises Main from 0 to 1
// and gives 3 in Two, while CLASS_GIVEN takes the number from the flag bits instead. The client's
// name in the X and Two builds also follows the digit that ends the log name, so MQPUBL23 leads to
// MQttc3, and MQPUB, which has no digit, to -1.
TEST(PublisherStart, ClassClientAndSubscriptionsFollowTheBuild) {
    struct Case {
        rbe::Build b;
        uint32_t uFlags;
        const char* sLog;
        uint32_t uClass;
        const char* sClient;
    } cases[] = {
        {rbe::Build::Main, 0, "MQPUB_PR", 0, "MqttLegacyClient"},
        {rbe::Build::Main, mqrbe::SECONDARY_CLASS, "MQPUB_PR", 1, "MqttLegacyClient"},
        {rbe::Build::X, 0, "MQPUBLX1", 2, "MqttLegacyClientX1"},
        {rbe::Build::Two, mqrbe::SECONDARY_CLASS, "MQPUBL23", 3, "MQttc3"},
        {rbe::Build::Two, mqrbe::CLASS_GIVEN | (1u << mqrbe::CLASS_SHIFT) | 1, "MQPUBL20", 1, "MQttc0"},
        {rbe::Build::X, 0, "MQPUB", 2, "MqttLegacyClientX-1"},
    };
    for (const Case& c : cases) {
        Rig r(c.uFlags, c.b, 2, 20, c.sLog);
        EXPECT_EQ(r.p._iField, c.uClass) << c.sLog;
        EXPECT_EQ(r.p.sClientName(), c.sClient);
    }
    // Each topic family has its own rule field in the flags. With rule 2 for sys there is no sys
    // filter at all, with rule 1 for cmd the group is put in front of the gateway, and file keeps
    // its plain form.
    Rig r((2u << mqrbe::SYS_RULE_SHIFT) | (1u << mqrbe::CMD_RULE_SHIFT));
    std::vector<std::string> filters;
    // The payload is read as a C string, so this relies on the filter being sent with its
    // terminating NUL.
    for (const Sent& s : r.w.sentTo(CLIENT, CMD_MQ_SUBSCRIBE)) filters.emplace_back(reinterpret_cast<const char*>(s.payload.data()));
    EXPECT_EQ(filters, (std::vector<std::string>{"cmd/HCP1/7/#", "file/7/#"}));
    ASSERT_EQ(r.w.sentTo(CLIENT, CMD_MQ_UNSUB_ALL).size(), 1u);
    EXPECT_TRUE(r.w.sentTo(CLIENT, CMD_MQ_UNSUB_ALL)[0].payload.empty());
}

// Without a state host in the configuration the name is made from the group, giving STATE/HCP1.
// The second half cuts two bytes from the end of the body, which must make the start return -1 and
// end the module as failed.
TEST(PublisherStart, StateHostDefaultsAndMalformedFilesEndTheModule) {
    Rig r(mqrbe::FOLLOW_STATE);
    EXPECT_EQ(r.p._sStateHostName, "STATE/HCP1");
    World w;
    RbePublisher p(rbepub::xBuildInfo(rbe::Build::Main), w, OWN);
    std::vector<uint8_t> body = vConfigBody(2, 0);
    body.resize(body.size() - 2);  // the RTU table cut
    EXPECT_EQ(p.iStart({"MqttPublisher", "MQPUB_PR"}, body), -1);
    EXPECT_EQ(w.iEnded, RbePublisher::END_FAILED);
}

// A start-up that cannot go on ends with a failure status, so the root
// starts the module again; only the own queue removed from outside is a stop.
TEST(PublisherStart, StartUpFailuresEndWithAFailureStatusAndAQueueRemovedFromOutsideStops) {
    struct Case {
        const char* sName;
        size_t uCut;          // bytes cut off the configuration body's end
        size_t uKeep;         // at most so many bytes kept, 0 for all
        bool bClientMissing;
        int iRecvErrno;       // the channel-name query's receive
        int iStatus;
    } cases[] = {
        {"body without its RTU table", 2, 0, false, 0, RbePublisher::END_FAILED},
        {"body cut inside the head", 0, 10, false, 0, RbePublisher::END_FAILED},
        {"client not in the root's table", 0, 0, true, 0, RbePublisher::END_FAILED},
        {"own queue not readable", 0, 0, false, EACCES, RbePublisher::END_FAILED},
        {"own queue removed from outside", 0, 0, false, EIDRM, 0},
    };
    for (const Case& c : cases) {
        World w;
        w.bClientMissing = c.bClientMissing;
        // Only matters because the start waits for a channel's answer: the errno is what that
        // receive reports. EIDRM means that the queue was removed and is taken as a stop, while
        // EACCES leaves the queue in place and is a failure.
        w.iRecvErrno = c.iRecvErrno;
        RbePublisher p(rbepub::xBuildInfo(rbe::Build::Main), w, OWN);
        // Form 0 asks the channels for their names at start-up.
        std::vector<uint8_t> body = vConfigBody(0, 0);
        body.resize(body.size() - c.uCut);
        // 0 leaves the body alone. A plain resize to uKeep would empty it in the other cases, and
        // they would then fail for the wrong reason.
        if (c.uKeep) body.resize(c.uKeep);
        EXPECT_EQ(p.iStart({"MqttPublisher", "MQPUB_PR"}, body), -1) << c.sName;
        // iStart returns -1 for the stop as well as for the failures, so the status handed to the
        // world is the only thing that tells them apart.
        EXPECT_EQ(w.iEnded, c.iStatus) << c.sName;
    }
}

// Follows one sequence counter across the three kinds of message: the gateway's BIRTH takes 1, the
// RTU's BIRTH 2 and the first data 3. The counter is the first four bytes of each payload, high
// byte first.
TEST(PublisherLoop, GatewayBirthRtuBirthThenDataWithSequenceFromOne) {
    Rig r(mqrbe::NO_HEALTH_ECHO);
    r.passes(3);
    ASSERT_GE(r.w.published.size(), 2u);
    EXPECT_EQ(r.w.published[0].sTopic, kGateway);
    EXPECT_EQ(be32(r.w.published[0].payload), 1u);
    ASSERT_EQ(r.w.published[0].payload.size(), 24u);
    EXPECT_EQ(r.w.published[0].payload[4], 10);
    EXPECT_EQ(r.w.published[1].sTopic, kBirth);
    // Sequence 2, followed by four bytes for the RTU's state, which is 0 here. The same place in a
    // DEATH holds the state that caused it.
    EXPECT_EQ(r.w.published[1].payload, (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 0}));
    // The BIRTH sequence re-marked the RTU's class.
    ASSERT_FALSE(r.w.sentTo(DBM, CMD_CTRL_RBE).empty());
    // Three 32-bit values, low byte first: 5, 0 and 1, the first being the RTU. Messages to the
    // point database keep this order, unlike the published payloads, which put the high byte
    // first.
    EXPECT_EQ(r.w.sentTo(DBM, CMD_CTRL_RBE)[0].payload, (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

    r.pendingU16(200, 0x1234);
    r.passes(2);
    ASSERT_EQ(r.w.published.size(), 3u);
    const Published& d = r.w.published.back();
    EXPECT_EQ(d.sTopic, kData);
    // The value was queued as 0x34, 0x12 and leaves as 0x12, 0x34, so the publisher turns the
    // bytes round on the way out.
    EXPECT_EQ(d.payload, (std::vector<uint8_t>{0, 0, 0, 3, 0x00, 0x0C, 0x82, 0x81, 0x12, 0x34}));
}

// The channel restarts its modules (new queues) twice: each time the
// publisher finds its old queues gone, asks for the names again, sets the
// RTU's RBE class again in the new point database and publishes the next
// change; the failed visits are logged once, not once per visit.
TEST(PublisherLoop, AChannelRestartIsFollowedToTheNewQueues) {
    Rig r(mqrbe::NO_HEALTH_ECHO);
    r.passes(3);
    r.pendingU16(200, 1);
    r.passes(2);
    ASSERT_EQ(r.w.topics().back(), kData);
    for (int k = 1; k <= 2; ++k) {
        r.w.vRestartChannel();
        const size_t before = r.w.published.size();
        // The rounds use 11 and 12, which differ from each other and from the 1 sent earlier. The
        // last byte published therefore shows that the new change went out and not a repeat of an
        // old one.
        r.pendingU16(200, static_cast<uint16_t>(10 + k));
        r.passes(6);
        ASSERT_GT(r.w.published.size(), before) << k;
        EXPECT_EQ(r.w.published.back().sTopic, kData) << k;
        const std::vector<uint8_t>& pl = r.w.published.back().payload;
        ASSERT_GE(pl.size(), 2u);
        EXPECT_EQ(pl[pl.size() - 1], 10 + k) << k;
        // iCurrent gives the queue as it is after the restart. Messages sent to the queues from
        // before it would not be found under this id, so a publisher that held on to them fails
        // here.
        EXPECT_FALSE(r.w.sentTo(r.w.iCurrent(DBM), CMD_CTRL_RBE).empty()) << k;
        EXPECT_FALSE(r.w.sentTo(r.w.iCurrent(SCAN), CMD_NODE_STAT).empty()) << k;
    }
    // 30/40 are the RTU's queue ids before any restart, as the debug table prints them. They must
    // have been replaced and not merely have failed.
    EXPECT_EQ(r.p.sDebugTable().find("30/40"), std::string::npos);
}

// While the channel's modules are not back, every visit of its RTU fails:
// each line of the failure is logged once, the rest only counted.
TEST(PublisherLoop, AChannelThatStaysAwayIsLoggedOnce) {
    vOpenCapturedDiagAll("MQPUBLX0");
    Rig r(mqrbe::NO_HEALTH_ECHO);
    r.passes(3);
    r.w.vRestartChannel();
    // With the names gone as well as the queues, a look-up finds nothing, so the channel stays
    // away until the names are put back below.
    r.w.channelNames.clear();
    const std::vector<std::string> lines = captureStderrLines([&] { r.passes(40); });
    auto count = [&](const char* s) {
        return std::count_if(lines.begin(), lines.end(), [s](const std::string& l) { return l.find(s) != std::string::npos; });
    };
    EXPECT_EQ(count("GetRtuStat returned error Chan=1 Rtu=5"), 1);
    EXPECT_EQ(count("Could not find SCAN"), 1);
    EXPECT_GE(r.p.rtus[0].scan.uLookUps(), 20u);  // the visits went on failing
    // The channel returns under the queue ids it got at the restart. The publisher has to recover
    // without being started again, even though the earlier failures are already marked as logged.
    r.w.channelNames = {{"DBM", r.w.iCurrent(DBM)}, {"SCAN", r.w.iCurrent(SCAN)}, {"Rtu00005", r.w.iCurrent(TASK)}};
    r.pendingU16(200, 77);
    r.passes(6);
    EXPECT_EQ(r.w.published.back().sTopic, kData);
}

// Conditions that last over many passes (a full client queue, a module that
// keeps sending what nobody asked for, a master that is gone): each line is
// logged once, the rest only counted.
TEST(PublisherLoop, ALastingConditionIsLoggedOnce) {
    vOpenCapturedDiagAll("MQPUBLX0");
    struct Case {
        const char* sWhat;
        uint32_t uForm;
        void (*vSet)(World&);
        void (*vEachPass)(World&);
        const char* sLine;
    } cases[] = {
        {"client queue full", 2, [](World& w) { w.iClientErrno = EAGAIN, w.bClientSendsFail = true; }, nullptr,
         "ERROR(11): Sending Message to"},
        {"stray replies", 2, nullptr, [](World& w) { w.vDeliver(1, CMD_MQ_QUE_STAT | MSG_REPLY, 99, {0, 0, 0, 0}); },
         "Main(1b) Discarding Cmd=" },
        {"error replies", 2, nullptr, [](World& w) { w.vDeliver(1, CMD_MQ_QUE_STAT | MSG_REPLY | MSG_ERROR, 99, {}); },
         "Main(1b) Error(0x"},
        {"unknown requests", 2, nullptr, [](World& w) { w.vDeliver(1, 0x777, 99, {}); }, "Default Cmd=0x777"},
        {"RTU master gone", 1, [](World& w) { w.channelNames.erase("Rtu00005"); }, nullptr,
         "ERROR could not talk to Channel 1 Rtu00005"},
        {"receives failing", 2, [](World& w) { w.iRecvErrno = EIO; }, nullptr, "MsgQue Input/output error"},
    };
    for (const Case& c : cases) {
        // The table of lines already logged is reached through a free function and does not belong
        // to the Rig, so it would carry over from one case to the next. It is emptied before the
        // Rig is built, to give each case its own first line.
        saltrune::xDiagEachTable().vClear();
        Rig r(mqrbe::NO_HEALTH_ECHO, rbe::Build::Main, c.uForm);
        // Applied after the start, which therefore runs in a healthy world: the condition only
        // meets the main loop.
        if (c.vSet) c.vSet(r.w);
        const std::vector<std::string> lines = captureStderrLines([&] {
            for (int k = 0; k < 40; ++k) {
                // The message has to be waiting before the pass runs, so that each of the 40
                // passes meets the condition once more.
                if (c.vEachPass) c.vEachPass(r.w);
                r.passes(1);
            }
        });
        // Exactly one is the point: none would mean that the condition was not reached, and more
        // than one that the repeats are not being counted silently.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(c.sLine) != std::string::npos; }),
                  1)
            << c.sWhat;
    }
}

// A state other than 0 publishes one DEATH however many passes it lasts. When the state returns to
// 0, the change that is waiting goes out before the new BIRTH.
TEST(PublisherLoop, DeathOnceThenDataBeforeTheBirth) {
    Rig r(mqrbe::NO_HEALTH_ECHO);
    r.passes(3);
    r.w.lState = 3;
    r.passes(4);
    r.pendingU16(201, 9);
    r.w.lState = 0;
    r.passes(4);
    std::vector<std::string> t = r.w.topics();
    EXPECT_EQ(std::count(t.begin(), t.end(), kDeath), 1);
    const auto death = std::find(t.begin(), t.end(), kDeath) - t.begin();
    // The four bytes after the sequence number hold the state that brought the RTU down, 3 as set
    // above.
    EXPECT_EQ(be32(r.w.published[static_cast<size_t>(death)].payload, 4), 3u);
    const auto data = std::find(t.begin(), t.end(), kData) - t.begin();
    // The search begins at the DEATH, since the start-up has already published a BIRTH on this
    // topic. Taking off t.begin() and not the DEATH's position keeps all three numbers as indexes
    // into the same list, so they can be compared.
    const auto birth = std::find(t.begin() + death, t.end(), kBirth) - t.begin();
    EXPECT_LT(death, data);
    EXPECT_LT(data, birth);
}

// Two ways to a new gateway BIRTH, told apart by the sequence number. A changed connect count
// starts again at 1, while a full update asked for by the host goes on from the last number sent.
TEST(PublisherLoop, NewConnectCountRestartsTheSequenceAndAFullUpdateContinuesIt) {
    Rig r(mqrbe::NO_HEALTH_ECHO);
    r.passes(3);
    r.w.uSessions = 2;
    const size_t at = r.w.published.size();
    r.passes(1);
    ASSERT_GT(r.w.published.size(), at);
    EXPECT_EQ(r.w.published[at].sTopic, kGateway);
    EXPECT_EQ(be32(r.w.published[at].payload), 1u);
    r.passes(2);
    const uint32_t before = be32(r.w.published.back().payload);
    r.w.vSubData("sys/7/1/5", {0, 2});
    r.passes(3);
    // Searched from the back, because the start and the reconnect have each left an earlier
    // gateway BIRTH in the list.
    auto it = std::find_if(r.w.published.rbegin(), r.w.published.rend(),
                           [](const Published& p) { return p.sTopic == kGateway; });
    ASSERT_NE(it, r.w.published.rend());
    EXPECT_EQ(be32(it->payload), before + 1);
}

// Three separate brakes: the link state, the depth of the client's queue and the client's own
// backlog. The first two hold everything back, while a backlog of 9 still lets the gateway's BIRTH
// out and holds only what follows it.
TEST(PublisherLoop, NothingGoesOutWhileTheClientIsDownOrBacklogged) {
    Rig r(mqrbe::NO_HEALTH_ECHO);
    r.w.wLinkState = 1;
    r.passes(5);
    EXPECT_TRUE(r.w.published.empty());
    r.w.wLinkState = 2;
    r.w.iClientDepth = 11;
    r.passes(3);
    EXPECT_TRUE(r.w.published.empty());
    // Five queries for the five passes with the link down, and none for the three with a depth of
    // 11. The depth is looked at first, so a client with a full queue is not sent further
    // questions.
    EXPECT_TRUE(r.w.sentTo(CLIENT, CMD_MQ_CONN_INFO).size() == 5u);
    r.w.iClientDepth = 0;
    r.w.wBacklog = 9;
    r.passes(3);
    // One BIRTH for three passes: the gateway's message is not repeated while the RTU's is held
    // back.
    EXPECT_EQ(r.w.topics(), std::vector<std::string>{kGateway});
    r.w.wBacklog = 0;
    r.passes(1);
    EXPECT_EQ(r.w.published.back().sTopic, kBirth);
}

// A unit's stop ends the client a little ahead of the publisher: its queue
// gone is that stop, which the control thread ends with 0; only a client
// gone for good ends the publisher itself, as a failure the root restarts.
TEST(PublisherLoop, ClientQueueGoneWaitsForTheStopAndFailsOnlyWithoutIt) {
    struct Case {
        const char* sName;
        int iErrno;
        bool bSendsOnly;
        bool bStop;
        int iEnded;
    };
    const Case cases[] = {
        {"depth query, then the stop", EINVAL, false, true, -1000},
        {"depth query, no stop", EIDRM, false, false, -1},
        {"send, then the stop", EIDRM, true, true, -1000},
        {"send, no stop", EINVAL, true, false, -1},
        {"depth query fails otherwise", EACCES, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        Rig r(mqrbe::NO_HEALTH_ECHO);
        r.passes(3);
        r.w.iClientErrno = c.iErrno;
        r.w.bClientSendsFail = c.bSendsOnly;
        const size_t uSent = r.w.sent.size();
        const uint64_t ulSlept = r.w.ulSleptMs;
        r.passes(1);
        // EACCES does not say that the queue is gone, so there is no stop to wait for and the
        // module ends within the same pass.
        if (c.iErrno == EACCES) {
            EXPECT_EQ(r.w.iEnded, c.iEnded);
            continue;
        }
        EXPECT_EQ(r.w.iEnded, -1000);
        r.passes(40);  // 4 s without the client
        EXPECT_EQ(r.w.iEnded, -1000);
        // The stop comes after 4 s, inside the time the publisher grants. Without it, the 20
        // further passes go beyond that time and the publisher ends itself with -1.
        if (c.bStop) r.p.vStop();
        r.passes(20);
        EXPECT_EQ(r.w.iEnded, c.iEnded);
        // Nothing more is asked of a client that is gone, and no send is retried.
        EXPECT_EQ(r.w.sent.size(), uSent);
        // 61 passes at about 100 ms come to roughly 6.1 s. The limit of 7 s leaves little room, so
        // waits for retried sends would exceed it.
        EXPECT_LT(r.w.ulSleptMs - ulSlept, 7000u);
    }
}

// Going over the echo limit makes the publisher ask the client for its next host, unless
// NO_HEALTH_ECHO is set. The host's command 7 starts the same walk in both cases, so the flag only
// silences the automatic one.
TEST(PublisherLoop, EchoLimitWalksTheHostTableUnlessEchoIsOff) {
    for (const bool bOff : {false, true}) {
        Rig r(bOff ? mqrbe::NO_HEALTH_ECHO : 0);
        r.w.ulEchoLimit = 100;
        r.passes(8);
        EXPECT_EQ(r.w.sentTo(CLIENT, CMD_MQ_NEXT_HOST).empty(), bOff);
        r.w.vSubData("sys/7/1/5", {0, 7});
        r.passes(2);
        const auto next = r.w.sentTo(CLIENT, CMD_MQ_NEXT_HOST);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next.back().payload, le32(255));
    }
}

TEST(PublisherReplyWait, StrayRepliesAreDroppedAndHostMessagesQueuedUpToTheLimit) {
    Rig r(mqrbe::NO_HEALTH_ECHO);
    // A reply of another queue is no answer to a wait.
    r.w.vDeliver(1886, CMD_MQ_CONN_INFO | MSG_REPLY, DBM, std::vector<uint8_t>(40, 0));
    for (size_t k = 0; k < rbepub::HOST_QUEUE_MAX + 5; ++k) r.w.vSubData("sys/7/x" + std::to_string(k), {0, 0});
    ModuleMessage& m = *r.p._pMqMsg;
    // The buffer is the publisher's own and is used again for each receive, so the command left
    // from the last message is cleared before a new wait.
    m.uCmd = 0;
    while (r.p.lGeneralMsgRcv(CLIENT, 2000, "t", m, true) > 0) {
    }
    EXPECT_EQ(r.p.hostQueue.size(), rbepub::HOST_QUEUE_MAX);
    // Five more than the queue holds were delivered, and the oldest make room: x0 to x4 are gone
    // and x5 is now the first. A host's newest messages are therefore the ones kept.
    EXPECT_EQ(r.p.hostQueue.front().sTopic, "sys/7/x5");
    // A delivery without a NUL in what arrived has no topic.
    r.w.vDeliver(2000, CMD_MQ_SUBDATA, CLIENT, bytes("sys/7/no-nul"), 8 + 12);
    r.p.hostQueue.clear();
    r.p.lGeneralMsgRcv(CLIENT, 2000, "t", m, true);
    EXPECT_TRUE(r.p.hostQueue.empty());
}

// Forced updates take two steps: a wait for some other reply picks the request up, and the next
// pass publishes it. Command 0 forces a DEATH and 1 a BIRTH. Between the two the RTU's changes are
// held back.
TEST(PublisherReplyWait, ForcedDeathAndBirthAndTheGatewayPath) {
    vOpenCapturedDiagAll("MQPUBLX0");
    Rig r(mqrbe::NO_HEALTH_ECHO);
    r.passes(3);
    auto update = [&](int32_t cmd, int32_t ch, int32_t rtu) {
        ModuleMessage m{};
        m.lType = 2002;
        const size_t len = saltrune::RbeUpdateRequest{cmd, ch, rtu, 0x12345}.uBuild(m);
        r.w.vDeliver(2002, m.uCmd, -1, std::vector<uint8_t>(m.abData, m.abData + 16), len);
    };
    // Requests of other modules come in while a wait finds no reply yet.
    auto pump = [&] {
        ModuleMessage& m = *r.p._pMqMsg;
        m.uCmd = 0;
        while (r.p.lGeneralMsgRcv(CLIENT, rbepub::MT_ANY_UP_TO_3000, "t", m, true) > 0) {
        }
    };
    update(0, 1, 5);
    update(1, 1, 5);  // held while the DEATH is pending
    // Held back, each request is logged once, when taken.
    const std::vector<std::string> lines = captureStderrLines([&] {
        for (int k = 0; k < 4; ++k) pump();
    });
    auto logged = [&](const char* s) {
        return std::count_if(lines.begin(), lines.end(), [s](const std::string& l) { return l.find(s) != std::string::npos; });
    };
    EXPECT_EQ(logged("RbeUpdate Cmd=0 Chan=1 RTU=5"), 1);
    EXPECT_EQ(logged("RbeUpdate Cmd=1 Chan=1 RTU=5"), 0);
    // A held request has already left the message queue and waits in the publisher's own list.
    // Left in the queue, it would be received again by the next wait and keep the loop in pump
    // from ending.
    EXPECT_TRUE(r.w.inbox.empty());
    EXPECT_EQ(r.p.heldUpdates.size(), 1u);
    r.passes(1);
    EXPECT_EQ(r.w.published.back().sTopic, kDeath);
    // Holds 3 after a forced DEATH, so it must not be compared with true. Only the BIRTH brings it
    // back to 0.
    EXPECT_EQ(r.p.rtus[0].bPreventRbe, 3);
    // The held BIRTH at the next pass, after the DEATH.
    r.passes(1);
    EXPECT_EQ(r.w.published.back().sTopic, kBirth);
    EXPECT_EQ(r.p.rtus[0].bPreventRbe, 0);
    // A DEATH keeps the RTU's data back until a BIRTH.
    update(0, 1, 5);
    pump();
    r.passes(1);
    EXPECT_EQ(r.w.published.back().sTopic, kDeath);
    r.pendingU16(200, 4);
    r.passes(2);
    EXPECT_NE(r.w.published.back().sTopic, kData);  // prevented
    update(1, 1, 5);
    pump();
    r.passes(1);
    EXPECT_EQ(r.w.published.back().sTopic, kBirth);
    EXPECT_EQ(r.p.rtus[0].bPreventRbe, 0);
    update(0, 9, 9);  // no such RTU
    pump();
    r.passes(2);
    EXPECT_NE(r.w.published.back().sTopic, kDeath);

    saltrune::RbeUpdatePath path;
    path.abAddress = {192, 168, 1, 2};
    path.vSetPath("Cell");
    ModuleMessage m{};
    const size_t len = path.uBuild(m);
    r.w.vDeliver(2105, m.uCmd, -1, std::vector<uint8_t>(m.abData, m.abData + 24), len);
    // Comes after the valid path and must not replace any part of it; the echo below still has to
    // show the first address and name.
    r.w.vDeliver(2105, m.uCmd, -1, std::vector<uint8_t>(m.abData, m.abData + 8), 20);  // too short: dropped
    pump();
    r.w.vSubData("sys/7/1/5", {0, 6});
    r.passes(3);
    auto echo = std::find_if(r.w.published.begin(), r.w.published.end(),
                             [](const Published& p) { return p.sTopic == "RBE/HCP1/ECHO/7"; });
    ASSERT_NE(echo, r.w.published.end());
    // Behind the four sequence bytes the echo carries the address as four raw bytes and then the
    // path's text, exactly as the other module gave them.
    EXPECT_EQ(std::vector<uint8_t>(echo->payload.begin() + 4, echo->payload.begin() + 12),
              (std::vector<uint8_t>{192, 168, 1, 2, 'C', 'e', 'l', 'l'}));
}

// Requests that come while one is pending go out in their order, one a
// pass, so the last state published is the last asked for; past the room
// for them, one is dropped with a line.
TEST(PublisherReplyWait, HeldUpdatesKeepTheirOrder) {
    vOpenCapturedDiagAll("MQPUBLX0");
    Rig r(mqrbe::NO_HEALTH_ECHO);
    r.passes(3);
    auto update = [&](int32_t cmd) {
        ModuleMessage m{};
        m.lType = 2002;
        const size_t len = saltrune::RbeUpdateRequest{cmd, 1, 5, 0}.uBuild(m);
        r.w.vDeliver(2002, m.uCmd, -1, std::vector<uint8_t>(m.abData, m.abData + 16), len);
    };
    auto pump = [&] {
        ModuleMessage& m = *r.p._pMqMsg;
        m.uCmd = 0;
        while (r.p.lGeneralMsgRcv(CLIENT, rbepub::MT_ANY_UP_TO_3000, "t", m, true) > 0) {
        }
    };
    // Taken after the start-up passes, so that the BIRTHs they published are not counted among the
    // forced ones.
    const size_t uBefore = r.w.published.size();
    for (int32_t cmd : {0, 1, 0, 1, 0, 1}) update(cmd);
    pump();
    // Six requests at one a pass need six passes; two more show that nothing further follows.
    r.passes(8);
    // The states in the order published (a forced BIRTH's own echo after the
    // first data counted with it).
    std::vector<std::string> states;
    for (size_t k = uBefore; k < r.w.published.size(); ++k) {
        const std::string& t = r.w.published[k].sTopic;
        if ((t == kDeath || t == kBirth) && (states.empty() || states.back() != t)) states.push_back(t);
    }
    EXPECT_EQ(states, (std::vector<std::string>{kDeath, kBirth, kDeath, kBirth, kDeath, kBirth}));
    EXPECT_EQ(r.p.rtus[0].bPreventRbe, 0);

    update(0);
    for (int k = 0; k < 40; ++k) update(1);
    const std::vector<std::string> lines = captureStderrLines([&] { pump(); });
    // Of the 41 requests the DEATH becomes the pending one, 31 BIRTHs are held, and the remaining
    // 40 - 31 = 9 are dropped, each with its own line.
    EXPECT_EQ(r.p.heldUpdates.size(), 31u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("RTU=5 dropped") != std::string::npos; }),
              9);
}

// How far the host's time is applied depends on the distance: a small lag is ignored, a middling
// one is halved and a large one taken whole, while a host that is ahead is followed even by 1 s.
// Halving 50 s gives -25.
TEST(PublisherHost, ClockCommandCases) {
    struct Case {
        const char* sWhat;
        int32_t lOffset;  // host time - now
        size_t uPayload;
        uint32_t uFlags;
        bool bSet;
        int64_t lExpect;  // new time - now
    } cases[] = {
        {"3 s behind: untouched", -3, 6, 0, false, 0},
        {"50 s behind: halfway", -50, 6, 0, true, -25},
        {"200 s behind: the host's", -200, 6, 0, true, -200},
        {"1 s ahead: the host's", 1, 6, 0, true, 1},
        {"no time in the payload", -200, 2, 0, false, 0},
        {"three bytes are no time", -200, 3, 0, false, 0},
        {"own time", -200, 6, mqrbe::OWN_TIME, false, 0},
    };
    for (const Case& c : cases) {
        Rig r(mqrbe::NO_HEALTH_ECHO | c.uFlags);
        r.passes(3);
        const int64_t now = r.w.now.tv_sec;
        std::vector<uint8_t> p = {0, 6};
        const auto t = le32(static_cast<int32_t>(now + c.lOffset));
        p.insert(p.end(), t.begin(), t.end());
        // The full payload is two command bytes and four bytes of time, 6 in all. Cutting it to 2
        // or 3 leaves the command in place but no complete time.
        p.resize(c.uPayload);
        r.p.vHandleSysCmd("sys/7/1/5", p);
        ASSERT_EQ(r.w.clockSets.size(), c.bSet ? 1u : 0u) << c.sWhat;
        if (c.bSet) EXPECT_NEAR(r.w.clockSets[0].tv_sec - now, c.lExpect, 1) << c.sWhat;
        // The echo answers the command whether or not the clock was set, so a host cannot take it
        // as proof that its time was accepted.
        EXPECT_EQ(r.w.published.back().sTopic, "RBE/HCP1/ECHO/7") << c.sWhat;
    }
}

TEST(PublisherHost, HardwareClockByArgumentVectorAtTheSecondAndFourteenthSetting) {
    Rig r(mqrbe::NO_HEALTH_ECHO | mqrbe::SET_RTC);
    std::vector<int> at;
    for (int k = 1; k <= 14; ++k) {
        // Always 300 s ahead of the clock as it stands at that moment, so each of the 14 commands
        // leads to a real setting and k counts settings, not just messages.
        const auto t = le32(static_cast<int32_t>(r.w.now.tv_sec + 300));
        std::vector<uint8_t> p = {0, 6};
        p.insert(p.end(), t.begin(), t.end());
        const size_t before = r.w.programs.size();
        r.p.vHandleSysCmd("sys/7/1/5", p);
        if (r.w.programs.size() > before) at.push_back(k);
    }
    EXPECT_EQ(at, (std::vector<int>{2, 14}));
    // The program and its option are separate elements, so no shell has to split a command line.
    EXPECT_EQ(r.w.programs[0], (std::vector<std::string>{"hwclock", "--systohc"}));
}

// One host command may hold several blocks, and each block becomes its own write to the RTU's
// task. The file and sys topics that follow go through the same handler but end in files and scan
// requests.
TEST(PublisherHost, WritesFilesAndScanCommands) {
    Rig r(mqrbe::NO_HEALTH_ECHO);
    // Two UINT16 values at 200, then a REAL-64 the main build writes too.
    std::vector<uint8_t> w = {0x00, 0x0C, 0x82, 0x82, 0x00, 0x05, 0xBE, 0xEF, 0x00, 0x25, 0x87, 0x81,
                              0x40, 0x04, 0, 0, 0, 0, 0, 0};
    r.p.vHandleSysCmd("cmd/7/1/5", w);
    ASSERT_EQ(r.w.taskWrites.size(), 2u);
    EXPECT_EQ(r.w.taskWrites[0].lType, 1877);
    EXPECT_EQ(r.w.taskWrites[0].iReplyId, -1);
    // RTU 5, address 200 and count 2, then the values 5 and 0xBEEF, each in four bytes. They
    // arrive as 00 05 BE EF, high byte first, and are passed on low byte first.
    EXPECT_EQ(r.w.taskWrites[0].payload,
              (std::vector<uint8_t>{5, 0, 0, 0, 200, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0xEF, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // With ten messages already waiting for the task, the same command adds no write at all: both
    // blocks are given up and the count stays at 2.
    r.w.iTaskDepth = 10;
    r.p.vHandleSysCmd("cmd/7/1/5", w);
    EXPECT_EQ(r.w.taskWrites.size(), 2u);

    r.p.vHandleSysCmd("file/7/1/5/a b.txt", bytes("data"));
    ASSERT_EQ(r.w.files.size(), 2u);  // the index file and this one
    auto f = std::find_if(r.w.files.begin(), r.w.files.end(),
                          [](const auto& e) { return e.first.find("q_file") != std::string::npos; });
    ASSERT_NE(f, r.w.files.end());
    // The topic becomes part of a single file name: each "/" turns into "~" and the blank into
    // "_", with channel and RTU added at the end as 1_5.
    EXPECT_NE(f->first.find("_file~7~1~5~a_b.txt~~1_5"), std::string::npos) << f->first;
    EXPECT_EQ(r.w.modes[f->first], 0640u);
    for (const char* bad : {"file/7/1/5/../../x", "file/7/1/5/~root~x"}) r.p.vHandleSysCmd(bad, bytes("no"));
    // ".." stays text inside the file's one name; a "~" topic writes nothing.
    for (const auto& e : r.w.files) {
        EXPECT_EQ(e.first.find("/.."), std::string::npos) << e.first;
        EXPECT_EQ(e.first.find("root"), std::string::npos) << e.first;
    }

    // Command 4 stops the scan and 5 starts it again; each must reach SCAN as exactly one message.
    r.p.vHandleSysCmd("sys/7/1/5", std::vector<uint8_t>{0, 4});
    r.p.vHandleSysCmd("sys/7/1/5", std::vector<uint8_t>{0, 5});
    ASSERT_EQ(r.w.sentTo(SCAN, CMD_STOP_ALL).size(), 1u);
    ASSERT_EQ(r.w.sentTo(SCAN, CMD_SCAN_ALL).size(), 1u);
    EXPECT_EQ(r.w.sentTo(SCAN, CMD_SCAN_ALL)[0].iReplyId, -1);
    r.p.vHandleSysCmd("sys/7/1/5", std::vector<uint8_t>{0, 1});
    EXPECT_EQ(r.w.files["/home/saltrune/reset"], bytes("reset"));
}

// The same REAL-64 block as in the mixed command above. The X build still passes it on as one
// write, while the Two build writes nothing for it.
TEST(PublisherHost, VariantsStopAtTypesTheyDoNotWrite) {
    const std::vector<uint8_t> real64 = {0x00, 0x25, 0x87, 0x81, 0x40, 0x04, 0, 0, 0, 0, 0, 0};
    for (const auto& [b, n] : {std::pair{rbe::Build::X, 1u}, std::pair{rbe::Build::Two, 0u}}) {
        Rig r(mqrbe::NO_HEALTH_ECHO, b);
        r.p.vHandleSysCmd("cmd/7/1/5", real64);
        EXPECT_EQ(r.w.taskWrites.size(), n);
    }
}

TEST(PublisherHost, RelaxWindowRefusesASecondFullUpdate) {
    Rig r(mqrbe::NO_HEALTH_ECHO | mqrbe::OPC_RELAX, rbe::Build::X);
    r.passes(3);
    r.p.vHandleSysCmd("sys/7/1/5", std::vector<uint8_t>{0, 2});
    // A full update is asked for by forgetting the connect count: the next pass sees the client's
    // count of 1 as a new connection and begins with the BIRTHs again.
    EXPECT_EQ(r.p._uLastConnects, 0);
    EXPECT_NE(r.p._lOpcEndDelay, 0u);
    r.passes(1);
    const uint16_t after = r.p._uLastConnects;
    EXPECT_EQ(after, 1);
    r.w.now.tv_sec += 10;
    r.p.vHandleSysCmd("sys/7/1/5", std::vector<uint8_t>{0, 2});
    // Had the second request been accepted, the count would be 0 again, as after the first. It is
    // unchanged because 10 s later the window opened by the first request is still running.
    EXPECT_EQ(r.p._uLastConnects, after);  // refused
}

// The last four bytes of a read request have two meanings: for the UTF point they are the id of a
// shared segment, 4242, and for other points a count, 241. The segment must be released after the
// read, or each such point would leave one behind.
TEST(PublisherStep, UtfPointReadThroughAPrivateSegmentReleasedAfter) {
    Rig r(mqrbe::NO_HEALTH_ECHO);
    r.passes(3);
    r.w.pending[300] = {13, {0, 0, 0, 0}};
    r.passes(1);
    const auto reads = r.w.sentTo(DBM, CMD_READ_RBE_TYPED);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(std::vector<uint8_t>(reads.back().payload.begin() + 12, reads.back().payload.end()), le32(4242));
    EXPECT_EQ(r.w.iUtfSegments, 1);
    EXPECT_EQ(r.w.iUtfReleases, 1);
    // Other reads ask for the build's count, never a segment.
    r.pendingU16(200, 1);
    r.passes(1);
    const auto later = r.w.sentTo(DBM, CMD_READ_RBE_TYPED);
    EXPECT_EQ(std::vector<uint8_t>(later.back().payload.begin() + 12, later.back().payload.end()), le32(241));
}

TEST(PublisherTags, GwtoolGetsTheTargetAsOneArgument) {
    Rig r(mqrbe::NO_HEALTH_ECHO | mqrbe::TAG_NAMES, rbe::Build::Main, 0);
    // Set after the start, so the name the channel gave cannot overwrite it. A shell would run
    // this text as a command; in an argument vector it stays plain characters, both in the call
    // and in the name of the copied file.
    r.p.asChanName[1] = "$(touch x)";
    r.w.files["/usr/saltrune/config/Channel01/Tags00005.1.pub"] = bytes("tags");
    r.passes(2);
    ASSERT_EQ(r.w.programs.size(), 1u);
    EXPECT_EQ(r.w.programs[0], (std::vector<std::string>{"gwtool", "0", "0", "PF", "MqttLegacyClient", "00",
                                                         "/tmp/saltrune/1200~~tags~HCP1~GW7~$(touch x)~Pump5"}));
    EXPECT_EQ(r.w.files["/tmp/saltrune/1200~~tags~HCP1~GW7~$(touch x)~Pump5"], bytes("tags"));
}

TEST(PublisherControl, StopGuardLinkStateAndStrayReplies) {
    for (const auto& [b, word] : {std::pair{rbe::Build::Main, 0x80000000u}, std::pair{rbe::Build::Two, 0x80004000u}}) {
        Rig r(mqrbe::NO_HEALTH_ECHO, b);
        // One pass lets the publisher ask the client for its connection, so there is a link state
        // to report below.
        r.passes(1);
        saltrune::ControlService svc(rbepub::xControlHooks(r.p));
        ModuleMessage m{};
        saltrune::control::uTerminateRequest(m, 0, 99);
        m.vSetWord0(1);  // no magic
        ASSERT_EQ(svc.uServe(&m, 16, OWN), 16u);
        EXPECT_EQ(m.uCmd, word);
        // The number given with the request comes back negated, and the answer is a refusal:
        // without the magic word the publisher is not stopped. The error word itself differs
        // between the builds.
        EXPECT_EQ(m.iWord0(), -99);
        m = ModuleMessage{};
        // The request is built into m while the arguments are evaluated. That works in either
        // order, because the first argument is only the address of m.
        svc.uServe(&m, saltrune::control::uModStatShortRequest(m, 0, 0), OWN);
        EXPECT_EQ(m.iWord0(), 2);
        m = ModuleMessage{};
        m.uCmd = CMD_SET_DIAG;
        m.vSetWord0(9);
        svc.uServe(&m, 16, OWN);
        EXPECT_EQ(r.w.files.count("/home/saltrune/MQRBE_DBG.txt"), b == rbe::Build::Main ? 1u : 0u);
        const size_t before = r.w.inbox.size();
        m.uCmd = CMD_GET_CFG_NAME | MSG_REPLY;
        svc.hooks().strayReply(&m, 20);
        // A reply that reaches the control service belongs to the main loop, so it is put back
        // into the message queue and not dropped.
        EXPECT_EQ(r.w.inbox.size(), before + 1);
    }
}

// The whole text is compared, so any change of a column's width or order shows up here. The 30/40
// in the last column is the same text that the restart test expects to disappear.
TEST(PublisherControl, DebugTableLines) {
    Rig r(mqrbe::NO_HEALTH_ECHO, rbe::Build::Main, 0);
    r.passes(2);
    EXPECT_EQ(r.p.sDebugTable(),
              "MqttPublisher has 1 RTUs\n\n"
              "Name  [chan/rtu] DelayBirth:Cnt PreventRBE LastStat:Addr MSQIDs\n"
              "Pump5          [ 1,005] NO  0 NO  0 0 30/40/-1\n");
}

}  // namespace
