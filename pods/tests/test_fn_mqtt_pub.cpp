// MQTT publishing functions: the payload a typed block packs into, the
// targets by slot 0, the results and when the file form deletes its file,
// the fake system-command delivery, and the remembered queues of the query
// functions and of "MQ Certif" against a scripted client and publisher.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <utility>

#include "fn_mqtt_pub.hpp"
#include "fn_row_rig.hpp"
#include "saltrune/clients/rbe_update.hpp"
#include "saltrune_test/fake_mqtt_client.hpp"
#include "saltrune_test/hex.hpp"

using namespace pod_test;
using namespace saltrune::pod;
using namespace saltrune::pod::mq_pub;
using saltrune_test::hex;
using saltrune_test::spacedHex;
namespace dt = saltrune::dbm;

namespace {

struct Pt {
    uint32_t uType;
    std::string sValue;  // hex, as a typed read carries it
};

// A typed read answer of the points from address 100 on.
ModuleMessage mAnswer(const std::vector<Pt>& pts, ssize_t* pLen) {
    ModuleMessage m{};
    m.uCmd = CMD_READ_TYPED | MSG_REPLY;
    saltrune::ByteWriter w = m.writer();
    w.i32(kRtu);
    w.i32(100);
    w.i32(static_cast<int32_t>(pts.size()));
    for (size_t k = 0; k < pts.size(); ++k) {
        w.u32(dt::PointDescriptor::uMake(pts[k].uType, 100 + static_cast<uint32_t>(k), dt::DESC_QUALITY));
        const Bytes v = hex(pts[k].sValue);
        w.bBytes(v.data(), v.size());
    }
    w.u32(0);
    *pLen = static_cast<ssize_t>(::uSendLen(w.uPos()));
    return m;
}

const std::string B1 = "01000000", B0 = "00000000";

TEST(MqttPublishPacking, EveryTypeAddsItsBytes) {
    struct Case {
        const char* name;
        std::vector<Pt> pts;
        bool bMsb;
        const char* out;
    };
    const std::string l64 = "0807060504030201";  // 0x0102030405060708
    const Case cases[] = {
        {"ten booleans and a UINT16, high byte first",
         {{1, B1}, {1, B0}, {1, B1}, {1, B0}, {1, B1}, {1, B0}, {1, B1}, {1, B0}, {1, B1}, {1, B1}, {5, "34120000"}},
         true, "55 03 12 34"},
        {"the same low byte first",
         {{1, B1}, {1, B0}, {1, B1}, {1, B0}, {1, B1}, {1, B0}, {1, B1}, {1, B0}, {1, B1}, {1, B1}, {5, "34120000"}},
         false, "55 03 34 12"},
        {"a run of booleans closes at a type change", {{1, B1}, {9, "78563412"}, {1, B0}, {1, B1}}, true,
         "01 12 34 56 78 02"},
        {"eight booleans fill one byte, the ninth opens the next",
         {{1, B1}, {1, B1}, {1, B1}, {1, B1}, {1, B1}, {1, B1}, {1, B1}, {1, B1}, {1, B1}}, false, "FF 01"},
        {"NULL is one zero byte", {{0, "AA000000"}}, true, "00"},
        {"8-bit types the low byte", {{2, "FF010000"}, {3, "80000000"}}, true, "FF 80"},
        {"SINT16 low byte first", {{4, "FEFF0000"}}, false, "FE FF"},
        {"32-bit types high byte first", {{8, "FEFFFFFF"}, {10, "0000803F"}}, true, "FF FF FF FE 3F 80 00 00"},
        {"32-bit low byte first", {{9, "01020304"}}, false, "01 02 03 04"},
        {"8-byte values always low byte first", {{15, l64}, {16, l64}, {17, l64}}, true,
         "08 07 06 05 04 03 02 01 08 07 06 05 04 03 02 01 08 07 06 05 04 03 02 01"},
        {"texts up to the NUL and one NUL",
         {{11, "6162" + std::string(60, '0')}, {12, "41" + std::string(510, '0')}}, true, "61 62 00 41 00"},
        {"24-bit types add nothing", {{6, "01020300"}, {7, "01020300"}}, true, ""},
    };
    for (const Case& c : cases) {
        ssize_t n = 0;
        const ModuleMessage a = mAnswer(c.pts, &n);
        uint8_t out[600];
        const size_t k = uPackValues(a, n, static_cast<int32_t>(c.pts.size()), c.bMsb, out, sizeof out);
        EXPECT_EQ(spacedHex(out, k), c.out) << c.name;
    }
}

TEST(MqttPublishPacking, CountAndRoomBoundThePayload) {
    ssize_t n = 0;
    const ModuleMessage a = mAnswer({{9, "01020304"}, {9, "05060708"}, {9, "090A0B0C"}}, &n);
    uint8_t out[16];
    EXPECT_EQ(spacedHex(out, uPackValues(a, n, 2, false, out, sizeof out)), "01 02 03 04 05 06 07 08");
    // A value that does not fit ends the payload before it.
    EXPECT_EQ(spacedHex(out, uPackValues(a, n, 3, false, out, 10)), "01 02 03 04 05 06 07 08");
    // An answer cut inside an item packs what came before it.
    EXPECT_EQ(spacedHex(out, uPackValues(a, n - 10, 3, false, out, sizeof out)), "01 02 03 04 05 06 07 08");
    EXPECT_EQ(uPackValues(a, -2, 3, false, out, sizeof out), 0u);
}

// A block read in runs (values, a text, values) packs as one answer would.
TEST(MqttPublishPacking, ABlockReadInRunsPacksInOrder) {
    auto point = [](uint32_t uType, const std::string& sHex) {
        ArcPoint p;
        p.uType = uType;
        const Bytes v = hex(sHex);
        std::memcpy(p.abValue, v.data(), v.size());
        return p;
    };
    const std::string s32(64, '4');  // 32 x 'D', no NUL within the point
    const ArcRun run = {point(1, B1), point(1, B1), point(5, "34120000"), point(11, s32), point(12, "6100"),
                        point(9, "04030201")};
    uint8_t out[64];
    EXPECT_EQ(spacedHex(out, uPackValues(run, true, out, sizeof out)),
              "03 12 34 " + spacedHex(Bytes(32, 'D')) + " 00 61 00 01 02 03 04");
    // Room for the values before the text only.
    EXPECT_EQ(spacedHex(out, uPackValues(run, true, out, 10)), "03 12 34");
}

TEST(MqttPublishTargets, SlotZeroSelectsTheModule) {
    struct Case {
        uint8_t code;
        int32_t slot0;
        const char* name;
    };
    const Case cases[] = {
        {18, 7, "MqttLegacyClient"},   {18, 1, "MqttLegacyClient"},    {18, 2, "MqttLegacyClientX0"},
        {18, 3, "MqttLegacyClientX1"}, {18, 4, "MQttc0"},              {18, 11, "MqttLegacyClient"},
        {18, -2, "MqttLegacyClient"},  {42, 11, "SparkplugPublisher0"}, {45, 11, "SparkplugPublisher0"},
        {43, 11, "MqttLegacyClient"},  {44, 4, "MQttc0"},              {46, 11, "MqttLegacyClient"},
        {102, 1, "MqttPublisher"},     {102, 2, "MqttPublisherX0"},    {102, 4, "MQttRbePr0"},
        {102, 11, "MqttPublisher"},    {145, 11, "SparkplugPublisher0"}, {145, 3, "MqttPublisherX1"},
        {145, 9, "MqttPublisher"},
    };
    for (const Case& c : cases) EXPECT_STREQ(sTargetName(c.code, c.slot0), c.name) << int(c.code) << " " << c.slot0;
    EXPECT_EQ(sTargetName(19, 1), nullptr);
}

TEST(MqttPublishResult, AnswerGivesResultAndFileFate) {
    struct Case {
        const char* name;
        uint32_t uCmd;
        std::string payload;
        ssize_t len;
        bool bFile;
        int32_t lOrder;
        int32_t lResult;
        bool bDelete;
    };
    const uint32_t OK = CMD_MQ_PUBLISH | MSG_REPLY, ERR = CMD_MQ_PUBLISH | MSG_REPLY | MSG_ERROR;
    const Case cases[] = {
        {"connected, handle 5", OK, "05000200", 16, false, 1, 131077, false},
        {"not connected, handle 5", OK, "05000000", 16, false, 1, 5, false},
        {"data form refusal", ERR, "07000000", 16, false, 7, 7, false},
        {"file taken, deleted", OK, "09000100", 16, true, 7, 65545, true},
        {"file taken, kept without 7", OK, "09000100", 16, true, 0, 65545, false},
        {"file refused, kept", ERR, "07000000", 16, true, 7, -7, false},
        {"no answer, kept", OK, "", saltrune::ASK_NO_ANSWER, true, 7, -97, false},
        {"not sent, kept", OK, "", saltrune::ASK_SEND_FAILED, true, 7, -98, false},
    };
    for (const Case& c : cases) {
        ModuleMessage m{};
        m.uCmd = c.uCmd;
        const Bytes p = hex(c.payload);
        std::memcpy(m.abData, p.data(), p.size());
        EXPECT_EQ(lPublishResult(m, c.len, c.bFile), c.lResult) << c.name;
        EXPECT_EQ(bDeleteAfter(m, c.len, c.bFile, c.lOrder), c.bDelete) << c.name;
    }
}

TEST(MqttRbeSysCmd, FakeDeliveryOfTheHostName) {
    ModuleMessage m{};
    const size_t n = uBuildSysCmd(m, "gate one\nrest", 3);
    EXPECT_EQ(m.lType, 2000);
    EXPECT_EQ(m.uCmd, CMD_MQ_SUBDATA);
    EXPECT_EQ(m.iReplyId, -1);
    EXPECT_EQ(n, 12u + 15u);  // "sys/gate_one" + 15
    EXPECT_EQ(spacedHex(m.abData, n - 12), spacedHex(std::string("sys/gate_one\0\0\3", 15)));
    // What a subscriber reads of it: the topic and the command's two bytes.
    std::string_view sTopic;
    std::span<const uint8_t> payload;
    ASSERT_TRUE(saltrune::bReadMqttSubData(m, n, sTopic, payload));
    EXPECT_EQ(sTopic, "sys/gate_one");
    EXPECT_EQ(spacedHex(payload), "00 03");
}

TEST(MqttPubHost, ConnectionTexts) {
    saltrune::MqttConnInfo c;
    c.abAddress = {127, 0, 0, 1};
    c.uPort = 1883;
    std::memcpy(c.acAdaptor, "Ether1", 6);
    c.wHostIndex = 2;
    c.uSessions = 5;
    char s0[TEXT_SIZE], s1[TEXT_SIZE];
    vConnTexts(c, s0, s1);
    EXPECT_STREQ(s0, "Ether1 (2)");
    EXPECT_STREQ(s1, "127.0.0.1:1883 (5/2)");
}

// The client and the publisher: names to private queues (so their waiting
// messages can be counted), requests recorded, the client's answers
// scripted per command.
std::map<std::string, int> g_names;
int32_t lFind(const char* s) {
    const auto it = g_names.find(s);
    return it == g_names.end() ? -1 : it->second;
}

// The publishers on the shared port (the clients are the shared scripted
// one): a command is answered with its scripted payload, or with the words
// it carried.
class MqttPort : public RawReadPort {
public:
    MqttPort() {
        onSend = [this](const Sent& s) {
            if (s.iQid == kDbmQid || clients.count(s.iQid)) return;
            if (echoes.count(s.uCmd)) {
                const size_t k = std::min<size_t>(s.whole.size(), 8);
                vDeliver(s.lType, s.uCmd | MSG_REPLY, s.iQid, Bytes(s.whole.begin(), s.whole.begin() + k), ::uSendLen(4));
                return;
            }
            const auto it = answers.find(s.uCmd);
            if (it != answers.end()) vDeliver(s.lType, s.uCmd | MSG_REPLY, s.iQid, it->second);
        };
    }
    std::map<uint32_t, Bytes> answers;  // payload by command
    std::set<uint32_t> echoes;          // commands answered with the word the request carried
    std::set<int> clients;              // the queues the scripted clients serve
    // The requests to the modules, not to the point database.
    std::vector<Sent> toModules() const {
        std::vector<Sent> v;
        for (const Sent& s : sent)
            if (s.iQid != kDbmQid) v.push_back(s);
        return v;
    }
};

class MqttQueues : public FnRowTest {
protected:
    void SetUp() override {
        FnRowTest::SetUp();
        sp::vSetPodPort(&mport);
        for (const char* s : {"MqttLegacyClient", "MqttLegacyClientX0", "MqttPublisher", "MqttPublisherX0"}) {
            const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            ASSERT_GE(q, 0);
            g_names[s] = q;
        }
        vSetFindRoot(lFind);
        _iQueHandle = -1;
        _iRbeQueHandle = -1;
        mport.answers[CMD_MQ_QUE_STAT] = hex("03002000");
        mport.answers[CMD_MQ_PUB_STATUS] = hex("FFFF");
        mport.answers[CMD_MQ_CONN_INFO] = hex("0200");
        for (auto [c, sName] : {std::pair{&client, "MqttLegacyClient"}, std::pair{&clientX0, "MqttLegacyClientX0"}}) {
            c->queueStat = {3, 0x20};
            c->handleStatus[5] = -1;
            c->wState = saltrune_test::FakeMqttClient::CONN_UP;
            c->vServeOn(mport, g_names[sName]);
            mport.clients.insert(g_names[sName]);
        }
    }
    void TearDown() override {
        vSetFindRoot(nullptr);
        for (auto& [n, q] : g_names) msgctl(q, IPC_RMID, nullptr);
        g_names.clear();
        FnRowTest::TearDown();
    }
    int32_t lRunInt(uint8_t code, int32_t lSlot0, int32_t lOper, std::vector<std::string>* pLog = nullptr) {
        vSrcInt(lSlot0);
        vOperInt(lOper);
        auto log = run(code);
        if (pLog) *pLog = log;
        return sp::_xStack.alStack[0];
    }
    MqttPort mport;
    saltrune_test::FakeMqttClient client, clientX0;
};

TEST_F(MqttQueues, QueryFunctionsRememberTheLastQueue) {
    // Slot 0 = 0 before any look-up: nothing to ask.
    EXPECT_EQ(lRunInt(43, 0, 0), -1);
    EXPECT_TRUE(mport.toModules().empty());
    EXPECT_EQ(lRunInt(43, 2, 0), 3);  // the low 11 bits of 0x00200003
    EXPECT_EQ(_iQueHandle, g_names["MqttLegacyClientX0"]);
    // Slot 0 = 0 asks the queue looked up last; the handle goes as an int32.
    EXPECT_EQ(lRunInt(44, 0, 5), 65535);
    ASSERT_EQ(mport.toModules().size(), 2u);
    EXPECT_EQ(mport.toModules()[1].iQid, g_names["MqttLegacyClientX0"]);
    EXPECT_EQ(spacedHex(mport.toModules()[1].payload), "05 00 00 00");
    // A failed look-up leaves -1, and slot 0 = 0 then finds nothing.
    std::vector<std::string> log;
    EXPECT_EQ(lRunInt(43, 4, 0, &log), -1);
    EXPECT_TRUE(bLogged(log, "POD_PUBNUMQ(7) Could not get MqttLegacyClient"));
    EXPECT_EQ(_iQueHandle, -1);
    EXPECT_EQ(lRunInt(44, 0, 5), -1);
    // A text slot 0 is left alone.
    vSrcText("x");
    run(43);
    EXPECT_EQ(sp::_xStack.fLastType, dt::PT_STRING256);
}

TEST_F(MqttQueues, ConnWalkAndHost) {
    mport.answers[CMD_MQ_NEXT_HOST] = hex("00000000");
    EXPECT_EQ(lRunInt(42, 1, 14), 2);
    ASSERT_EQ(mport.toModules().size(), 2u);
    EXPECT_EQ(mport.toModules()[0].lType, 3000);  // the broker step on its own type
    EXPECT_EQ(mport.toModules()[0].uCmd, CMD_MQ_NEXT_HOST);
    EXPECT_EQ(mport.toModules()[1].lType, 1949);
    EXPECT_EQ(lRunInt(45, 0, 0), -4);
    EXPECT_EQ(lRunInt(46, 0, 0), -4);
    EXPECT_EQ(lRunInt(45, 1, 0), 0);
    // A client that does not answer.
    client.script.vFor(CMD_MQ_CONN_INFO, saltrune_test::Script::Silent);
    sp::xPodExchange().vSetWaitMs(10);
    EXPECT_EQ(lRunInt(42, 1, 0), -3);
}

TEST_F(MqttQueues, RequestsWithoutPayloadCarryNoOlderWord) {
    // The Sparkplug publisher answers the broker step with the word the
    // request carried; after a state answer of 2 the walk still gives 0.
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    g_names["SparkplugPublisher0"] = q;
    mport.echoes = {CMD_MQ_NEXT_HOST, CMD_MQ_QUE_STAT};
    // The client's queue state too: the client never reads past the length
    // counted, so only an echo shows what the queue carried behind it.
    mport.clients.erase(g_names["MqttLegacyClient"]);
    mport.vOpen(g_names["MqttLegacyClient"]);
    EXPECT_EQ(lRunInt(42, 11, 0), 2);
    EXPECT_EQ(lRunInt(45, 11, 0), 0);
    EXPECT_EQ(lRunInt(42, 11, 0), 2);
    EXPECT_EQ(lRunInt(43, 1, 0), 0);
    EXPECT_EQ(lRunInt(42, 11, 0), 2);
    EXPECT_EQ(lRunInt(42, 11, 14), 2);
    EXPECT_EQ(mport.toModules().size(), 7u);
}

TEST_F(MqttQueues, CertifKeepsThePublisherUntilARefusal) {
    mport.vSetInt(300, dt::PT_SINT32, 2);    // channel
    mport.vSetInt(301, dt::PT_SINT32, 1);    // RTU
    mport.vSetInt(302, dt::PT_SINT32, 1);    // BIRTH
    mport.vSetInt(303, dt::PT_SINT32, 0);
    EXPECT_EQ(lRunInt(102, 1, 300), 0);
    ASSERT_EQ(mport.toModules().size(), 1u);
    const auto s = mport.toModules()[0];
    EXPECT_EQ(s.iQid, g_names["MqttPublisher"]);
    EXPECT_EQ(s.uCmd, CMD_RBE_UPDATE);
    EXPECT_EQ(s.iReplyId, -1);
    EXPECT_EQ(spacedHex(s.payload), "01 00 00 00 02 00 00 00 01 00 00 00 00 00 00 00");
    // Kept whatever slot 0 says next.
    EXPECT_EQ(lRunInt(102, 2, 300), 0);
    EXPECT_EQ(mport.toModules()[1].iQid, g_names["MqttPublisher"]);
    // A call that does not request forgets it.
    EXPECT_EQ(lRunInt(102, 0, 300), -99);
    EXPECT_EQ(_iRbeQueHandle, -1);
    EXPECT_EQ(lRunInt(102, 2, 300), 0);
    EXPECT_EQ(mport.toModules()[2].iQid, g_names["MqttPublisherX0"]);
    // Registers that cannot be read: nothing sent, forgotten.
    EXPECT_EQ(lRunInt(102, 2, 900), -3);
    EXPECT_EQ(mport.toModules().size(), 3u);
    EXPECT_EQ(_iRbeQueHandle, -1);
    // A publisher that is not there.
    std::vector<std::string> log;
    EXPECT_EQ(lRunInt(102, 4, 300, &log), -1);
    EXPECT_TRUE(bLogged(log, "POD_MQ_CERTIF(7) Could not get MqttPublisher"));
    // A text enable keeps its type; its integer value is the refusal.
    vSrcText("on");
    vOperInt(300);
    log = run(102);
    EXPECT_EQ(sp::_xStack.fLastType, dt::PT_STRING256);
    EXPECT_EQ(sp::_xStack.alStack[0], -99);
    EXPECT_TRUE(bLogged(log, "POD_MQ_CERTIF(7) Enable not an Integer 12"));
}

TEST_F(MqttQueues, SysCmdRefusalsAndSend) {
    EXPECT_EQ(lRunInt(145, 1, 5), -3);
    EXPECT_TRUE(mport.toModules().empty());
    EXPECT_EQ(_iQueHandle, g_names["MqttPublisher"]);
    EXPECT_EQ(lRunInt(145, 0, 1), -4);
    vSrcInt(0);
    vOperInt(1);
    run(145, 500, OPER_LIT, "", dt::PT_STRING256);
    EXPECT_EQ(sText0(), "PUBSTATS not Enabled [-4]");
    EXPECT_EQ(lRunInt(145, 2, 4), 0);
    ASSERT_EQ(mport.toModules().size(), 1u);
    EXPECT_EQ(mport.toModules()[0].iQid, g_names["MqttPublisherX0"]);
    EXPECT_EQ(mport.toModules()[0].lType, 2000);
    const Bytes p = mport.toModules()[0].payload;
    ASSERT_GE(p.size(), 7u);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "sys/");
    EXPECT_EQ(spacedHex(p.data() + p.size() - 3, 3), "00 00 04");
    // "MQPubConn" with slot 0 = 0 then asks that publisher.
    EXPECT_EQ(lRunInt(42, 0, 0), 2);
    EXPECT_EQ(mport.toModules()[1].iQid, g_names["MqttPublisherX0"]);
}

TEST_F(MqttQueues, PublishRefusalsBeforeAnyRequest) {
    std::vector<std::string> log;
    EXPECT_EQ(lRunInt(18, 0, 100, &log), -99);
    EXPECT_TRUE(mport.toModules().empty());
    // More than three waiting at the client.
    for (int k = 0; k < 4; ++k) {
        struct {
            long t;
            char b[8];
        } x{1, {}};
        ASSERT_EQ(msgsnd(g_names["MqttLegacyClient"], &x, sizeof x.b, IPC_NOWAIT), 0);
    }
    EXPECT_EQ(lRunInt(18, 7, 100, &log), -3);
    EXPECT_TRUE(bLogged(log, "POD_PUBLISH(7) MQclient 4 pending msgs"));
    // A LONG-64 enable of 2^32 + 2 selects X0 (none there: -1).
    g_names.erase("MqttLegacyClientX0");
    sp::vPutLong(0, (int64_t{1} << 32) + 2);
    sp::vPutLong(SLOT_OPERAND, 100);
    log = run(18);
    EXPECT_EQ(sp::_xStack.fLastType, dt::PT_SINT32);
    EXPECT_EQ(sp::_xStack.alStack[0], -1);
    EXPECT_TRUE(bLogged(log, "POD_PUBLISH(7) Could not get MqttLegacyClient"));
}

}  // namespace
