// MQTT subscription functions without a client: received RBE payloads
// decoded block by block (hostile lengths and types included), the
// sequence ring as "MQsbScrib" reads it, the RBE command block packed from
// a typed read, and "MQsubData" writing a kept message into registers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "fn_mqtt_sub.hpp"
#include "pod_test_port.hpp"
#include "rbe_codec.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/hex.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using saltrune_test::Bytes;
using saltrune_test::hex;
using saltrune_test::spacedHex;

namespace {

// Every block of a payload as "address type count | values hex", then how
// the walk ended.
std::string sWalk(const Bytes& payload) {
    // Blocks read before the stop stay in the text, so a case shows both what was accepted and
    // where the walk gave up. On BadType the head is already filled in, which is why its type can
    // be printed.
    saltrune::ByteReader r(payload.data(), payload.size());
    rbe::RbeBlock b;
    std::string out;
    for (;;) {
        const rbe::BlockRead e = rbe::eNextRbeBlock(r, b);
        if (e == rbe::BlockRead::End) return out + "end";
        if (e == rbe::BlockRead::BadType) return out + "type " + std::to_string(b.head.uType);
        if (e == rbe::BlockRead::Truncated) return out + "truncated";
        out += std::to_string(b.head.lAddress) + " " + std::to_string(b.head.uType) + " " +
               std::to_string(b.head.uCount) + " | " + spacedHex(Bytes(b.values.begin(), b.values.end())) + "; ";
    }
}

// payload is hex text: a 4-byte header for each block, then its values. The header holds the count
// in the low 7 bits, the type in the next 5 and the address from bit 12 up: 0x00064285 is address
// 0x64 = 100, type 0x285 >> 7 = 5, count 5. blocks is the text sWalk must return.
struct WalkCase {
    const char* name;
    const char* payload;
    const char* blocks;
};

// Blocks are bounded by the bytes left, never by their counts: a count
// that promises more than the payload holds ends the walk there.
const WalkCase kWalks[] = {
    {"five UINT16 from 100", "00064285 0001000200030004 0005", "100 5 5 | 00 01 00 02 00 03 00 04 00 05; end"},
    {"ten BOOLEAN bits", "000C808A 5503", "200 1 10 | 55 03; end"},
    {"a block, then one cut short", "00001181 7F 00002201 11", "1 3 1 | 7F; truncated"},
    {"UINT24 takes three bytes", "00001381 010203", "1 7 1 | 01 02 03; end"},
    {"type 13 after a block", "00001281 002A 00001681 00000000", "1 5 1 | 00 2A; type 13"},
    {"type 0 is not allowed", "00001001", "type 0"},
    {"type 18 is not allowed", "00002901", "type 18"},
    {"127 STRING-256 in a short payload", "0000167F 41424344", "truncated"},
    {"header cut short", "000012", "truncated"},
    {"empty", "", "end"},
};

TEST(RbeBlocks, EachBlockIsBoundedByThePayloadItComesIn) {
    for (const WalkCase& c : kWalks) EXPECT_EQ(sWalk(hex(c.payload)), c.blocks) << c.name;
}

// uValue gives value k of the block, least significant byte first and widened to 4 bytes where it
// is narrower: value 1 of 1234 ABCD is CD AB 00 00. SINT24 gets a zero fourth byte, not its sign.
// BOOLEAN values are single bits, lowest first: 0x55 has bit 2 set and bit 1 clear, and bit 9 is
// bit 1 of the second byte, 0x03.
TEST(RbeBlocks, ValuesComeOutAsTheDatabaseStoresThem) {
    struct Case {
        const char* name;
        const char* payload;
        uint32_t k;
        const char* value;
    } kCases[] = {
        {"BOOLEAN bit 2 set", "000C808A 5503", 2, "01 00 00 00"},
        {"BOOLEAN bit 1 clear", "000C808A 5503", 1, "00 00 00 00"},
        {"BOOLEAN bit 9 set", "000C808A 5503", 9, "01 00 00 00"},
        {"UINT16 zero-extended", "00001282 1234 ABCD", 1, "CD AB 00 00"},
        {"SINT24 in the low bytes", "00001301 FFFFFE", 0, "FE FF FF 00"},
        {"SINT32 reversed", "00001401 FFFFFFFE", 0, "FE FF FF FF"},
        {"LONG-64 reversed", "00001801 0102030405060708", 0, "08 07 06 05 04 03 02 01"},
    };
    for (const Case& c : kCases) {
        const Bytes p = hex(c.payload);
        saltrune::ByteReader r(p.data(), p.size());
        rbe::RbeBlock b;
        ASSERT_EQ(rbe::eNextRbeBlock(r, b), rbe::BlockRead::Block) << c.name;
        uint8_t v[256];
        const size_t n = b.uValue(c.k, v);
        EXPECT_EQ(spacedHex(Bytes(v, v + n)), c.value) << c.name;
    }
}

TEST(RbeBlocks, HeaderFieldsRoundTrip) {
    const rbe::RbeHead h{200, PT_BOOLEAN, 10};
    EXPECT_EQ(rbe::uRbeHeader(h), 0x000C808Au);
    const rbe::RbeHead back = rbe::xRbeHead(0x000C808Au);
    EXPECT_EQ(back.lAddress, 200);
    EXPECT_EQ(back.uType, PT_BOOLEAN);
    EXPECT_EQ(back.uCount, 10u);
}

// Slot 0 = 0 reads the ring; empty, it repeats the number read last.
TEST(MqttSubscribe, SequenceRingRepeatsItsLastNumberWhenEmpty) {
    _lSeqHead = _lSeqTail = 0;
    std::fill(std::begin(_alSeqNum), std::end(_alSeqNum), 0);
    EXPECT_EQ(mqtt_sub::lNextSeqNum(), 0);
    for (int32_t s : {5, 6}) {
        _alSeqNum[_lSeqHead] = s;
        _lSeqHead = (_lSeqHead + 1) % SEQ_RING;
    }
    EXPECT_EQ(mqtt_sub::lNextSeqNum(), 5);
    EXPECT_EQ(mqtt_sub::lNextSeqNum(), 6);
    EXPECT_EQ(mqtt_sub::lNextSeqNum(), 6);
    // Across the wrap from 99 to 0.
    _lSeqHead = _lSeqTail = 99;
    _alSeqNum[99] = 41;
    // Head 0 and tail 99 leave one entry, in slot 99. Reading it takes the tail to 0, equal to the
    // head, so the next read finds the ring empty and gives 41 again.
    _lSeqHead = 0;
    EXPECT_EQ(mqtt_sub::lNextSeqNum(), 41);
    EXPECT_EQ(_lSeqTail, 0);
    EXPECT_EQ(mqtt_sub::lNextSeqNum(), 41);
}

// A typed-read answer of the points given (type and 32-bit value).
ModuleMessage xTypedAnswer(int32_t lAddress, const std::vector<std::pair<uint32_t, Bytes>>& pts, ssize_t& lLen) {
    // The answer comes from the test database core, not from bytes laid out by hand. The points go
    // to consecutive addresses from lAddress.
    saltrune_test::FakeDbmCore db;
    for (size_t k = 0; k < pts.size(); ++k) db.vSetPoint(lAddress + static_cast<int32_t>(k), pts[k].first, pts[k].second);
    ModuleMessage m{};
    // Three 32-bit fields: 4, the first address, the number of points. The DbmReadRequest given to
    // lPackRbeCommand has to hold the same three.
    Bytes req(12);
    saltrune::ByteWriter w(req.data(), req.size());
    w.i32(4);
    w.i32(lAddress);
    w.i32(static_cast<int32_t>(pts.size()));
    lLen = static_cast<ssize_t>(db.uAnswerRecorded(m, 1949, CMD_READ_TYPED, 9, req, 5));
    return m;
}

Bytes le(uint32_t v, size_t n = 4) {
    Bytes b(n, 0);
    for (size_t i = 0; i < n && i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

TEST(MqttSendCmd, PacksOneBlockByTheFirstPointsType) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, Bytes>> pts;
        // 0 goes with a whole block, header included; -7 goes with an empty one, for types that
        // have no command form.
        int32_t lResult;
        const char* block;
    };
    const Bytes on = le(1), off = le(0);
    // Ten BOOLEAN: points 0, 2, 4 and 6 give 0x55, points 8 and 9 give 0x03, after the header
    // 0x000C808A. Two UINT16: 200 << 12, 5 << 7 and 2 make the header 0x000C8282.
    const std::vector<Case> kCases = {
        {"ten BOOLEAN",
         {{PT_BOOLEAN, on}, {PT_BOOLEAN, off}, {PT_BOOLEAN, on}, {PT_BOOLEAN, off}, {PT_BOOLEAN, on},
          {PT_BOOLEAN, off}, {PT_BOOLEAN, on}, {PT_BOOLEAN, off}, {PT_BOOLEAN, on}, {PT_BOOLEAN, on}},
         0, "00 0C 80 8A 55 03"},
        {"UINT16 most significant first", {{PT_UINT16, le(0x1234)}, {PT_UINT16, le(0xABCD)}}, 0,
         "00 0C 82 82 12 34 AB CD"},
        {"SINT32", {{PT_SINT32, le(0xFFFFFFFE)}}, 0, "00 0C 84 01 FF FF FF FE"},
        {"NULL has no block form", {{PT_NULL, Bytes(4, 0)}}, -7, ""},
        {"SINT24 has no command form", {{PT_SINT24, le(1)}}, -7, ""},
    };
    for (const Case& c : kCases) {
        ssize_t n = 0;
        const ModuleMessage m = xTypedAnswer(200, c.pts, n);
        std::vector<uint8_t> block;
        const DbmReadRequest q{4, 200, static_cast<int32_t>(c.pts.size())};
        EXPECT_EQ(mqtt_sub::lPackRbeCommand(m, n, q, block), c.lResult) << c.name;
        EXPECT_EQ(spacedHex(block), c.block) << c.name;
    }
}

TEST(MqttSendCmd, ClientsBySlot0) {
    EXPECT_STREQ(mqtt_sub::sClientName(1), "MqttLegacyClient");
    EXPECT_STREQ(mqtt_sub::sClientName(2), "MqttLegacyClientX0");
    EXPECT_STREQ(mqtt_sub::sClientName(3), "MqttLegacyClientX1");
    EXPECT_STREQ(mqtt_sub::sClientName(4), "MQttc0");
    EXPECT_STREQ(mqtt_sub::sClientName(-3), "MqttLegacyClient");
    EXPECT_STREQ(mqtt_sub::sClientName(9), "MqttLegacyClient");
}

// "MQsubData" against the test database: a kept message written as texts
// of 255 bytes or as one byte a register.
class SubData : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        pod_test::vResetPodWorld(port);
        rtu.lAddress = pod_test::kRtu;
        rtu.wCategory = 16;
        // The ring of kept messages is global and outlives a test, so it is emptied before and
        // after each one.
        _wSubHead = _wSubTail = _wSubCount = 0;
    }
    void TearDown() override {
        vSetPodPort(nullptr);
        _wSubHead = _wSubTail = _wSubCount = 0;
    }
    // Puts a message into the ring like a received one: topic, NUL, payload, which together must
    // fit abData. The length counts the topic, its NUL, the payload and 12 bytes more; "x/data"
    // with 600 bytes gives 619.
    void vKeep(const std::string& sTopic, const Bytes& data) {
        ModuleMessage m{};
        m.uCmd = CMD_MQ_SUBDATA;
        std::memcpy(m.abData, sTopic.c_str(), sTopic.size() + 1);
        std::memcpy(m.abData + sTopic.size() + 1, data.data(), data.size());
        vStoreSubscribed(&m, 13 + sTopic.size() + data.size());
    }
    // Calls the function straight from the table, with no pod run around it. The two values are
    // therefore put into the stack by hand: the enable in slot 0, the first configuration register
    // in the operand slot. The result comes back in slot 0, where the enable was.
    int32_t lRun(uint8_t code, int32_t lEnable, int32_t lCfg) {
        uint8_t row[23] = {};
        row[4] = code;
        row[5] = 16;
        PodRun r;
        r.pRtu = &rtu;
        r.pMsg = &msg;
        r.row.p = row;
        r.uRow = 3;
        vPutInt(0, lEnable);
        vPutInt(SLOT_OPERAND, lCfg);
        captureDiag("PODTEST", [&] { EXPECT_EQ(_apfnPod[code](r), PodEnd::Store); });
        return _xStack.alStack[0];
    }
    pod_test::PodTestPort port;
    PodRtu rtu;
    ModuleMessage msg{};
};

// The type of the payload registers picks the form. As STRING256, 600 bytes split into 255 + 255 +
// 90 and take three registers; as UINT16 each byte takes one, 301 to 900. Slot 0 gives the number
// of payload registers written.
TEST_F(SubData, TextAndByteFormsOfOneMessage) {
    Bytes data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
    for (uint32_t uPayloadType : {PT_STRING256, PT_UINT16}) {
        port.vSetInt(100, PT_UINT32, 300);  // topic register
        port.vSetInt(101, PT_UINT32, 301);  // first payload register
        port.vSetInt(102, PT_UINT32, 0);
        port.vSetText(300, PT_STRING256, "");
        for (int32_t a = 301; a < 301 + 600; ++a) port.vSetInt(a, uPayloadType, 0);
        port.sent.clear();
        vKeep("x/data", data);
        const int32_t lWant = uPayloadType == PT_STRING256 ? 3 : 600;
        EXPECT_EQ(lRun(117, 1, 100), lWant);
        EXPECT_EQ(port.sText(300), "x/data");
        if (uPayloadType == PT_STRING256) {
            EXPECT_EQ(port.sText(301), std::string(data.begin(), data.begin() + 255));
            EXPECT_EQ(port.sText(302), std::string(data.begin() + 255, data.begin() + 510));
            EXPECT_EQ(port.sText(303), std::string(data.begin() + 510, data.end()));
        } else {
            EXPECT_EQ(port.lInt(301), 'a');
            EXPECT_EQ(port.lInt(900), data[599]);
        }
        EXPECT_EQ(_wSubCount, 0);
    }
}

// The entry stays in the ring for the other function. The result 0 is the same as for an empty
// ring; _wSubCount tells the two apart.
TEST_F(SubData, LeavesAnRbeMessageForMQsavRBEs) {
    port.vSetInt(100, PT_UINT32, 300);
    vKeep("RBE/unit", hex("00000005 00064285 0001"));
    EXPECT_EQ(lRun(117, 1, 100), 0);
    EXPECT_EQ(_wSubCount, 1);
    EXPECT_TRUE(port.writes().empty());
    // Nothing waiting: 0; enable 0: nothing at all.
    _wSubHead = _wSubTail = _wSubCount = 0;
    EXPECT_EQ(lRun(117, 1, 100), 0);
    EXPECT_EQ(lRun(117, 0, 100), 0);
    // sent was not cleared on the way, so this covers all three runs, the one with the RBE message
    // too.
    EXPECT_TRUE(port.sent.empty());
}

// The topic register's number is given as REAL32, which is refused. Slot 0 then still holds the
// enable, so this 1 is no count of registers written.
TEST_F(SubData, BadConfigurationWritesNothing) {
    port.vSetInt(100, PT_REAL32, 300);
    port.vSetInt(101, PT_UINT32, 301);
    port.vSetInt(102, PT_UINT32, 0);
    vKeep("x/data", hex("0102"));
    EXPECT_EQ(lRun(117, 1, 100), 1);  // the enable stays
    EXPECT_TRUE(port.writes().empty());
    EXPECT_EQ(_wSubCount, 0);  // the entry was taken
}

}  // namespace
