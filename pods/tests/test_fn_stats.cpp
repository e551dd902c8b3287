// The statistics functions against modules on private queues that answer
// CMD_MOD_STAT with their status blocks: the target each slot 0 selects,
// the text and register forms, every failure result, and a control request
// waiting on the own queue that the wait leaves for the control thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_peers.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using pod_peers::Bytes;
using pod_peers::Peer;

namespace {

constexpr uint8_t MQTT_STATS = 140, SLAV_STATS = 141, HCP_STATS = 143;
constexpr int32_t LAST_REQUEST = 1700000000;  // 2023-11-14 22:13:20 of the slave's clock

void vPutWord(Bytes& b, size_t at, int32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    std::memcpy(b.data() + at, &v, 4);
}
void vPutBlockText(Bytes& b, size_t at, const std::string& s) {
    if (b.size() < at + s.size() + 1) b.resize(at + s.size() + 1, 0);
    std::memcpy(b.data() + at, s.c_str(), s.size() + 1);
}

Bytes mqttBlock() {
    saltrune::MqttClientStatus s;
    s.lState = 2;
    s.lSessions = 3;
    s.ulRecvBytes = 1000;
    s.ulSentBytes = 2000;
    s.ulRecvPackets = 10;
    s.ulSentPackets = 20;
    s.ulPubQos0 = 5;
    s.ulPubQos1 = 6;
    s.ulPubQos2 = 7;
    s.ulLastSend = 1700000100;
    std::strcpy(s.acLastPubTopic, "site/a/temp");
    std::strcpy(s.acLastRecvTopic, "never/shown");
    Bytes b(saltrune::MqttClientStatus::SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    s.bWrite(w);
    return b;
}

// A Modbus slave's block: two attachment records, then the link.
Bytes modbusBlock(bool bSerial, int32_t lRecv = 70000, int32_t lSent = 65537) {
    Bytes b;
    for (int32_t v : {0, 4, lRecv, lSent, LAST_REQUEST, 2}) vPutWord(b, b.size(), v);
    for (int32_t v : {1, 3, 2, 3}) vPutWord(b, b.size(), v);  // SlaveAttach records
    vPutWord(b, b.size(), bSerial ? 1 : 3);
    if (bSerial) {
        vPutWord(b, b.size(), 2);  // COM2
        b.resize(b.size() + 36, 0);
    } else {
        for (uint8_t x : {10, 0, 0, 5}) b.push_back(x);      // own address, network order
        for (uint8_t x : {192, 168, 1, 9}) b.push_back(x);   // the connected master
    }
    return b;
}

Bytes dnpBlock(const std::vector<uint8_t>& word4) {
    Bytes b(20, 0);
    std::memcpy(b.data() + 4, word4.data(), 4);
    vPutWord(b, 8, 70000);
    vPutWord(b, 12, 69999);
    vPutWord(b, 16, LAST_REQUEST);
    return b;
}

Bytes hcpBlock() {
    Bytes b(300, 0);
    vPutWord(b, 4, 11);  // first echo counter
    vPutWord(b, 8, 12);  // RBE messages
    vPutWord(b, 12, 13);  // the further counter
    vPutWord(b, 16, 14);  // commands
    vPutWord(b, 20, 15);  // second echo counter
    vPutWord(b, 24, 16000);
    vPutWord(b, 28, 17000);
    vPutBlockText(b, 40, "RBE 5 points");
    vPutBlockText(b, 168, "CMD write 40001");
    vPutWord(b, 296, 9);
    return b;
}

// A module that answers its status request with block.
Peer::Answer statusOf(Bytes block) {
    return [block](const Peer::Got& g) -> std::optional<std::pair<uint32_t, Bytes>> {
        if (g.uCmd != CMD_MOD_STAT) return std::nullopt;
        return std::make_pair(CMD_MOD_STAT | MSG_REPLY, block);
    };
}

class Stats : public pod_peers::PeerWorld {
protected:
    void SetUp() override {
        PeerWorld::SetUp();
        _iQueHandle = 77;
    }
    void TearDown() override {
        _iQueHandle = -1;
        PeerWorld::TearDown();
    }
    // Registers name at the root as a module answering with block.
    Peer& module(const char* sName, Bytes block) {
        peers_.push_back(std::make_unique<Peer>(statusOf(std::move(block))));
        root_.vName(sName, peers_.back()->iQid);
        return *peers_.back();
    }
    std::vector<std::string> runInt(uint8_t code, int32_t lSlot0, int32_t lDst = 0, uint8_t bCast = PT_SINT32,
                                    uint16_t wPace = 0) {
        return run(code, [&] { vPutInt(0, lSlot0); }, [] { vPutInt(SLOT_OPERAND, 0); }, lDst, bCast, wPace);
    }
    std::vector<std::string> runSlave(const std::string& sName, int32_t lDst = 0, uint8_t bCast = PT_SINT32,
                                      int32_t lEnable = 1) {
        return run(
            SLAV_STATS, [&] { vPutInt(0, lEnable); },
            [&] {
                vPutText(SLOT_OPERAND, sName.c_str());
                vConvertSlot(SLOT_OPERAND, PT_SINT32);  // as the fetch leaves it beside an integer slot 0
            },
            lDst, bCast);
    }
    static int32_t lSlot0() { return _xStack.fLastType == PT_SINT32 ? _xStack.alStack[0] : INT32_MIN; }
    static std::string sSlot0() { return _xStack.fLastType == PT_STRING256 ? _xStack.aSStack[0] : "(not text)"; }
    // The one register write: its type, first address and 32-bit values.
    struct Write {
        long lType = 0;
        int32_t lAddress = 0;
        std::vector<int32_t> values;
    };
    std::vector<Write> writes() {
        EXPECT_TRUE(dbm_.bSynced());
        std::vector<Write> out;
        for (const auto& w : dbm_.aWrites()) {
            // One block, then the end block.
            Write x{w.lType, w.lAddress, {}};
            saltrune::ByteReader r(w.abBlocks.data(), w.abBlocks.size());
            EXPECT_EQ(r.i32(), w.lAddress);
            const int32_t n = r.i32();
            for (int32_t k = 0; k < n; ++k) x.values.push_back(r.i32());
            EXPECT_EQ(r.i32(), 0);
            EXPECT_EQ(r.i32(), 0);
            EXPECT_TRUE(r.bOk());
            EXPECT_EQ(w.lRtu, RTU);
            EXPECT_EQ(w.iReplyId, -1);
            out.push_back(x);
        }
        return out;
    }

    std::vector<std::unique_ptr<Peer>> peers_;
};

// Which module each slot 0 asks; the request is the bare status request
// on type 4000 with the own queue for the reply.
TEST_F(Stats, SlotZeroSelectsTheTarget) {
    struct Case {
        uint8_t code;
        int32_t lSlot0;
        const char* sTarget;
    } cases[] = {
        {MQTT_STATS, 1, "MqttLegacyClient"},     {MQTT_STATS, 2, "MqttLegacyClientX0"},
        {MQTT_STATS, 3, "MqttLegacyClientX1"},   {MQTT_STATS, 4, "MQttc0"},
        {MQTT_STATS, 11, "SparkplugPublisher0"}, {MQTT_STATS, 7, "MqttLegacyClient"},
        {MQTT_STATS, -2, "MqttLegacyClient"},    {HCP_STATS, 1, "HcpRbeServer0"},
        {HCP_STATS, 2, "HcpRbeServer1"},         {HCP_STATS, 3, "HcpRbeServer2"},
        {HCP_STATS, 4, "HcpRbeServer0"},         {HCP_STATS, 5, "HcpRbeServer0"},
        {HCP_STATS, 11, "HcpRbeServer0"},        {HCP_STATS, -1, "HcpRbeServer0"},
    };
    std::map<std::string, Peer*> byName;
    for (const char* s : {"MqttLegacyClient", "MqttLegacyClientX0", "MqttLegacyClientX1", "MQttc0",
                          "SparkplugPublisher0"})
        byName[s] = &module(s, mqttBlock());
    for (const char* s : {"HcpRbeServer0", "HcpRbeServer1", "HcpRbeServer2"}) byName[s] = &module(s, hcpBlock());
    std::map<std::string, size_t> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " slot0 " + std::to_string(c.lSlot0));
        runInt(c.code, c.lSlot0);
        Peer& p = *byName.at(c.sTarget);
        const auto got = p.got();
        ASSERT_EQ(got.size(), ++seen[c.sTarget]);
        EXPECT_EQ(got.back().lType, MT_CONTROL);
        EXPECT_EQ(got.back().uCmd, CMD_MOD_STAT);
        EXPECT_EQ(got.back().iReplyId, iOwn_);
        EXPECT_EQ(got.back().uLen, 12u);  // no payload
        if (c.code == MQTT_STATS) {
            EXPECT_EQ(_iQueHandle, p.iQid);
            EXPECT_EQ(lSlot0(), 3);  // the connection count
        } else {
            EXPECT_EQ(lSlot0(), 9);  // the socket
        }
    }
    for (auto& [name, p] : byName) EXPECT_EQ(p->got().size(), seen[name]) << name;
}

TEST_F(Stats, MqttRegisterAndTextForms) {
    module("MqttLegacyClient", mqttBlock());
    auto log = runInt(MQTT_STATS, 1, 40100, PT_SINT32, 1);
    EXPECT_EQ(lSlot0(), 3);
    auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].lType, 2003);
    EXPECT_EQ(w[0].lAddress, 40101);
    EXPECT_EQ(w[0].values, (std::vector<int32_t>{1000, 2000, 10, 20, 5, 6, 7}));
    EXPECT_TRUE(bLogged(log, "PUBSTATS(3) 3,1000,2000,10,20")) << log.size();

    // A destination of 0 (or a stack slot) gets the count and no registers.
    for (int32_t lDst : {0, -2}) {
        runInt(MQTT_STATS, 1, lDst);
        EXPECT_EQ(lSlot0(), 3);
        EXPECT_TRUE(writes().size() == 1u) << lDst;
    }

    runInt(MQTT_STATS, 1, 40100, PT_STRING256);
    EXPECT_EQ(sSlot0(), "#Connect=3 BytsRX/TX=1000/2000 MsgsRX/TX=10/20 QOS=5/6/7 EpochTX=1700000100 "
                        "TopicTX=site/a/temp");
    EXPECT_EQ(writes().size(), 1u);
}

// A block shorter than the client's (the Sparkplug publisher's own) reads
// as zeroes past its end.
TEST_F(Stats, MqttShortBlockReadsZeroesBehind) {
    Bytes b = mqttBlock();
    b.resize(24);
    module("SparkplugPublisher0", b);
    runInt(MQTT_STATS, 11, 0, PT_STRING256);
    EXPECT_EQ(sSlot0(), "#Connect=3 BytsRX/TX=1000/2000 MsgsRX/TX=0/0 QOS=0/0/0 EpochTX=0 TopicTX=");
}

TEST_F(Stats, Failures) {
    // Not enabled: slot 0 zero or not an integer.
    for (uint8_t code : {MQTT_STATS, SLAV_STATS, HCP_STATS}) {
        runInt(code, 0);
        EXPECT_EQ(lSlot0(), -4) << int(code);
        run(code, [] { vPutReal(0, 2.0f); }, [] { vPutReal(SLOT_OPERAND, 0.0f); });
        EXPECT_EQ(lSlot0(), -4) << int(code);
    }
    runInt(MQTT_STATS, 0, 0, PT_STRING256);
    EXPECT_EQ(sSlot0(), "PUBSTATS not Enabled [-4]");

    // Not registered: -1, the remembered queue too.
    auto log = runInt(MQTT_STATS, 2);
    EXPECT_EQ(lSlot0(), -1);
    EXPECT_EQ(_iQueHandle, -1);
    EXPECT_TRUE(bLogged(log, "PUBSTATS(3) Could not get MqttLegacyClient(2)=-1"));
    log = runInt(HCP_STATS, 3);
    EXPECT_EQ(lSlot0(), -1);
    EXPECT_TRUE(bLogged(log, "HCP2STATS(3) Could not get MSQID(3)=-1"));
    log = runSlave("ModbusSlave9");
    EXPECT_EQ(lSlot0(), -1);
    EXPECT_TRUE(bLogged(log, "SLAVSTATS(3) Could not get Slave(ModbusSlave9)"));

    // Registered, but its queue is gone: not sent.
    module("HcpRbeServer0", hcpBlock()).vGone();
    runInt(HCP_STATS, 1);
    EXPECT_EQ(lSlot0(), -2);

    // A module that never answers, or answers with an error: no reply.
    peers_.push_back(std::make_unique<Peer>([](const Peer::Got&) { return std::nullopt; }));
    root_.vName("MqttLegacyClient", peers_.back()->iQid);
    runInt(MQTT_STATS, 1, 40100);
    EXPECT_EQ(lSlot0(), -3);
    peers_.push_back(std::make_unique<Peer>([](const Peer::Got&) {
        return std::make_optional(std::make_pair(CMD_MOD_STAT | MSG_REPLY | MSG_ERROR, Bytes{7, 0, 0, 0}));
    }));
    root_.vName("MbTcpSlave0", peers_.back()->iQid);
    runSlave("MbTcpSlave0", 600);
    EXPECT_EQ(lSlot0(), -3);

    // A slave block whose record count runs past the message.
    Bytes bad = modbusBlock(true);
    vPutWord(bad, 20, 100000);
    module("ModbusSlave1", bad);
    runSlave("ModbusSlave1", 600);
    EXPECT_EQ(lSlot0(), -3);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Stats, ModbusSlaves) {
    module("ModbusSlave", modbusBlock(true));
    module("MbTcpSlave01", modbusBlock(false));
    module("SomeSlave", modbusBlock(false));  // no known part: a TCP slave

    // Serial on COM2: the port word's bytes in the text and registers.
    runSlave("ModbusSlave", 0, PT_STRING256);
    EXPECT_EQ(sSlot0(), "SERIAL RX=4464 TX=1 2023-11-14-22:13:20 2.0.0.0");
    runSlave("ModbusSlave", 700);
    EXPECT_EQ(lSlot0(), 1);
    // TCP: the registers show the own address, the text the master's.
    runSlave("MbTcpSlave01", 800);
    EXPECT_EQ(lSlot0(), 1);
    runSlave("MbTcpSlave01", 0, PT_STRING256);
    EXPECT_EQ(sSlot0(), "TCP/IP RX=4464 TX=1 2023-11-14-22:13:20 192.168.1.9");
    runSlave("SomeSlave", 0, PT_STRING256);
    EXPECT_EQ(sSlot0(), "TCP/IP RX=4464 TX=1 2023-11-14-22:13:20 192.168.1.9");

    const auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].lType, MT_POD_DBM);
    EXPECT_EQ(w[0].lAddress, 701);
    EXPECT_EQ(w[0].values, (std::vector<int32_t>{1, 70000, 65537, LAST_REQUEST, 2, 0, 0, 0}));
    EXPECT_EQ(w[1].lAddress, 801);
    EXPECT_EQ(w[1].values, (std::vector<int32_t>{3, 70000, 65537, LAST_REQUEST, 10, 0, 0, 5}));
}

TEST_F(Stats, DnpOutstationsAndBacnet) {
    module("DnpOutstation0", dnpBlock({2, 0, 0, 0}));      // serial
    module("DnpOutstation1", dnpBlock({10, 1, 2, 3}));     // TCP on 10.1.2.3
    module("DnpOutstation2", dnpBlock({0, 0, 0, 0}));      // no link
    Peer& bac = module("BacnetServer", dnpBlock({10, 1, 2, 3}));

    struct Case {
        const char* sName;
        const char* sText;
        int32_t lResult;
        std::vector<int32_t> regs;
    } cases[] = {
        {"DnpOutstation0", "SERIAL RX=70000 TX=69999 2023-11-14-22:13:20 2.0.0.0", 1,
         {1, 70000, 69999, LAST_REQUEST, 2, 0, 0, 0}},
        {"DnpOutstation1", "TCP/IP RX=70000 TX=69999 2023-11-14-22:13:20 10.1.2.3", 1,
         {3, 70000, 69999, LAST_REQUEST, 10, 1, 2, 3}},
        {"DnpOutstation2", "TCP/IP RX=70000 TX=69999 2023-11-14-22:13:20 0.0.0.0", 0,
         {3, 70000, 69999, LAST_REQUEST, 0, 0, 0, 0}},
    };
    size_t uWrites = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        runSlave(c.sName, 0, PT_STRING256);
        EXPECT_EQ(sSlot0(), c.sText);
        runSlave(c.sName, 900);
        EXPECT_EQ(lSlot0(), c.lResult);
        const auto w = writes();
        ASSERT_EQ(w.size(), ++uWrites);
        EXPECT_EQ(w.back().lType, MT_POD_DBM);
        EXPECT_EQ(w.back().lAddress, 901);
        EXPECT_EQ(w.back().values, c.regs);
    }
    // BACnet: asked, its block unused, slot 0 keeps the enable value.
    runSlave("BacnetServer", 900, PT_SINT32, 5);
    EXPECT_EQ(lSlot0(), 5);
    EXPECT_EQ(bac.got().size(), 1u);
    EXPECT_EQ(writes().size(), uWrites);
}

TEST_F(Stats, HcpRegisterAndTextForms) {
    module("HcpRbeServer1", hcpBlock());
    auto log = runInt(HCP_STATS, 2, 300, PT_SINT32, 1);
    EXPECT_EQ(lSlot0(), 9);
    const auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].lType, MT_CONTROL);
    EXPECT_EQ(w[0].lAddress, 301);
    EXPECT_EQ(w[0].values, (std::vector<int32_t>{12, 14, 11, 15, 16000, 17000, 13}));
    EXPECT_TRUE(bLogged(log, "HCP2STATS(3) Rbe=12 Cmd=14 Hlth=11/15 Tx/Rx-Bytes=16000/17000"));
    runInt(HCP_STATS, 2, 300, PT_STRING256);
    EXPECT_EQ(sSlot0(), "Socket=9 Rbes=12 Cmds=14 Echos=11/15 BytesTX/RX=16000/17000 TX[RBE 5 points]:RX[CMD write "
                        "40001]");
    EXPECT_EQ(writes().size(), 1u);
}

// A control request of type 4000 waiting on the own queue is not the reply:
// the function takes its reply and leaves the request where it was.
TEST_F(Stats, ControlRequestWaitingOnTheOwnQueueStays) {
    module("MqttLegacyClient", mqttBlock());
    ModuleMessage m{};
    m.lType = MT_CONTROL;
    m.uCmd = CMD_GET_DIAG;
    m.iReplyId = 12345;
    ASSERT_EQ(saltrune::iMsgSend(iOwn_, &m, 16, false), 0);
    runInt(MQTT_STATS, 1, 0);
    EXPECT_EQ(lSlot0(), 3);
    const auto q = ownQueue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].first, MT_CONTROL);
    EXPECT_EQ(q[0].second, CMD_GET_DIAG);
}

}  // namespace
