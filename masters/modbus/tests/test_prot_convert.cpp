// Protocol conversion: the Modbus request a conversion read or write turns
// into, the status bits of failed exchanges, and the reply items per format.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "exchange_steps.hpp"
#include "master.hpp"
#include "skeleton.hpp"
#include "modbus.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/crc16.hpp"
#include "hex_bytes.hpp"

namespace master {
namespace {

using modbus_test::Bytes;
using modbus_test::hex;
using modbus_test::withCrc;
using modbus_test::show;

struct Device {
    std::vector<Bytes> sent;
    std::vector<int32_t> unitSeen;   // the node's address while the reply was awaited
    std::deque<Bytes> replies;       // empty entry: no reply
    // Handed back after the frame has been recorded, so a send that fails still shows up in sent.
    int iSendResult = 0;
};
Device* g_dev = nullptr;

// Copies the frame out of the shared buffer _pBfr at once, because the receive double writes the
// reply over the same bytes. iLen covers the CRC too, as the expected frames are built with
// withCrc.
int iSendDouble(RtuNode*, int iLen) {
    g_dev->sent.emplace_back(_pBfr, _pBfr + iLen);
    return g_dev->iSendResult;
}
// Notes the node's address before anything can return, so an exchange without a reply is recorded
// as well. An exhausted queue and an empty entry both give -2, and a real entry gives its length,
// with the bytes left in _pBfr.
int iRecvDouble(RtuNode* pRtu) {
    g_dev->unitSeen.push_back(pRtu->lAddress);
    if (g_dev->replies.empty()) return -2;
    Bytes r = g_dev->replies.front();
    g_dev->replies.pop_front();
    if (r.empty()) return -2;
    std::memcpy(_pBfr, r.data(), r.size());
    return static_cast<int>(r.size());
}
void vNoClose(RtuNode*) {}
// The device stands in for the link on every test node.
const LinkOps kDeviceLink = {iSendDouble, iRecvDouble, iRecvDouble, vNoClose};

// One poll record in short form; polls() spreads the fields over the 16-byte layout that the code
// under test reads.
struct Rec {
    uint32_t reg;
    uint8_t fmt;
    int16_t count;
    int32_t db;
};

// Reply queue of the requester. No queue is opened under this number; the tests only compare it,
// to see that a conversion leaves iReplyId alone.
constexpr int32_t kConverterQueue = 4711;

// Swaps the program's globals (frame buffer, RTU list, count) for members of the fixture and puts
// the old values back afterwards. Those members live only as long as one test, so a global left
// pointing at them would dangle.
class ProtConvert : public ::testing::Test {
protected:
    void SetUp() override {
        savedBfr_ = _pBfr;
        savedList_ = ::_pRtuList;
        savedCount_ = _cRtu;
        // Leaves FRAME_HEAD_ROOM bytes in front of the frame and still FRAME_SIZE bytes from _pBfr
        // onwards, which is why frame_ is sized as the sum of both.
        _pBfr = frame_ + FRAME_HEAD_ROOM;
        g_dev = &dev_;
        // Unit 1 is added first and is therefore the node that rtu() returns. It has no poll table
        // until a test calls polls().
        addRtu(1);
    }
    void TearDown() override {
        _pBfr = savedBfr_;
        ::_pRtuList = savedList_;
        _cRtu = savedCount_;
        g_dev = nullptr;
    }

    // Appends a node and returns a reference to it. nodes_ is a deque, so adding another node
    // moves none of the earlier ones, and the references and pNext pointers already handed out
    // stay valid.
    RtuNode& addRtu(int32_t lAddress) {
        nodes_.emplace_back();
        RtuNode& n = nodes_.back();
        n.lAddress = lAddress;
        // More than one try, so that the tests counting a single sent frame show that a conversion
        // does not repeat itself.
        n.params.lTries = 3;
        n.params.lTimeout = 100;
        n.lCircuitType = CIRCUIT_TCP;
        // Points into the node itself, so a node must not be copied or moved once it is set up.
        n.pCircuit = &n.circuitStore;
        n.pLink = &kDeviceLink;
        n.pEngine = &kModbusEngine;
        relink();
        return n;
    }
    // Rebuilds the chain from the start in the order of nodes_, then publishes head and count
    // together, so the list and _cRtu cannot disagree after an addition.
    void relink() {
        RtuNode* prev = nullptr;
        for (auto& n : nodes_) {
            n.pNext = nullptr;
            if (prev) prev->pNext = &n;
            prev = &n;
        }
        ::_pRtuList = nodes_.empty() ? nullptr : &nodes_.front();
        _cRtu = static_cast<int32_t>(nodes_.size());
    }
    // Packs the records as register at 0, format at 4, count at 6, database address at 8 and -1 at
    // 12, 16 bytes apiece; byte 5 stays 0 from the fill. An empty list gives a table of length 0.
    void polls(RtuNode& n, const std::vector<Rec>& recs) {
        // A new table is added instead of reusing the last one, and the deque keeps older tables
        // in place, so a node that still points at one of them stays valid.
        tables_.emplace_back(recs.size() * 16, 0);
        Bytes& t = tables_.back();
        for (size_t i = 0; i < recs.size(); ++i) {
            uint8_t* p = t.data() + 16 * i;
            std::memcpy(p, &recs[i].reg, 4);
            p[4] = recs[i].fmt;
            std::memcpy(p + 6, &recs[i].count, 2);
            std::memcpy(p + 8, &recs[i].db, 4);
            const int32_t lNode = -1;
            std::memcpy(p + 12, &lNode, 4);
        }
        n.pPolls = t.data();
        n.params.lPollBytes = static_cast<int32_t>(t.size());
    }
    RtuNode& rtu() { return nodes_.front(); }

    // ProtConvertRequest: unit at 20, operation at 24, address at 28, count at 32, data from 40.
    void request(int32_t lUnit, int32_t lOp, int32_t lA, int32_t lN, const std::vector<int32_t>& vals = {}) {
        std::memset(&msg_, 0, sizeof msg_);
        msg_.lType = 77;
        msg_.uCmd = CMD_PROT_CONVERT | MSG_REPLY;
        msg_.iReplyId = kConverterQueue;
        auto w = msg_.writer();
        // Offsets into abData are 12 lower than offsets into the message, so 8 here is the unit at
        // 20.
        w.bSeek(8);
        w.i32(lUnit);
        w.i32(lOp);
        w.i32(lA);
        w.i32(lN);
        // Word at 36, sent as 0. Replies to some 32-bit reads carry a count there, see itemWord
        // below.
        w.i32(0);
        for (int32_t v : vals) w.i32(v);
    }
    // Takes an offset from the start of the message, as the replies are described, and subtracts
    // the 12 bytes in front of abData: word(24) reads abData + 12, the operation.
    int32_t word(size_t off) const {
        int32_t v;
        std::memcpy(&v, msg_.abData + (off - 12), 4);
        return v;
    }
    bool error() const { return saltrune::bRefused(msg_); }

    ModuleMessage msg_{};
    alignas(8) uint8_t frame_[FRAME_SIZE + FRAME_HEAD_ROOM] = {};
    std::deque<RtuNode> nodes_;
    std::deque<Bytes> tables_;
    Device dev_;
    uint8_t* savedBfr_ = nullptr;
    ::RtuNode* savedList_ = nullptr;
    int32_t savedCount_ = 0;
};

// ------------------------------------------------------------- requests

TEST_F(ProtConvert, RequestBytes) {
    // The register sent is the record's own plus the distance of lA from the record's database
    // address. For "read coils", 52 - 50 = 2 gives 00 02; for "read 32-bit registers", 40101 is
    // offset 100 and 102 - 100 adds 2, giving 00 66.
    struct {
        const char* name;
        std::vector<Rec> recs;
        // Operation 1 reads and 2 writes; lA is a database address, not a register, and lN counts
        // points. Format 9 takes two registers a point, so 10 points ask for 00 14, while format 8
        // asks for as many registers as points.
        int32_t op, lA, lN;
        // Values to write, one 32-bit word a point. Coils are packed from the lowest bit: the ten
        // values of "write 10 coils" become 03 and 02, the last being bit 1 of the second byte. A
        // 16-bit register takes the low half, so 0x7FFF00FF is sent as 00 FF.
        std::vector<int32_t> vals;
        const char* request;  // without CRC
    } cases[] = {
        {"read coils", {{1, 0, 16, 50}}, 1, 52, 3, {}, "01 01 00 02 00 03"},
        {"read inputs", {{10001, 0, 8, 60}}, 1, 60, 8, {}, "01 02 00 00 00 08"},
        {"read input registers", {{30001, 4, 4, 70}}, 1, 71, 2, {}, "01 04 00 01 00 02"},
        {"read holding registers", {{40001, 4, 10, 100}}, 1, 100, 10, {}, "01 03 00 00 00 0A"},
        {"read pairs asks twice the registers", {{40001, 9, 10, 100}}, 1, 100, 10, {}, "01 03 00 00 00 14"},
        {"read 32-bit registers", {{40101, 8, 10, 100}}, 1, 102, 2, {}, "01 03 00 66 00 02"},
        {"read at database address 0", {{1, 0, 8, 0}}, 1, 0, 8, {}, "01 07"},
        {"write 3 coils", {{1, 0, 16, 50}}, 2, 50, 3, {1, 0, 1}, "01 0F 00 00 00 03 01 05"},
        {"write 10 coils", {{1, 0, 16, 50}}, 2, 51, 10, {1, 1, 0, 0, 0, 0, 0, 0, 0, 1},
         "01 0F 00 01 00 0A 02 03 02"},
        {"write registers HL", {{40001, 4, 10, 100}}, 2, 101, 2, {0x1234, 0x5678},
         "01 10 00 01 00 02 04 12 34 56 78"},
        {"write registers LH", {{40001, 3, 10, 100}}, 2, 101, 2, {0x1234, 0x5678},
         "01 10 00 01 00 02 04 34 12 78 56"},
        {"write one register", {{40001, 4, 10, 100}}, 2, 100, 1, {0x7FFF00FF}, "01 10 00 00 00 01 02 00 FF"},
        {"write 32-bit HLhl", {{40101, 8, 10, 100}}, 2, 100, 1, {0x11223344}, "01 10 00 64 00 01 04 11 22 33 44"},
        {"write 32-bit pair lhLH", {{40101, 9, 10, 100}}, 2, 100, 1, {0x11223344},
         "01 10 00 64 00 02 04 44 33 22 11"},
        {"trigger records are skipped", {{40001, 4, -10, 100}, {40201, 4, 10, 100}}, 1, 100, 1, {},
         "01 03 00 C8 00 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a fresh Device drops the frames and replies of the previous case, while g_dev
        // keeps pointing at the same object.
        dev_ = Device{};
        polls(rtu(), c.recs);
        request(1, c.op, c.lA, c.lN, c.vals);
        // The same write answer is queued for reads and writes alike. It only ends the exchange;
        // this test looks at what was sent and not at the result.
        dev_.replies.push_back(withCrc(hex("01 10 00 00 00 01")));
        iProtConvert(&msg_);
        ASSERT_EQ(dev_.sent.size(), 1u);
        EXPECT_EQ(show(dev_.sent[0]), show(withCrc(hex(c.request))));
        // The node remembers the function code of the request, which is the second byte of the
        // frame after the unit.
        EXPECT_EQ(rtu().bLastFunction, hex(c.request)[1]);
    }
}

// Unit 17 has no node, so the node with address 0 serves it with its own poll table. Unit 1 gets
// an empty table, so the record used can only come from node 0.
TEST_F(ProtConvert, UnknownUnitUsesRtuZero) {
    RtuNode& zero = addRtu(0);
    polls(zero, {{40001, 4, 10, 100}});
    polls(rtu(), {});
    request(17, 1, 100, 2);
    dev_.replies.push_back(withCrc(hex("11 03 04 00 01 00 02")));
    // A read reply measures 52 bytes plus 4 for each point asked for, here two.
    EXPECT_EQ(iProtConvert(&msg_), 52 + 8);
    ASSERT_EQ(dev_.sent.size(), 1u);
    EXPECT_EQ(show(dev_.sent[0]), show(withCrc(hex("11 03 00 00 00 02"))));
    EXPECT_EQ(dev_.unitSeen, (std::vector<int32_t>{17}));  // the reply is matched against unit 17
    EXPECT_EQ(zero.lAddress, 0);                          // and the template keeps its own number
    EXPECT_FALSE(error());
}

// The list still holds unit 1 from SetUp. With neither a node 17 nor a node 0 to stand in, the
// call returns a negative error and builds no answer.
TEST_F(ProtConvert, NoRtuAtAll) {
    request(17, 1, 100, 2);
    EXPECT_EQ(iProtConvert(&msg_), -ERR_NOT_FOUND);
    EXPECT_TRUE(dev_.sent.empty());
}

TEST_F(ProtConvert, RequestsThatSendNothing) {
    // These records cover database addresses 100 to 109 and 200 to 209. A request must fit wholly
    // inside one: 105 to 114 runs over the end, and 99 to 100 starts one too early.
    polls(rtu(), {{40001, 4, 10, 100}, {30001, 4, 10, 200}});
    struct {
        const char* name;
        int32_t op, lA, lN;
        int32_t opAfter;
    } cases[] = {
        {"no covering record", 1, 105, 10, 1 + 32},
        {"range beyond the record", 2, 99, 2, 2 + 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        request(1, c.op, c.lA, c.lN, {1, 2});
        // Unlike an unknown unit, an uncovered range is answered with a full 48-byte reply: the
        // error shows in the message, and 32 is added to the operation word.
        EXPECT_EQ(iProtConvert(&msg_), 48);
        EXPECT_TRUE(dev_.sent.empty());
        EXPECT_TRUE(error());
        EXPECT_EQ(word(24), c.opAfter);
        EXPECT_EQ(msg_.iReplyId, kConverterQueue);
    }
}

// Read-only items and addresses past 65535 are refused as a range error (error 2).
TEST_F(ProtConvert, ReadOnlyAndOutOfRangeItemsAreRangeErrors) {
    // The third record starts at register offset 65530 for database address 400, so 405 is offset
    // 65535, the last one, and 406 falls outside. Reading 3 points from 404 would need offsets
    // 65534 to 65536 and is refused as a whole.
    polls(rtu(), {{30001, 4, 10, 200}, {10001, 0, 16, 300}, {40001 + 65530, 4, 10, 400}});
    struct {
        const char* name;
        int32_t op, lA, lN;
    } cases[] = {
        {"write to input registers", 2, 200, 1},
        {"write to discrete inputs", 2, 300, 2},
        {"write past the last register", 2, 406, 1},
        {"write ending past the last register", 2, 405, 2},
        {"read past the last register", 1, 406, 1},
        {"read ending past the last register", 1, 404, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        request(1, c.op, c.lA, c.lN, {1, 2, 3});
        EXPECT_EQ(iProtConvert(&msg_), -ERR_NOT_FOUND);
        EXPECT_TRUE(dev_.sent.empty());
    }
    // The last register there is.
    dev_ = Device{};
    request(1, 2, 405, 1, {7});
    dev_.replies.push_back(withCrc(hex("01 10 FF FF 00 01")));
    EXPECT_EQ(iProtConvert(&msg_), 48);
    ASSERT_EQ(dev_.sent.size(), 1u);
    EXPECT_EQ(show(dev_.sent[0]), show(withCrc(hex("01 10 FF FF 00 01 02 00 07"))));
}

// Conversion makes one attempt whatever the tries, also with none at all.
TEST_F(ProtConvert, ZeroTriesStillMakeTheOneAttempt) {
    polls(rtu(), {{40001, 4, 10, 100}});
    rtu().params.lTries = 0;
    request(1, 1, 100, 1);
    dev_.replies.push_back(withCrc(hex("01 03 02 00 05")));
    EXPECT_EQ(iProtConvert(&msg_), 52 + 4);
    EXPECT_EQ(dev_.sent.size(), 1u);
    EXPECT_FALSE(error());
}

// Operation 3 is neither read nor write. It returns 16 with no error and no frame, even though a
// record covers the address.
TEST_F(ProtConvert, OtherOperationsAreOnlyAcknowledged) {
    polls(rtu(), {{40001, 4, 10, 100}});
    request(1, 3, 100, 1);
    EXPECT_EQ(iProtConvert(&msg_), 16);
    EXPECT_TRUE(dev_.sent.empty());
    EXPECT_FALSE(error());
}

TEST_F(ProtConvert, OversizedRequestsAreRefused) {
    // Counts of 0x7FFF make the records wide enough for every request below, so a refusal comes
    // from the size of the request and not from a missing record.
    polls(rtu(), {{40001, 4, 0x7FFF, 100}, {1, 0, 0x7FFF, 0x10000}, {40001, 17, 0x7FFF, 0x20000},
                  {40001, 16, 0x7FFF, 0x30000}});
    // An item takes 4 bytes, a text slot 32, and the sixteen bits of a register 64. The largest
    // reads accepted below thus fill 4004, 4000 and 3968 bytes; one point more would need 4008,
    // 4032 and 4032.
    struct {
        const char* name;
        int32_t op, lA, lN;
    } cases[] = {
        {"no points", 1, 100, 0},
        {"negative count", 1, 100, -1},
        {"read beyond a reply", 1, 100, 1002},
        {"text beyond a reply", 1, 0x20000, 126},
        {"register bits beyond a reply", 1, 0x30000, 63},
        {"write registers beyond a request", 2, 100, 128},
        {"write coils beyond a request", 2, 0x10000, 1005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        request(1, c.op, c.lA, c.lN);
        EXPECT_EQ(iProtConvert(&msg_), -ERR_INVALID);
        EXPECT_TRUE(dev_.sent.empty());
    }
    // The largest read of each kind still goes out.
    for (auto [lA, lN] : {std::pair{100, 1001}, std::pair{0x20000, 125}, std::pair{0x30000, 62}}) {
        dev_ = Device{};
        request(1, 1, lA, lN);
        // No reply is queued, so the exchange itself fails. Only the fact that a frame went out
        // matters here.
        iProtConvert(&msg_);
        EXPECT_EQ(dev_.sent.size(), 1u);
    }
}

// ------------------------------------------------------------- replies

TEST_F(ProtConvert, FailedExchangesMarkTheOperation) {
    polls(rtu(), {{40001, 4, 10, 100}});
    // How a failure changes the operation word: 32 stands for no reply, 64 for a reply that cannot
    // be used, and then the third byte of the frame is added times 256. Exception 2 to a read
    // gives 1 + 64 + 512 = 577. The short frame 01 03 07 is treated alike, with 7 as its code.
    struct {
        const char* name;
        int32_t op;
        Bytes reply;
        int32_t opAfter;
    } cases[] = {
        {"exception 2 to a read", 1, withCrc(hex("01 83 02")), 1 + 64 + 512},
        {"exception 4 to a write", 2, withCrc(hex("01 90 04")), 2 + 64 + 1024},
        {"no reply", 1, {}, 1 + 32},
        {"short reply", 1, hex("01 03 07"), 1 + 64 + 7 * 256},
        {"exception frame too long", 1, hex("01 83 03 00 00 00"), 1 + 64 + 3 * 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        request(1, c.op, 100, 1, {5});
        dev_.replies.push_back(c.reply);
        EXPECT_EQ(iProtConvert(&msg_), 48);
        EXPECT_EQ(dev_.sent.size(), 1u);  // one attempt, whatever the tries
        EXPECT_TRUE(error());
        EXPECT_EQ(word(24), c.opAfter);
        EXPECT_EQ(msg_.iReplyId, kConverterQueue);
    }
}

// A send that fails is told apart from a missing reply: the answer is still 48 bytes, but without
// the error mark and with the operation word as it was.
TEST_F(ProtConvert, FailedSendIsAnsweredWithoutStatus) {
    polls(rtu(), {{40001, 4, 10, 100}});
    dev_.iSendResult = -2;
    request(1, 1, 100, 1);
    EXPECT_EQ(iProtConvert(&msg_), 48);
    EXPECT_FALSE(error());
    EXPECT_EQ(word(24), 1);
}

TEST_F(ProtConvert, GoodWriteAnswers48) {
    polls(rtu(), {{40001, 4, 10, 100}});
    request(1, 2, 100, 2, {1, 2});
    dev_.replies.push_back(withCrc(hex("01 10 00 00 00 02")));
    EXPECT_EQ(iProtConvert(&msg_), 48);
    EXPECT_FALSE(error());
    EXPECT_EQ(word(24), 2);
}

// Reads one record in each format and compares the items from offset 40 on. Registers are not
// sign-extended, so FF FE becomes 0xFFFE, and the status byte 5A gives its bits from the lowest
// up: 0 1 0 1 1 0 1 0.
TEST_F(ProtConvert, ReadReplyItemsPerFormat) {
    struct {
        const char* name;
        Rec rec;
        int32_t lN;
        const char* reply;  // without CRC
        // Expected words from offset 40. One register of format 15 or 16 spreads over sixteen of
        // them. 80 01 reads the same in both bit orders, so 00 06 is there to show that format 15
        // starts with the lowest bit.
        std::vector<uint32_t> items;
        // Follows the points requested, not the items found: three points with data for two still
        // give 52 + 12 = 64, and one register of bits gives 56.
        int size;
        // The number of points for the little-32 formats 5, 6 and 10; 0 for the others in this
        // table.
        int32_t itemWord;  // word at 36
    } cases[] = {
        {"16-bit HL", {40001, 4, 10, 100}, 2, "01 03 04 00 0A FF FE", {10, 0xFFFE}, 60, 0},
        {"16-bit LH", {40001, 3, 10, 100}, 2, "01 03 04 0A 00 FE FF", {10, 0xFFFE}, 60, 0},
        {"coils LSB first", {1, 0, 16, 100}, 3, "01 01 01 05", {1, 0, 1}, 64, 0},
        {"status byte", {1, 0, 8, 0}, 8, "01 07 5A", {0, 1, 0, 1, 1, 0, 1, 0}, 84, 0},
        {"register bits MSB first", {40001, 16, 1, 100}, 1, "01 03 02 80 01",
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 56, 0},
        {"register bits LSB first", {40001, 15, 1, 100}, 1, "01 03 02 80 01",
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 56, 0},
        {"register bits LSB first, low bits", {40001, 15, 1, 100}, 1, "01 03 02 00 06",
         {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 56, 0},
        {"little-32 lhLH", {40001, 5, 4, 100}, 1, "01 03 04 44 33 22 11", {0x11223344}, 56, 1},
        {"little-32 hlHL", {40001, 6, 4, 100}, 1, "01 03 04 33 44 11 22", {0x11223344}, 56, 1},
        {"little-32 pair hlHL", {40001, 10, 4, 100}, 2, "01 03 08 33 44 11 22 00 01 00 00",
         {0x11223344, 1}, 60, 2},
        {"big-32 LHlh", {40001, 7, 4, 100}, 1, "01 03 04 22 11 44 33", {0x11223344}, 56, 0},
        {"big-32 HLhl", {40001, 8, 4, 100}, 1, "01 03 04 11 22 33 44", {0x11223344}, 56, 0},
        {"big-32 pair HLhl", {40001, 12, 4, 100}, 1, "01 03 04 11 22 33 44", {0x11223344}, 56, 0},
        {"short data gives fewer items", {40001, 4, 10, 100}, 3, "01 03 04 00 01 00 02", {1, 2}, 64, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        polls(rtu(), {c.rec});
        request(1, 1, c.rec.db, c.lN);
        dev_.replies.push_back(withCrc(hex(c.reply)));
        EXPECT_EQ(iProtConvert(&msg_), c.size);
        EXPECT_FALSE(error());
        for (size_t i = 0; i < c.items.size(); ++i)
            EXPECT_EQ(static_cast<uint32_t>(word(40 + 4 * i)), c.items[i]) << "item " << i;
        // Two zero words are expected behind the last item. With short data the first of them is
        // the slot of the point that got no value.
        const size_t end = 40 + 4 * c.items.size();
        EXPECT_EQ(word(end), 0);
        EXPECT_EQ(word(end + 4), 0);
        EXPECT_EQ(word(36), c.itemWord);
    }
}

// A text point fills a slot of 32 bytes, whatever the length of the text. Format 2 swaps the two
// characters of a register, so 41 42 comes out as BA.
TEST_F(ProtConvert, TextSlots) {
    struct {
        uint8_t fmt;
        const char* reply;
        std::string text;
    } cases[] = {
        {1, "01 03 08 41 42 43 44 45 46 47 48", "ABCDEFGH"},
        {2, "01 03 08 41 42 43 44 45 46 47 48", "BADCFEHG"},
        {13, "01 03 10 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66", "0123456789abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        dev_ = Device{};
        polls(rtu(), {{40001, c.fmt, 4, 100}});
        request(1, 1, 100, 1);
        // request() leaves the message zeroed, so the slot and the words behind it are filled with
        // 0xEE first. The zeros checked below must then have been written by the conversion.
        std::memset(msg_.abData + 28, 0xEE, 64);
        dev_.replies.push_back(withCrc(hex(c.reply)));
        EXPECT_EQ(iProtConvert(&msg_), 52 + 32);
        const char* slot = reinterpret_cast<const char*>(msg_.abData + 28);
        EXPECT_EQ(std::string(slot, c.text.size()), c.text);
        for (size_t i = c.text.size(); i < 32; ++i) EXPECT_EQ(slot[i], 0) << i;
        EXPECT_EQ(word(72), 0);
        EXPECT_EQ(word(76), 0);
    }
}

TEST_F(ProtConvert, ByteCountBeyondTheFrameIsBounded) {
    polls(rtu(), {{40001, 4, 10, 100}});
    // Four points are asked for but the frame holds two, so the last two items must be 0 and not
    // bytes from behind the frame. The final 00 00 sits where the CRC belongs and is not taken as
    // data.
    request(1, 1, 100, 4);
    dev_.replies.push_back(hex("01 03 FF 00 07 00 08 00 00"));  // claims 255 bytes, carries 4
    EXPECT_EQ(iProtConvert(&msg_), 52 + 16);
    EXPECT_EQ(word(40), 7);
    EXPECT_EQ(word(44), 8);
    EXPECT_EQ(word(48), 0);
    EXPECT_EQ(word(52), 0);
}

}  // namespace
}  // namespace master
