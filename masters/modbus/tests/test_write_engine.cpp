// Write commands and pass-through: the request bytes for every write form,
// the answer checks, retries that send every value, writes split over
// several requests, bits of registers read and written back, pass-through
// framing on a serial line (a socket pair stands in for the port) and the
// refusals of requests that cannot be carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "exchange_steps.hpp"
#include "master.hpp"
#include "skeleton.hpp"
#include "modbus.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/module.hpp"
#include "hex_bytes.hpp"

namespace master {
namespace {

using modbus_test::Bytes;
using modbus_test::hex;
using modbus_test::withCrc;
using modbus_test::show;

// A scripted device: what was sent, and what it answers (bytes, or a receiver code).
struct Reply {
    // A non-empty frame wins over iCode: it is copied into the frame buffer and its size becomes
    // the receiver's result.
    Bytes bytes;
    int iCode = 0;  // used when bytes is empty
};
struct Device {
    // Holds one entry per send call, so retries and split writes can be counted and compared byte
    // by byte.
    std::vector<Bytes> sent;
    std::deque<Reply> replies;
    // Returned by every send while it is set. The frame is recorded all the same, so a test can
    // count the attempts that failed.
    int iSendResult = 0;
    int iPeerFd = -1;             // serial pass-through: the far end of the line
    Bytes lineReply;              // written to the line after each send
};
// The link functions are plain function pointers that get only the node, so they reach the
// scripted device through this pointer. Tests reset the device by assigning to dev_ in place,
// which keeps the pointer valid.
Device* g_dev = nullptr;

int iSendDouble(RtuNode*, int iLen) {
    // The frame must be copied here, because the next receive writes its answer into the same
    // buffer.
    g_dev->sent.emplace_back(_pBfr, _pBfr + iLen);
    // The answer is put on the line before the engine starts to receive, so the real receiver
    // finds it waiting and no second thread is needed.
    if (g_dev->iPeerFd >= 0 && !g_dev->lineReply.empty()) {
        EXPECT_EQ(write(g_dev->iPeerFd, g_dev->lineReply.data(), g_dev->lineReply.size()),
                  static_cast<ssize_t>(g_dev->lineReply.size()));
    }
    return g_dev->iSendResult;
}
int iRecvDouble(RtuNode*) {
    // An exhausted script answers -2, the same code the tests use for no reply. A request the test
    // did not plan for therefore shows up as a failed command, not as a hang.
    if (g_dev->replies.empty()) return -2;
    Reply r = g_dev->replies.front();
    g_dev->replies.pop_front();
    if (r.bytes.empty()) return r.iCode;
    std::memcpy(_pBfr, r.bytes.data(), r.bytes.size());
    return static_cast<int>(r.bytes.size());
}
void vNoClose(RtuNode*) {}
// The device stands in for the link; on a serial line the pass-through
// reply is read from the line by the real receiver.
const LinkOps kDeviceLink = {iSendDouble, iRecvDouble, iRecvDouble, vNoClose};
// The slots are send, receive, pass-through receive and close. Only the third differs from the
// table above.
const LinkOps kDeviceLine = {iSendDouble, iRecvDouble, iModRecvPassCom, vNoClose};

// The part of a poll record that the tests vary; polls() lays it out in the 16-byte form the
// engine reads.
struct Rec {
    // Item number with the area in its leading digit: 40001 is holding register 0 on the wire,
    // 30001 input register 0, 10001 discrete input 0 and 1 is coil 0.
    uint32_t reg;
    uint8_t fmt;
    // A negative count marks a trigger record, which writes must pass over even when its addresses
    // match.
    int16_t count;
    // Address of the record's first point. Point k is written at address db + k, whatever number
    // of registers a point takes.
    int32_t db;
};

class WriteEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine works through the globals _pMsg and _pBfr. They are saved here and put back
        // in TearDown, so no later test is left pointing into a destroyed fixture.
        savedMsg_ = _pMsg;
        savedBfr_ = _pBfr;
        _pMsg = &msg_;
        // The frame starts behind the head room, so bytes can be put in front of it without
        // leaving frame_.
        _pBfr = frame_ + FRAME_HEAD_ROOM;
        std::memset(&msg_, 0, sizeof msg_);
        g_dev = &dev_;
        rtu_.lAddress = 1;
        rtu_.pLink = &kDeviceLink;
        rtu_.pEngine = &kModbusEngine;
        // With a single try, one scripted reply decides the result. Tests about retries raise this
        // themselves.
        rtu_.params.lTries = 1;
        rtu_.params.lTimeout = 300;
        rtu_.lCircuitType = CIRCUIT_TCP;
        rtu_.pCircuit = &rtu_.circuitStore;
        rtu_.pCircuit->lSemOrCountdown = -1;
        // pass() sets this global and does not clear it, so each test has to start from 0.
        _lPThruCmd = 0;
    }
    void TearDown() override {
        _pMsg = savedMsg_;
        _pBfr = savedBfr_;
        g_dev = nullptr;
        for (int fd : fds_) close(fd);
    }

    void polls(const std::vector<Rec>& recs) {
        // Each record takes 16 bytes: register at 0, format at 4, count at 6, address at 8 and
        // node at 12. Byte 5 stays zero from the assign.
        table_.assign(recs.size() * 16, 0);
        for (size_t i = 0; i < recs.size(); ++i) {
            uint8_t* p = table_.data() + 16 * i;
            std::memcpy(p, &recs[i].reg, 4);
            p[4] = recs[i].fmt;
            std::memcpy(p + 6, &recs[i].count, 2);
            std::memcpy(p + 8, &recs[i].db, 4);
            const int32_t lNode = -1;
            std::memcpy(p + 12, &lNode, 4);
        }
        // The node only borrows the table, so table_ must outlive the command, and a new table
        // needs a new call of polls() to renew pointer and length. An empty list gives length 0,
        // which is how the tests reach the no-record cases.
        rtu_.pPolls = table_.data();
        rtu_.params.lPollBytes = static_cast<int32_t>(table_.size());
    }
    // RtuWriteRequest: RTU at 12, address at 16, count at 20, values from 24.
    void write(int32_t lA, int32_t lN, const std::vector<int32_t>& vals) {
        // The offsets above count from the start of the message. abData begins at 12, so the RTU
        // is at abData + 0 and the values start at abData + 12. Values of an earlier, longer write
        // are not cleared.
        auto w = msg_.writer();
        w.i32(rtu_.lAddress);
        w.i32(lA);
        w.i32(lN);
        for (int32_t v : vals) w.i32(v);
    }
    // Here lN counts text points, not characters: one point of format 1 takes 8 characters. The
    // header goes out with no values, and the raw text is then laid where the values would be.
    void writeText(int32_t lA, int32_t lN, const std::string& text) {
        write(lA, lN, {});
        std::memcpy(msg_.abData + 12, text.data(), text.size());
    }
    void pass(const Bytes& req) {
        // A pass-through request holds the RTU at abData + 0, the byte count at + 4 and the raw
        // bytes from + 8. ModPass puts its answer in the same places.
        auto w = msg_.writer();
        w.i32(rtu_.lAddress);
        w.u32(static_cast<uint32_t>(req.size()));
        std::memcpy(msg_.abData + 8, req.data(), req.size());
        _uRequestLen = uSendLen(8 + req.size());  // as the request loop received it
        _lPThruCmd = 1;
    }
    // After ModPass the count field holds the reply length, or -1 when there is none. Before the
    // call it still holds the request's count.
    int32_t passLen() const {
        int32_t v;
        std::memcpy(&v, msg_.abData + 4, 4);
        return v;
    }
    Bytes passBytes(int n) const { return Bytes(msg_.abData + 8, msg_.abData + 8 + n); }
    void serialLine() {
        // sv[0] plays the port the master reads and sv[1] the device's end. fds_ is overwritten
        // below, so a caller that opens a second line must close the first pair beforehand.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // A read on an empty line must return at once; a blocking one would hang the tests in
        // which the device stays silent.
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        fds_ = {sv[0], sv[1]};
        rtu_.lCircuitType = CIRCUIT_SERIAL;
        rtu_.pLink = &kDeviceLine;
        rtu_.iHandle = sv[0];
        dev_.iPeerFd = sv[1];
    }
    // The same function-16 answer serves every write form, coils and single registers included.
    // The tests using it look at the request bytes and do not depend on the reply repeating them.
    void echoOk() { dev_.replies.push_back({withCrc(hex("01 10 00 00 00 01")), 0}); }

    ModuleMessage msg_{};
    alignas(8) uint8_t frame_[FRAME_SIZE + FRAME_HEAD_ROOM] = {};
    RtuNode rtu_;
    Device dev_;
    Bytes table_;
    std::vector<int> fds_;
    ModuleMessage* savedMsg_ = nullptr;
    uint8_t* savedBfr_ = nullptr;
};

// ----------------------------------------------------------- write forms

struct WriteCase {
    const char* name;
    std::vector<Rec> recs;
    // Copied to the node's params.uFlags for the case.
    uint32_t flags;
    int32_t lA, lN;
    std::vector<int32_t> vals;
    const char* request;  // without CRC
};

TEST_F(WriteEngine, RequestBytesForEachWriteForm) {
    // Item 1 at address 100 makes point 103 coil 3, sent as 00 03. In the register records below,
    // point 202 is register 2 in the same way.
    const std::vector<Rec> coils = {{1, 0, 16, 100}};
    const std::vector<Rec> regs4 = {{40001, 4, 10, 200}};
    const std::vector<Rec> regs3 = {{40001, 3, 10, 200}};
    // Coils 1,0,1,1,0,0,0,0,1,1 pack to 1+4+8 = 0D and 03. A 32-bit register counts as one
    // register of four bytes: 40101 is offset 100, so point 301 is 101 = 65 with quantity 1. A
    // pair uses two 16-bit registers per point, so the same point is 100 + 2 = 66 with quantity 2.
    // An address without a record is its own item number, and above a 32-bit record it takes four
    // bytes too: 40100 is 63, two values, 8 bytes.
    const WriteCase cases[] = {
        {"coil on", coils, 0, 103, 1, {1}, "01 05 00 03 FF 00"},
        {"coil off", coils, 0, 103, 1, {0}, "01 05 00 03 00 00"},
        {"any non-zero is on", coils, 0, 100, 1, {-7}, "01 05 00 00 FF 00"},
        {"single coil as multiple", coils, RTUF_MULTI_COIL, 103, 1, {1}, "01 0F 00 03 00 01 01 01"},
        {"coils packed LSB first", coils, 0, 100, 10, {1, 0, 1, 1, 0, 0, 0, 0, 1, 1},
         "01 0F 00 00 00 0A 02 0D 03"},
        {"single register", regs4, 0, 202, 1, {0x1234}, "01 06 00 02 12 34"},
        {"single register LH still high first", regs3, 0, 202, 1, {0x1234}, "01 06 00 02 12 34"},
        {"single register low 16 bits", regs4, 0, 200, 1, {0x7FFF0102}, "01 06 00 00 01 02"},
        {"registers HL", regs4, 0, 200, 2, {0x0102, 0xA0B0}, "01 10 00 00 00 02 04 01 02 A0 B0"},
        {"registers LH", regs3, 0, 200, 2, {0x0102, 0xA0B0}, "01 10 00 00 00 02 04 02 01 B0 A0"},
        {"32-bit lhLH", {{40101, 5, 4, 300}}, 0, 301, 1, {0x11223344}, "01 10 00 65 00 01 04 44 33 22 11"},
        {"32-bit hlHL", {{40101, 6, 4, 300}}, 0, 301, 1, {0x11223344}, "01 10 00 65 00 01 04 33 44 11 22"},
        {"32-bit LHlh", {{40101, 7, 4, 300}}, 0, 301, 1, {0x11223344}, "01 10 00 65 00 01 04 22 11 44 33"},
        {"32-bit HLhl", {{40101, 8, 4, 300}}, 0, 301, 1, {0x11223344}, "01 10 00 65 00 01 04 11 22 33 44"},
        // Point k of a pair record sits at D + 2k, where the poll reads it.
        {"pair HLhl", {{40101, 12, 4, 300}}, 0, 301, 1, {0x11223344}, "01 10 00 66 00 02 04 11 22 33 44"},
        {"pair LHlh, third point", {{40101, 11, 4, 300}}, 0, 302, 1, {0x11223344}, "01 10 00 68 00 02 04 22 11 44 33"},
        {"pair lhLH, two points", {{40101, 9, 4, 300}}, 0, 300, 2, {0x11223344, 0x55667788},
         "01 10 00 64 00 04 08 44 33 22 11 88 77 66 55"},
        {"pair offset doubles the step", {{40101, 12, 4, 300}}, RTUF_PAIR_OFFSET, 301, 1, {0x11223344},
         "01 10 00 66 00 02 04 11 22 33 44"},
        {"pair offset at the record start", {{40101, 12, 4, 300}}, RTUF_PAIR_OFFSET, 300, 1, {1},
         "01 10 00 64 00 02 04 00 00 00 01"},
        {"pair offset ignored by 32-bit registers", {{40101, 8, 4, 300}}, RTUF_PAIR_OFFSET, 301, 1, {1},
         "01 10 00 65 00 01 04 00 00 00 01"},
        {"offset-addressed coil", {{40021, 0x80, 8, 500}}, 0, 502, 1, {1}, "01 05 00 16 FF 00"},
        {"no record: coil", {}, 0, 5, 1, {1}, "01 05 00 04 FF 00"},
        {"no record: coils", {}, 0, 5, 2, {1, 1}, "01 0F 00 04 00 02 01 03"},
        {"no record: register", {}, 0, 40010, 1, {0xBEEF}, "01 06 00 09 BE EF"},
        {"no record: registers", {}, 0, 40010, 2, {1, 2}, "01 10 00 09 00 02 04 00 01 00 02"},
        {"no record above a 32-bit record", {{40001, 5, 2, 40050}}, 0, 40100, 2, {0x11223344, 0x55667788},
         "01 10 00 63 00 02 08 33 44 11 22 77 88 55 66"},
        {"no record below a 32-bit record", {{40001, 5, 2, 40050}}, 0, 40040, 1, {0x1234},
         "01 06 00 27 12 34"},
        {"trigger records are skipped", {{40001, 4, -4, 200}, {40101, 4, 4, 200}}, 0, 201, 1, {7},
         "01 06 00 65 00 07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops frames and unused replies of the previous case, so the count of one request below
        // belongs to this case alone.
        dev_ = Device{};
        polls(c.recs);
        // The node lives through the whole loop, so flags must be set for each case, also when
        // they are 0.
        rtu_.params.uFlags = c.flags;
        write(c.lA, c.lN, c.vals);
        echoOk();
        EXPECT_EQ(ModCmd(&rtu_), 0);
        ASSERT_EQ(dev_.sent.size(), 1u);
        EXPECT_EQ(show(dev_.sent[0]), show(withCrc(hex(c.request))));
        // The node keeps the function code of the request, which is the second byte of the frame.
        EXPECT_EQ(rtu_.bLastFunction, hex(c.request)[1]);
    }
}

TEST_F(WriteEngine, TextPointsAreCopiedAndSwapped) {
    struct {
        // Format 1 copies the characters in order and format 2 swaps the two in each register.
        // Both take 8 characters, so 4 registers per point; format 13 takes 16 characters, so 8
        // registers and byte count 10 hex. Register 40201 is offset 200 = C8.
        uint8_t fmt;
        const char* text;
        const char* request;
    } cases[] = {
        {1, "ABCDEFGH", "01 10 00 C8 00 04 08 41 42 43 44 45 46 47 48"},
        {2, "ABCDEFGH", "01 10 00 C8 00 04 08 42 41 44 43 46 45 48 47"},
        {13, "0123456789abcdef",
         "01 10 00 C8 00 08 10 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        dev_ = Device{};
        polls({{40201, c.fmt, 2, 600}});
        writeText(600, 1, c.text);
        echoOk();
        EXPECT_EQ(ModCmd(&rtu_), 0);
        ASSERT_EQ(dev_.sent.size(), 1u);
        EXPECT_EQ(show(dev_.sent[0]), show(withCrc(hex(c.request))));
    }
}

TEST_F(WriteEngine, UnitAddressIsTheLowByteOfTheRtu) {
    // The message carries the full 0x0211, but a frame has one byte for the unit, so 0x11 goes
    // out.
    rtu_.lAddress = 0x0211;
    polls({{40001, 4, 10, 200}});
    write(200, 1, {5});
    echoOk();
    EXPECT_EQ(ModCmd(&rtu_), 0);
    ASSERT_EQ(dev_.sent.size(), 1u);
    EXPECT_EQ(show(dev_.sent[0]), show(withCrc(hex("11 06 00 00 00 05"))));
}

// ----------------------------------------------------------- reply checks

TEST_F(WriteEngine, ReplyChecks) {
    struct {
        const char* name;
        Reply reply;
        // Exception codes are translated, not passed on: 02 gives 6, 04 gives 2, 06 gives 5 and 0C
        // gives 8. Receiver codes 0, -1 and -2 all become 2, while -3 gives 3 and -4 gives 4. An
        // exception frame is exactly 5 bytes with its CRC, so one of 6 bytes counts as a bad
        // reply, 3.
        int result;
    } cases[] = {
        {"echo", {withCrc(hex("01 06 00 00 00 05")), 0}, 0},
        {"illegal address", {withCrc(hex("01 86 02")), 0}, 6},
        {"device failure", {withCrc(hex("01 86 04")), 0}, 2},
        {"busy", {withCrc(hex("01 86 06")), 0}, 5},
        {"hardware", {withCrc(hex("01 86 0C")), 0}, 8},
        {"illegal value", {withCrc(hex("01 86 03")), 0}, 3},
        {"exception frame of 6 bytes", {hex("01 86 02 00 00 00"), 0}, 3},
        {"short frame", {hex("01 06 00 00"), 0}, 3},
        {"no reply", {{}, -2}, 2},
        {"receive error", {{}, -1}, 2},
        {"nothing at all", {{}, 0}, 2},
        {"bad MBAP", {{}, -3}, 3},
        {"framing", {{}, -4}, 4},
    };
    polls({{40001, 4, 10, 200}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        write(200, 1, {5});
        dev_.replies.push_back(c.reply);
        EXPECT_EQ(ModCmd(&rtu_), c.result);
        EXPECT_EQ(dev_.sent.size(), 1u);
    }
}

// Quantity field of each function-16 request that went out.
std::vector<int> quantities(const Device& d) {
    std::vector<int> q;
    // The quantity is in bytes 4 and 5, high byte first. A frame too short to have one gives -1,
    // so the comparison fails instead of reading past its end.
    for (const auto& s : d.sent) q.push_back(s.size() > 5 ? (s[4] << 8) | s[5] : -1);
    return q;
}

TEST_F(WriteEngine, RetriesSendEveryValue) {
    polls({{40001, 4, 10, 200}});
    rtu_.params.lTries = 3;
    write(200, 4, {1, 2, 3, 4});
    // An exception, then silence, then success: both kinds of failure must lead to another try.
    dev_.replies = {{withCrc(hex("01 90 03")), 0}, {{}, -2}, {withCrc(hex("01 10 00 00 00 04")), 0}};
    EXPECT_EQ(ModCmd(&rtu_), 0);
    EXPECT_EQ(quantities(dev_), (std::vector<int>{4, 4, 4}));
    ASSERT_EQ(dev_.sent.size(), 3u);
    // Each receive overwrites the frame buffer, so every try has to build the request anew from
    // the message. A shortened retry would report success with values left unwritten.
    for (const auto& s : dev_.sent) EXPECT_EQ(show(s), show(withCrc(hex("01 10 00 00 00 04 08 00 01 00 02 00 03 00 04"))));
    EXPECT_EQ(_fRetryHalf, 0);

    dev_ = Device{};
    rtu_.params.lTries = 2;
    // No new write() here: the command runs again from the message above, which ModCmd must have
    // left intact. When the tries run out, the last failure is the result.
    dev_.replies = {{withCrc(hex("01 90 03")), 0}, {withCrc(hex("01 90 03")), 0}};
    EXPECT_EQ(ModCmd(&rtu_), 3);
    EXPECT_EQ(quantities(dev_), (std::vector<int>{4, 4}));
}

TEST_F(WriteEngine, ZeroTriesStillAskTheDeviceOnce) {
    polls({{40001, 4, 10, 200}});
    // Zero tries count as one. Otherwise the command would end without asking the device at all.
    rtu_.params.lTries = 0;
    write(200, 1, {1});
    dev_.replies = {{{}, -2}};
    EXPECT_EQ(ModCmd(&rtu_), 2);
    EXPECT_EQ(dev_.sent.size(), 1u);
    dev_ = Device{};
    echoOk();
    EXPECT_EQ(ModCmd(&rtu_), 0);
    EXPECT_EQ(dev_.sent.size(), 1u);
}

// Bits of registers: the register is read (function 3) and written back
// with only the bits of the write changed.
TEST_F(WriteEngine, RegisterBitsAreReadChangedAndWrittenBack) {
    struct {
        const char* name;
        Rec rec;
        int32_t lA, lN;
        // Point 403 is bit 3 of the register: counted from the top that is bit 12, so A50F becomes
        // B50F; counted from the bottom it is 8, so 1200 becomes 1208. Points 414 to 417 cover
        // bits 14 and 15 of the first register and 0 and 1 of the next, so 0011 2200 becomes C011
        // 2203.
        std::vector<int32_t> vals;
        const char* read;     // request
        const char* held;     // the device's answer to it
        // One register goes back with function 6, several with function 16.
        const char* write;    // request
    } cases[] = {
        {"bit 12 set, MSB first", {40011, 16, 2, 400}, 403, 1, {1}, "01 03 00 0A 00 01", "01 03 02 A5 0F",
         "01 06 00 0A B5 0F"},
        {"bit 12 cleared", {40011, 16, 2, 400}, 403, 1, {0}, "01 03 00 0A 00 01", "01 03 02 FF FF",
         "01 06 00 0A EF FF"},
        {"bit 3 set, LSB first", {40011, 15, 2, 400}, 403, 1, {1}, "01 03 00 0A 00 01", "01 03 02 12 00",
         "01 06 00 0A 12 08"},
        {"bits across a register", {40011, 15, 2, 400}, 414, 4, {1, 1, 1, 1}, "01 03 00 0A 00 02",
         "01 03 04 00 11 22 00", "01 10 00 0A 00 02 04 C0 11 22 03"},
        {"second register", {40011, 16, 2, 400}, 416, 2, {1, 0}, "01 03 00 0B 00 01", "01 03 02 7F FF",
         "01 06 00 0B BF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        polls({c.rec});
        write(c.lA, c.lN, c.vals);
        // Two replies, in the order of the requests: the register contents first, then the write
        // request itself sent back as its answer.
        dev_.replies = {{withCrc(hex(c.held)), 0}, {withCrc(hex(c.write)), 0}};
        EXPECT_EQ(ModCmd(&rtu_), 0);
        ASSERT_EQ(dev_.sent.size(), 2u);
        EXPECT_EQ(show(dev_.sent[0]), show(withCrc(hex(c.read))));
        EXPECT_EQ(show(dev_.sent[1]), show(withCrc(hex(c.write))));
    }
    // A read that fails or does not fit writes nothing.
    struct {
        const char* name;
        Reply reply;
        // The register's other bits are known only from the read. Writing after a failed or
        // ill-fitting answer would overwrite them with made-up values.
        int result;
    } bad[] = {
        {"exception", {withCrc(hex("01 83 02")), 0}, 6},
        {"wrong byte count", {withCrc(hex("01 03 04 00 00 00 00")), 0}, 3},
        {"other function", {withCrc(hex("01 04 02 00 00")), 0}, 3},
        {"no reply", {{}, -2}, 2},
    };
    polls({{40011, 16, 2, 400}});
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        write(403, 1, {1});
        dev_.replies = {c.reply};
        EXPECT_EQ(ModCmd(&rtu_), c.result);
        ASSERT_EQ(dev_.sent.size(), 1u);
        // The one request that went out is the read, function 3.
        EXPECT_EQ(dev_.sent[0][1], 3);
    }
}

TEST_F(WriteEngine, FailedSendEndsTheCommand) {
    polls({{40001, 4, 10, 200}});
    // Three tries are allowed, yet only one is used: a failed send ends the command and its code
    // comes back unchanged. A missing reply, by contrast, becomes 2 and is tried again.
    rtu_.params.lTries = 3;
    dev_.iSendResult = -2;
    write(200, 1, {1});
    EXPECT_EQ(ModCmd(&rtu_), -2);
    EXPECT_EQ(dev_.sent.size(), 1u);
}

TEST_F(WriteEngine, OversizedWritesAreRefusedUnsent) {
    struct {
        const char* name;
        std::vector<Rec> recs;
        uint32_t flags;
        // The huge address and count add up to more than 32 bits signed can hold, so the bounds
        // must hold without relying on that sum. Bits of 124 registers are one more than the 123 a
        // single function-16 request carries.
        int32_t lA, lN;
    } cases[] = {
        {"no points", {{40001, 4, 10, 200}}, 0, 200, 0},
        {"negative count", {{40001, 4, 10, 200}}, 0, 200, -3},
        {"more values than a message holds", {}, 0, 40001, 1009},
        {"count past every bound", {}, 0, 0x7FFFFFF0, 0x7FFFFFF0},
        {"bits of more registers than a request holds", {{40001, 16, 200, 0}}, 0, 0, 124 * 16},
        {"text beyond a message", {{40001, 17, 0x7FFF, 0}}, 0, 0, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        polls(c.recs);
        rtu_.params.uFlags = c.flags;
        // No values are supplied, so the refusal has to come from the address, count and records
        // alone.
        write(c.lA, c.lN, {});
        EXPECT_EQ(ModCmd(&rtu_), -1);
        EXPECT_TRUE(dev_.sent.empty());
    }
}

// Head (unit .. byte count) of each request that went out.
// The first 7 bytes of every request sent, ASCII frames read back as bytes.
std::vector<std::string> heads(const Device& d) {
    std::vector<std::string> v;
    // Taken by value, because an ASCII frame is decoded in place and the recorded one must stay as
    // sent.
    for (Bytes s : d.sent) {
        if (!s.empty() && s[0] == ':') s.resize(uAsciitoMod(s.data(), static_cast<uint16_t>(s.size())));
        v.push_back(show(Bytes(s.begin(), s.begin() + std::min<size_t>(7, s.size()))));
    }
    return v;
}

TEST_F(WriteEngine, LongWritesGoInSeveralRequests) {
    struct {
        const char* name;
        std::vector<Rec> recs;
        uint32_t flags;
        int32_t lA, lN;
        // A request carries at most 123 registers (7B, 246 bytes), so 127 go as 123 and 4, the
        // second starting at 007B. Points are never split: 64 pairs go as 61 (122 registers, 7A)
        // and 3, and 31 texts as 30 (120 registers, 78) and 1. 32-bit registers count four bytes
        // each, so 61 fill 244 bytes.
        std::vector<std::string> heads;
    } cases[] = {
        {"127 registers", {}, 0, 40001, 127, {"01 10 00 00 00 7B F6 ", "01 10 00 7B 00 04 08 "}},
        {"127 registers as ASCII", {}, RTUF_ASCII, 40001, 127, {"01 10 00 00 00 7B F6 ", "01 10 00 7B 00 04 08 "}},
        {"1000 coils in one request", {}, 0, 1, 1000, {"01 0F 00 00 03 E8 7D "}},
        {"64 register pairs", {{40001, 12, 100, 0}}, 0, 0, 64, {"01 10 00 00 00 7A F4 ", "01 10 00 7A 00 06 0C "}},
        {"64 32-bit registers", {{40001, 8, 100, 0}}, 0, 0, 64, {"01 10 00 00 00 3D F4 ", "01 10 00 3D 00 03 0C "}},
        {"31 texts of 8", {{40001, 1, 100, 0}}, 0, 0, 31, {"01 10 00 00 00 78 F0 ", "01 10 00 78 00 04 08 "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        polls(c.recs);
        rtu_.params.uFlags = c.flags;
        std::vector<int32_t> vals(static_cast<size_t>(c.lN));
        for (int32_t i = 0; i < c.lN; ++i) vals[static_cast<size_t>(i)] = i + 1;
        write(c.lA, c.lN, vals);
        // One answer per expected request. A surplus request would find the script empty and fail
        // the command.
        for (size_t i = 0; i < c.heads.size(); ++i) echoOk();
        EXPECT_EQ(ModCmd(&rtu_), 0);
        EXPECT_EQ(heads(dev_), c.heads);
    }
    // The values of the second request are the ones after the first's.
    dev_ = Device{};
    polls({});
    rtu_.params.uFlags = 0;
    std::vector<int32_t> vals(127);
    // Each value tells its own index: the second request starts at index 123, so its first value
    // must be 0x100 + 7B = 017B.
    for (int32_t i = 0; i < 127; ++i) vals[static_cast<size_t>(i)] = 0x100 + i;
    write(40001, 127, vals);
    echoOk();
    echoOk();
    EXPECT_EQ(ModCmd(&rtu_), 0);
    ASSERT_EQ(dev_.sent.size(), 2u);
    EXPECT_EQ(show(dev_.sent[1]), show(withCrc(hex("01 10 00 7B 00 04 08 01 7B 01 7C 01 7D 01 7E"))));

    // A part that keeps failing ends the write; later parts are not sent.
    dev_ = Device{};
    rtu_.params.lTries = 2;
    write(40001, 127, vals);
    // Both replies are used up by the two tries of the first part, so the heads show the same
    // request twice and the busy code comes back as 5.
    dev_.replies = {{withCrc(hex("01 90 06")), 0}, {withCrc(hex("01 90 06")), 0}};
    EXPECT_EQ(ModCmd(&rtu_), 5);
    EXPECT_EQ(heads(dev_), (std::vector<std::string>{"01 10 00 00 00 7B F6 ", "01 10 00 00 00 7B F6 "}));
}

TEST_F(WriteEngine, ReadOnlyAndOutOfRangeItemsAreRefusedAsRange) {
    struct {
        const char* name;
        std::vector<Rec> recs;
        // The check applies to the register reached, not to the item the record starts at: with
        // 40001 + 65530 at address 200, point 209 is offset 65539, past 65535. Several registers
        // must also end in range, so 65535 with a count of 2 is refused.
        int32_t lA, lN;
    } cases[] = {
        {"input registers", {{30001, 4, 10, 200}}, 202, 1},
        {"input registers, several", {{30001, 4, 10, 200}}, 202, 3},
        {"discrete inputs", {{10001, 0, 16, 100}}, 103, 1},
        {"no record in the input range", {}, 10005, 2},
        {"register past 65535", {}, 40001 + 65536, 1},
        {"registers ending past 65535", {}, 40001 + 65535, 2},
        {"record register past 65535", {{40001 + 65530, 4, 10, 200}}, 209, 1},
        {"coil 0", {}, 0, 1},
        {"bits past 65535", {{40001 + 65535, 16, 2, 400}}, 416, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_ = Device{};
        polls(c.recs);
        // Three values are always laid down; lN alone says how many belong to the write.
        write(c.lA, c.lN, {1, 2, 3});
        EXPECT_EQ(ModCmd(&rtu_), 6);
        EXPECT_TRUE(dev_.sent.empty());
    }
    // The last register there is goes out.
    dev_ = Device{};
    polls({});
    polls({{40001 + 65530, 4, 10, 200}});
    // Point 205 is offset 65530 + 5 = 65535, sent as FF FF, which pins the limit from the inside.
    write(205, 1, {9});
    echoOk();
    EXPECT_EQ(ModCmd(&rtu_), 0);
    ASSERT_EQ(dev_.sent.size(), 1u);
    EXPECT_EQ(show(dev_.sent[0]), show(withCrc(hex("01 06 FF FF 00 09"))));
}

// ------------------------------------------------------------ pass-through

TEST_F(WriteEngine, SerialPassThroughModes) {
    const Bytes readReq = withCrc(hex("01 03 00 00 00 02"));
    // Two registers make 3 + 4 + 2 = 9 bytes with head and CRC, the length expected in the cases
    // below.
    const Bytes readRep = withCrc(hex("01 03 04 00 01 00 02"));
    Bytes tail = readRep;
    tail.push_back(0x55);
    tail.push_back(0xAA);
    Bytes badCrc = readRep;
    badCrc.back() ^= 0xFF;
    // A request whose CRC does not hold is not treated as Modbus. Its bytes still go out, and the
    // reply comes back without a CRC check.
    Bytes badReq = readReq;
    badReq.back() ^= 0xFF;
    Bytes writeRepTail = withCrc(hex("01 06 00 01 00 03"));
    writeRepTail.push_back(0x00);
    struct {
        const char* name;
        Bytes request, line;
        // modbus is the expected _fPassingModbus; result is the reply length or a negative
        // receiver code. In Modbus mode the frame's own length decides where the reply ends, so
        // trailing bytes are cut off. A generic reply is returned whole.
        int modbus, result;
        Bytes reply;
    } cases[] = {
        {"modbus read", readReq, readRep, 1, 9, readRep},
        {"bytes behind the frame dropped", readReq, tail, 1, 9, readRep},
        {"failed CRC is a framing error", readReq, badCrc, 1, -4, {}},
        {"exception frame", readReq, withCrc(hex("01 83 02")), 1, 5, withCrc(hex("01 83 02"))},
        {"single write cut to 8", withCrc(hex("01 06 00 01 00 03")), writeRepTail, 1, 8,
         withCrc(hex("01 06 00 01 00 03"))},
        {"short modbus reply kept", readReq, hex("01 03 04 00"), 1, 4, hex("01 03 04 00")},
        {"generic text", Bytes{'H', 'E', 'L', 'L', 'O', '\r'}, Bytes{'W', 'O', 'R', 'L', 'D', '\r', '\n'}, 0, 7,
         Bytes{'W', 'O', 'R', 'L', 'D', '\r', '\n'}},
        {"bad CRC is generic", badReq, badCrc, 0, 9, badCrc},
        {"write of registers is generic", withCrc(hex("01 10 00 01 00 01 02 00 07")),
         withCrc(hex("01 10 00 01 00 01")), 0, 8, withCrc(hex("01 10 00 01 00 01"))},
        {"other unit is dropped", readReq, withCrc(hex("02 03 04 00 01 00 02")), 1, -2, {}},
        {"other function is dropped", readReq, withCrc(hex("01 04 04 00 01 00 02")), 1, -2, {}},
        {"no reply", readReq, {}, 1, -2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // serialLine() replaces fds_, so the previous pair must be closed first or its descriptors
        // would be lost.
        for (int fd : fds_) close(fd);
        // The reset has to come before serialLine(), which stores the far end of the new line in
        // dev_.
        dev_ = Device{};
        serialLine();
        dev_.lineReply = c.line;
        pass(c.request);
        EXPECT_EQ(ModPass(&rtu_), c.result);
        EXPECT_EQ(_fPassingModbus, c.modbus);
        ASSERT_EQ(dev_.sent.size(), 1u);
        EXPECT_EQ(show(dev_.sent[0]), show(c.request));  // sent as given, never re-framed
        // The reply field must agree with the return value on success, and reads -1 for every
        // failure, whichever code was returned.
        EXPECT_EQ(passLen(), c.result > 0 ? c.result : -1);
        if (c.result > 0) {
            EXPECT_EQ(show(passBytes(c.result)), show(c.reply));
        }
    }
}

TEST_F(WriteEngine, SerialPassThroughStopsAtFullFrameBuffer) {
    serialLine();
    // 600 bytes are more than the 512 a reply may take, so the receiver has to stop with data
    // still on the line.
    dev_.lineReply = Bytes(600, 'x');
    pass(Bytes{'G', 'O'});
    EXPECT_EQ(ModPass(&rtu_), 512);
    EXPECT_EQ(passLen(), 512);
    // SetUp cleared the message and the request filled only two bytes from offset 8, so a non-zero
    // byte here could only come from the reply.
    EXPECT_EQ(msg_.abData[8 + 512], 0);  // nothing behind the frame's room
}

TEST_F(WriteEngine, TcpPassThroughCopiesTheReply) {
    rtu_.lCircuitType = CIRCUIT_TCP;
    rtu_.pLink = &kDeviceLink;
    const Bytes readReq = withCrc(hex("01 03 00 00 00 02"));
    const Bytes readRep = withCrc(hex("01 03 04 00 01 00 02"));
    // The scripted receiver hands over all 10 bytes, so the cut to 9 must happen after the
    // receive.
    Bytes tail = readRep;
    tail.push_back(0x99);
    pass(readReq);
    dev_.replies.push_back({tail, 0});
    EXPECT_EQ(ModPass(&rtu_), 9);
    EXPECT_EQ(show(passBytes(9)), show(readRep));

    // Three bytes with no valid CRC go as generic data, so the two-byte answer is accepted as it
    // is.
    pass(Bytes{'A', 'B', 'C'});
    dev_.replies.push_back({Bytes{'x', 'y'}, 0});
    EXPECT_EQ(ModPass(&rtu_), 2);
    EXPECT_EQ(_fPassingModbus, 0);
    EXPECT_EQ(show(passBytes(2)), show(Bytes{'x', 'y'}));

    pass(Bytes{'A'});
    dev_.replies.push_back({{}, -1});
    EXPECT_EQ(ModPass(&rtu_), -1);
    EXPECT_EQ(passLen(), -1);

    // A Modbus reply with a bad CRC is no reply at all.
    Bytes bad = readRep;
    // Flips one data bit and leaves the CRC alone, so the length still fits and only the CRC check
    // can reject the frame.
    bad[3] ^= 0x01;
    pass(readReq);
    dev_.replies.push_back({bad, 0});
    EXPECT_EQ(ModPass(&rtu_), -4);
    EXPECT_EQ(passLen(), -1);
}

TEST_F(WriteEngine, PassThroughRefusals) {
    // 0 and 513 lie just outside the range of 1 to 512. 0xFFFFFFFF would be -1 as a signed number
    // and must not slip under the upper bound.
    for (uint32_t uLen : {0u, 513u, 4033u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(uLen);
        dev_ = Device{};
        auto w = msg_.writer();
        w.i32(1);
        w.u32(uLen);
        EXPECT_LT(ModPass(&rtu_), 0);
        EXPECT_TRUE(dev_.sent.empty());
    }
    // A count past the bytes the request holds would send an earlier message's.
    dev_ = Device{};
    pass(Bytes{'A', 'B', 'C'});
    // The message claims three bytes, but the length received covers the 8 bytes of head and only
    // two more.
    _uRequestLen = uSendLen(8 + 2);
    EXPECT_LT(ModPass(&rtu_), 0);
    EXPECT_TRUE(dev_.sent.empty());
    dev_ = Device{};
    // The largest length allowed still goes out whole.
    pass(Bytes(512, 0x41));
    dev_.replies.push_back({Bytes{'k'}, 0});
    EXPECT_EQ(ModPass(&rtu_), 1);
    ASSERT_EQ(dev_.sent.size(), 1u);
    EXPECT_EQ(dev_.sent[0].size(), 512u);
}

TEST_F(WriteEngine, FailedPassThroughSend) {
    dev_.iSendResult = -2;
    // No reply is scripted, as a failed send ends the pass-through with the send's own code.
    pass(Bytes{'A'});
    EXPECT_EQ(ModPass(&rtu_), -2);
}

}  // namespace
}  // namespace master
