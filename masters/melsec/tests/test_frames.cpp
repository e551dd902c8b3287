// MC protocol frames as the master builds and checks them: read and write
// requests of poll records (3E and 4E, every device numbering), the 4E
// serial counter, the search for the answer's header behind stray bytes,
// answer lengths and end codes, and the writes that are refused unsent.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "master.hpp"
#include "melsec.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;

namespace master::mc {
namespace {

using modbus_test::Bytes;
using modbus_test::hex;
using modbus_test::show;
using namespace saltrune::dbm;

// A scripted PLC in place of the link: what was sent and what it answers.
struct Plc {
    std::vector<Bytes> sent;
    std::deque<Bytes> answers;  // empty bytes: no answer
};
Plc* g_plc = nullptr;

int iSendDouble(RtuNode*, int iLen) {
    g_plc->sent.emplace_back(_pBfr, _pBfr + iLen);
    return 0;
}
int iRecvDouble(RtuNode*) {
    if (g_plc->answers.empty() || g_plc->answers.front().empty()) {
        if (!g_plc->answers.empty()) g_plc->answers.pop_front();
        return RECV_NO_REPLY;
    }
    const Bytes b = g_plc->answers.front();
    g_plc->answers.pop_front();
    std::memcpy(_pBfr, b.data(), b.size());
    return static_cast<int>(b.size());
}
void vNoClose(RtuNode*) {}
const LinkOps kPlcLink = {iSendDouble, iRecvDouble, iRecvDouble, vNoClose};

struct Rec {
    const char* dev;
    uint32_t number;
    int16_t count;
    uint16_t command;
    uint16_t point;
    uint16_t codeReg = 0;
};

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        savedMsg_ = _pMsg;
        savedBfr_ = _pBfr;
        savedSize_ = _uFrameSize;
        _pMsg = &msg_;
        _pBfr = frame_;
        _uFrameSize = MC_FRAME_SIZE;
        _iDbmMSQID = -1;  // types by address, nothing stored
        std::memset(&msg_, 0, sizeof msg_);
        g_plc = &plc_;
        rtu_.lAddress = 1;
        rtu_.pLink = &kPlcLink;
        rtu_.pEngine = &kMelsecEngine;
        rtu_.params.lTries = 2;
        rtu_.params.lTimeout = 100;
        rtu_.lCircuitType = CIRCUIT_TCP;
        rtu_.pCircuit = &rtu_.circuitStore;
        rtu_.pState = &state_;
        state_.ext.uFrame = FRAME_3E;
        state_.ext.uNetwork = 0;
        state_.ext.uPcNumber = 0xFF;
        state_.ext.uIoNumber = 0x03FF;
    }
    void TearDown() override {
        rtu_.pState = nullptr;
        _pMsg = savedMsg_;
        _pBfr = savedBfr_;
        _uFrameSize = savedSize_;
        g_plc = nullptr;
    }
    void polls(const std::vector<Rec>& recs) {
        table_.assign(recs.size() * cfg::PollRecord::SIZE, 0);
        for (size_t i = 0; i < recs.size(); ++i) {
            cfg::PollRecord r;
            std::strncpy(r.acDevice, recs[i].dev, sizeof r.acDevice - 1);
            r.uDevice = recs[i].number;
            r.iCount = recs[i].count;
            r.wCommand = recs[i].command;
            r.wPointAddress = recs[i].point;
            r.wCodeRegister = recs[i].codeReg;
            saltrune::ByteWriter w(table_.data() + i * cfg::PollRecord::SIZE, cfg::PollRecord::SIZE);
            r.bWrite(w);
        }
        rtu_.pPolls = table_.data();
        rtu_.params.lPollBytes = static_cast<int32_t>(table_.size());
    }
    void pollRequest(uint16_t wIndex) {
        auto w = msg_.writer();
        w.u16(static_cast<uint16_t>(rtu_.lAddress));
        w.u16(wIndex);
        w.i32(-1);
    }
    void write(int32_t lA, const std::vector<int32_t>& vals, int32_t lN = -1) {
        auto w = msg_.writer();
        w.i32(rtu_.lAddress);
        w.i32(lA);
        w.i32(lN < 0 ? static_cast<int32_t>(vals.size()) : lN);
        for (int32_t v : vals) w.i32(v);
        _uRequestLen = MSG_HEAD_LEN + 12 + 4 * vals.size() + 4;
    }

    ModuleMessage msg_{};
    uint8_t frame_[MC_FRAME_SIZE] = {};
    ModuleMessage* savedMsg_ = nullptr;
    uint8_t* savedBfr_ = nullptr;
    size_t savedSize_ = 0;
    RtuNode rtu_;
    McState state_;
    Plc plc_;
    std::vector<uint8_t> table_;
};

// ------------------------------------------------------------ read requests

struct ReadCase {
    const char* name;
    Rec rec;
    int32_t frame;
    const char* request;
};

TEST_F(Engine, ReadRequests) {
    const ReadCase cases[] = {
        // 10 words from D100 of station 1, network 0, PC 0xFF, I/O 0x03FF.
        {"batch D100", {"D", 100, 10, 0x401, 40001}, FRAME_3E,
         "5000 00 FF FF03 01 0C00 1000 0104 0000 640000 A8 0A00"},
        // Command 0 is polled as batch; bits in bit units.
        {"bits M0", {"M", 0, 16, 0, 1}, FRAME_3E, "5000 00 FF FF03 01 0C00 1000 0104 0100 000000 90 1000"},
        // Hex-numbered devices send the configured digits packed: X1234 is hex 1234.
        {"hex X1234", {"X", 1234, 3, 0x401, 1}, FRAME_3E, "5000 00 FF FF03 01 0C00 1000 0104 0100 341200 9C 0300"},
        {"hex W1F0 as 190", {"W", 190, 2, 0x401, 40001}, FRAME_3E,
         "5000 00 FF FF03 01 0C00 1000 0104 0000 900100 B4 0200"},
        // Random and block records of one range go as batch reads.
        {"random as batch", {"D", 0x12345, 4, 0x402, 40001}, FRAME_3E,
         "5000 00 FF FF03 01 0C00 1000 0104 0000 452301 A8 0400"},
        {"block as batch", {"R", 7, 1, 0x406, 40001}, FRAME_3E, "5000 00 FF FF03 01 0C00 1000 0104 0000 070000 AF 0100"},
        // The model name is the command alone.
        {"model", {"MDL", 0, 1, 0, 40001}, FRAME_3E, "5000 00 FF FF03 01 0600 1000 0101 0000"},
        // 4E: serial 23205 (0x5AA5) for the first read, two reserved bytes.
        {"4E D100", {"D", 100, 10, 0x401, 40001}, FRAME_4E,
         "5400 A55A 0000 00 FF FF03 01 0C00 1000 0104 0000 640000 A8 0A00"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        state_ = McState{};
        state_.ext.uFrame = static_cast<uint32_t>(c.frame);
        state_.ext.uPcNumber = 0xFF;
        state_.ext.uIoNumber = 0x03FF;
        plc_ = Plc{};
        polls({c.rec});
        pollRequest(1);
        EXPECT_EQ(iSendPoll(&rtu_), 0);
        ASSERT_EQ(plc_.sent.size(), 1u);
        EXPECT_EQ(show(plc_.sent[0]), show(hex(c.request)));
        // The answer awaited: the header with bit 7 of the subheader set.
        const Bytes expect(state_.expect.ab, state_.expect.ab + state_.expect.n);
        EXPECT_EQ(show(expect), show(hex(c.frame == FRAME_3E ? "D000 00 FF FF03 01" : "D400 A55A 0000 00 FF FF03 01")));
    }
}

TEST_F(Engine, ReadsThatAreNotSent) {
    const Rec recs[] = {
        {"LOG", 0, 4, 0, 40100},          // the command-log area
        {"D", 0, 4, 0xFF, 40001},         // a continuation
        {"QQ", 0, 4, 0x401, 40001},       // no such device
        {"D", 0, 0, 0x401, 40001},        // nothing to read
        {"D", 0, 961, 0x401, 40001},      // beyond one request
        {"D", 0x1000000, 1, 0x401, 40001},  // number beyond 3 bytes
        {"X", 1000000, 1, 0x401, 1},      // more hex digits than 3 bytes hold
    };
    for (const Rec& r : recs) {
        SCOPED_TRACE(std::string(r.dev) + " " + std::to_string(r.count));
        polls({r});
        pollRequest(1);
        EXPECT_EQ(ModPoll(&rtu_), RESULT_INVALID);
    }
    // An unknown frame type, and a poll index the table does not have.
    polls({{"D", 0, 1, 0x401, 40001}});
    pollRequest(2);
    EXPECT_EQ(ModPoll(&rtu_), RESULT_TIMEOUT);
    state_.ext.uFrame = 3;
    pollRequest(1);
    EXPECT_EQ(ModPoll(&rtu_), RESULT_INVALID);
    EXPECT_TRUE(plc_.sent.empty());
}

TEST_F(Engine, SerialCounterOf4E) {
    state_.ext.uFrame = FRAME_4E;
    FrameHead h;
    // A write right after configuration carries 23204, the next read 23205.
    ASSERT_TRUE(bNextHead(&rtu_, true, h));
    EXPECT_EQ(h.wSerial, 23204);
    ASSERT_TRUE(bNextHead(&rtu_, false, h));
    EXPECT_EQ(h.wSerial, 23205);
    // The counter wraps at 16 bits and never restarts at 1 for a write.
    state_.wSerial = 0xFFFF;
    ASSERT_TRUE(bNextHead(&rtu_, false, h));
    EXPECT_EQ(h.wSerial, 0);
    ASSERT_TRUE(bNextHead(&rtu_, true, h));
    EXPECT_EQ(h.wSerial, 23204);
}

// ------------------------------------------------------------- answers

struct ScanCase {
    const char* name;
    const char* bytes;
    Scan::State state;
    size_t drop;
    size_t total;
};

TEST(Scan, FindsTheAnswer) {
    FrameHead h;
    h.bPc = 0xFF;
    h.wIo = 0x03FF;
    h.bStation = 1;
    const Expected e3 = xExpected(h);
    const ScanCase cases[] = {
        {"whole", "D000 00FF FF03 01 0400 0000 3412", Scan::Whole, 0, 13},
        {"longer than announced", "D000 00FF FF03 01 0200 0000 9999", Scan::Whole, 0, 11},
        {"stray bytes in front", "0102 D0 D000 00FF FF03 01 0200 0000", Scan::Whole, 3, 11},
        {"a request is no answer", "5000 00FF FF03 01 0200 0000", Scan::NeedMore, 11, 0},
        {"other station", "D000 00FF FF03 02 0200 0000", Scan::NeedMore, 11, 0},
        {"length to come", "D000 00FF FF03 01 02", Scan::NeedMore, 0, 0},
        {"data to come", "D000 00FF FF03 01 0400 0000 34", Scan::NeedMore, 0, 13},
        {"header begun", "99 D000 00", Scan::NeedMore, 1, 0},
        {"beyond the buffer", "D000 00FF FF03 01 FFFF", Scan::TooLong, 0, 9 + 0xFFFF},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = hex(c.bytes);
        const Scan s = xScan(b.data(), b.size(), e3, MC_FRAME_SIZE);
        EXPECT_EQ(s.eState, c.state);
        EXPECT_EQ(s.uDrop, c.drop);
        if (c.total) {
            EXPECT_EQ(s.uTotal, c.total);
        }
    }
    // 4E: an answer carrying another serial number is not this request's.
    h.b4E = true;
    h.wSerial = 0x5AA5;
    const Expected e4 = xExpected(h);
    const Bytes old = hex("D400 A45A 0000 00FF FF03 01 0200 0000");
    const Bytes ours = hex("D400 A55A 0000 00FF FF03 01 0200 0000");
    EXPECT_EQ(xScan(old.data(), old.size(), e4, MC_FRAME_SIZE).eState, Scan::NeedMore);
    Bytes both = old;
    both.insert(both.end(), ours.begin(), ours.end());
    const Scan s = xScan(both.data(), both.size(), e4, MC_FRAME_SIZE);
    EXPECT_EQ(s.eState, Scan::Whole);
    EXPECT_EQ(s.uDrop, old.size());
}

TEST(Answer, LengthAndEndCode) {
    Answer a;
    const Bytes good = hex("D000 00FF FF03 01 0600 0000 0100 0200");
    ASSERT_TRUE(bParseAnswer(good.data(), good.size(), HEADER_3E, a));
    EXPECT_EQ(a.wEndCode, 0);
    EXPECT_EQ(a.uData, 4u);
    // A data length below the end code's two bytes, or no end code at all.
    const Bytes none = hex("D000 00FF FF03 01 0000");
    EXPECT_FALSE(bParseAnswer(none.data(), none.size(), HEADER_3E, a));
    const Bytes cut = hex("D000 00FF FF03 01 0200 59");
    EXPECT_FALSE(bParseAnswer(cut.data(), cut.size(), HEADER_3E, a));
    // Data announced beyond what came: only what came counts.
    const Bytes shortData = hex("D000 00FF FF03 01 0A00 0000 0100");
    ASSERT_TRUE(bParseAnswer(shortData.data(), shortData.size(), HEADER_3E, a));
    EXPECT_EQ(a.uData, 2u);
}

struct ResultCase {
    const char* name;
    const char* answer;  // empty: none
    int result;
};

TEST_F(Engine, PollResults) {
    const ResultCase cases[] = {
        {"end code 0xC059 is a data error", "D000 00FF FF03 01 0200 59C0", RESULT_DATA},
        {"end code 1 is a time-out", "D000 00FF FF03 01 0200 0100", RESULT_TIMEOUT},
        {"no answer", "", RESULT_TIMEOUT},
        {"header alone", "D000 00FF FF03 01", RESULT_FRAMING},
        {"no end code", "D000 00FF FF03 01 0000", RESULT_FRAMING},
        // Two words asked for, one came: nothing is stored from it.
        {"data short of the count", "D000 00FF FF03 01 0400 0000 0100", RESULT_DATA},
    };
    polls({{"D", 100, 2, 0x401, 40001}});
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        plc_ = Plc{};
        plc_.answers = {hex(c.answer), hex(c.answer)};
        pollRequest(1);
        EXPECT_EQ(ModPoll(&rtu_), c.result);
        // Every try went to the PLC, and the result is kept for skipped polls.
        EXPECT_EQ(plc_.sent.size(), 2u);
        EXPECT_EQ(state_.lLastResult, c.result);
    }
}

TEST_F(Engine, ModelAnswerStoresNothing) {
    polls({{"MDL", 0, 1, 0, 40001}});
    plc_.answers = {hex("D000 00FF FF03 01 1400 0000 5130 3355 4443 5055 2020 2020 2020 2020 6802")};
    pollRequest(1);
    EXPECT_EQ(ModPoll(&rtu_), RESULT_GOOD);
    EXPECT_EQ(plc_.sent.size(), 1u);
}

// -------------------------------------------------------------- writes

struct WriteCase {
    const char* name;
    Rec rec;
    int32_t address;
    std::vector<int32_t> values;
    const char* request;
};

TEST_F(Engine, WriteRequests) {
    // Before any poll the types follow the addresses: 40001 UINT16,
    // 42001 REAL32, 1 BOOLEAN.
    const WriteCase cases[] = {
        {"two words at D102", {"D", 100, 10, 0x401, 40001}, 40003, {0x1234, -1},
         "5000 00FF FF03 01 1000 1000 0114 0000 660000 A8 0200 3412 FFFF"},
        {"32-bit values take two words", {"D", 200, 8, 0x401, 42001}, 42002, {0x12345678},
         "5000 00FF FF03 01 1000 1000 0114 0000 CA0000 A8 0200 7856 3412"},
        {"bits two a byte", {"Y", 10, 8, 0x401, 1}, 2, {1, 0, 1},
         "5000 00FF FF03 01 0E00 1000 0114 0100 110000 9D 0300 10 10"},
        // Random and block records are written as batch writes.
        {"random as batch", {"D", 0, 4, 0x402, 40001}, 40001, {7},
         "5000 00FF FF03 01 0E00 1000 0114 0000 000000 A8 0100 0700"},
        {"block as batch", {"D", 0, 4, 0x406, 40001}, 40001, {7},
         "5000 00FF FF03 01 0E00 1000 0114 0000 000000 A8 0100 0700"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        plc_ = Plc{};
        plc_.answers = {hex("D000 00FF FF03 01 0200 0000")};
        polls({c.rec});
        write(c.address, c.values);
        EXPECT_EQ(ModCmd(&rtu_), RESULT_GOOD);
        ASSERT_EQ(plc_.sent.size(), 1u);
        EXPECT_EQ(show(plc_.sent[0]), show(hex(c.request)));
    }
    // A write's non-zero end code fails it after every try.
    plc_ = Plc{};
    plc_.answers = {hex("D000 00FF FF03 01 0200 51C0"), hex("D000 00FF FF03 01 0200 51C0")};
    polls({{"D", 0, 4, 0x401, 40001}});
    write(40001, {1});
    EXPECT_EQ(ModCmd(&rtu_), RESULT_DATA);
    EXPECT_EQ(plc_.sent.size(), 2u);
}

TEST_F(Engine, WritesRefusedUnsent) {
    struct Refused {
        const char* name;
        Rec rec;
        int32_t address;
        std::vector<int32_t> values;
        int32_t count = -1;
    };
    const Refused cases[] = {
        // Frames the data table leaves empty.
        {"registers of a bit device", {"M", 0, 16, 0x401, 40001}, 40001, {1}},
        {"coils of a word device", {"D", 0, 16, 0x401, 1}, 1, {1}},
        {"model record", {"MDL", 0, 16, 0, 40001}, 40001, {1}},
        // No record covers it.
        {"beyond the record", {"D", 0, 4, 0x401, 40001}, 40004, {1, 2}},
        {"before the record", {"D", 0, 4, 0x401, 40001}, 40000, {1}},
        {"negative record", {"D", 0, -4, 0x401, 40001}, 40001, {1}},
        // Addresses are 16 bits: no wrap past 65535 into a record.
        {"address above 65535", {"D", 0, 4, 0x401, 40001}, 40001 + 65536, {1}},
        {"count wrapping the address", {"D", 0, 4, 0x401, 40001}, 0x7FFFFFFF, {1, 2}},
        {"no points", {"D", 0, 4, 0x401, 40001}, 40001, {}, 0},
        // More than one request carries, and values that never came.
        {"961 words", {"D", 0, 1000, 0x401, 40001}, 40001, std::vector<int32_t>(961, 1)},
        {"values missing", {"D", 0, 4, 0x401, 40001}, 40001, {1}, 4},
        {"device number past 3 bytes", {"D", 0xFFFFFF, 4, 0x401, 40001}, 40002, {1}},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        plc_ = Plc{};
        polls({c.rec});
        write(c.address, c.values, c.count);
        EXPECT_EQ(ModCmd(&rtu_), RESULT_RANGE);
        EXPECT_TRUE(plc_.sent.empty());
    }
}

// ------------------------------------------------------ stream receive

// A line that hands out scripted pieces, one per read.
std::deque<Bytes> g_pieces;
int iPieceWait(int, int) { return g_pieces.empty() ? 0 : 1; }
ssize_t lPieceRead(int, uint8_t* p, size_t n) {
    if (g_pieces.empty()) {
        errno = EAGAIN;
        return -1;
    }
    Bytes b = g_pieces.front();
    g_pieces.pop_front();
    const size_t k = b.size() < n ? b.size() : n;
    std::memcpy(p, b.data(), k);
    if (k < b.size()) g_pieces.push_front(Bytes(b.begin() + static_cast<long>(k), b.end()));
    return static_cast<ssize_t>(k);
}
void vNoPause(int) {}
const LineIo kPieces = {iPieceWait, lPieceRead, vNoPause};

TEST_F(Engine, StreamReceive) {
    struct Case {
        const char* name;
        std::vector<const char*> pieces;
        int serial;  // the serial receive's result
        int tcp;     // the TCP receive's result
        const char* answer;
    };
    const Case cases[] = {
        {"in pieces", {"D0", "00 00FF FF03", "01 0400", "0000 34", "12"}, 13, 13, "D000 00FF FF03 01 0400 0000 3412"},
        {"behind stray bytes", {"5000 D0 01", "D000 00FF FF03 01 0200 0000"}, 11, 11, "D000 00FF FF03 01 0200 0000"},
        {"bytes beyond the length", {"D000 00FF FF03 01 0200 0000 EEEE"}, 11, 11, "D000 00FF FF03 01 0200 0000"},
        {"no answer among them", {"5000 00FF FF03 01 0200 0000"}, RECV_FRAMING, RECV_ERROR, ""},
        {"cut inside the data", {"D000 00FF FF03 01 0400 0000"}, RECV_FRAMING, RECV_ERROR, ""},
        {"cut before the length", {"D000 00FF FF03 01"}, 0, 0, ""},
        {"silence", {}, RECV_NO_REPLY, RECV_ERROR, ""},
    };
    FrameHead h;
    h.bPc = 0xFF;
    h.wIo = 0x03FF;
    h.bStation = 1;
    state_.expect = xExpected(h);
    rtu_.pIo = &kPieces;
    rtu_.iHandle = 99;
    for (const Case& c : cases) {
        for (int iSerial = 0; iSerial < 2; ++iSerial) {
            SCOPED_TRACE(std::string(c.name) + (iSerial ? " serial" : " tcp"));
            g_pieces.clear();
            for (const char* p : c.pieces) g_pieces.push_back(hex(p));
            rtu_.lCircuitType = iSerial ? CIRCUIT_SERIAL : CIRCUIT_TCP;
            rtu_.iHandle = 99;
            const int n = iSerial ? iModRecvCom(&rtu_) : iModRecvTcp(&rtu_);
            EXPECT_EQ(n, iSerial ? c.serial : c.tcp);
            if (n > 0) {
                EXPECT_EQ(show(Bytes(_pBfr, _pBfr + n)), show(hex(c.answer)));
            }
        }
    }
    rtu_.pIo = nullptr;
    rtu_.iHandle = -1;
}

// ---------------------------------------------------------------- values

struct ConvertCase {
    const char* name;
    Kind kind;
    uint32_t type;
    int32_t count;
    const char* data;
    std::vector<uint32_t> values;
};

TEST(Values, AnswerIntoPoints) {
    const ConvertCase cases[] = {
        {"words sign-extended", Kind::Word, PT_SINT16, 3, "0100 FFFF 0080", {1, 0xFFFFFFFF, 0xFFFF8000}},
        {"low word first", Kind::Word, PT_UINT32, 4, "7856 3412 0100 0000", {0x12345678, 1}},
        {"odd last word alone", Kind::Word, PT_REAL32, 3, "0000 803F 0200", {0x3F800000, 2}},
        // Words into BOOLEAN points: 16 a word, bit 0 first.
        {"word bits", Kind::Word, PT_BOOLEAN, 1, "0580",
         {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // Bit units: the first point in the high nibble.
        {"three bits", Kind::Bit, PT_BOOLEAN, 3, "1001", {1, 0, 0}},
        {"bits into integers", Kind::Bit, PT_UINT16, 4, "0111", {0, 1, 1, 1}},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes d = hex(c.data);
        Values v;
        ASSERT_EQ(iConvertAnswer(c.kind, c.type, c.count, d.data(), d.size(), v), CONVERT_OK);
        ASSERT_EQ(v.nPoints, c.values.size());
        for (size_t i = 0; i < v.nPoints; ++i) {
            uint32_t x;
            std::memcpy(&x, v.ab.data() + 4 * i, 4);
            EXPECT_EQ(x, c.values[i]) << i;
        }
        EXPECT_EQ(lPointsOf(c.kind, c.type, c.count), static_cast<int32_t>(c.values.size()));
    }
}

TEST(Values, TextsAndRefusals) {
    Bytes d(40, 0);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>('A' + i % 26);
    Values v;
    // 20 words: one whole text and one of 8 characters, zero-padded.
    ASSERT_EQ(iConvertAnswer(Kind::Word, PT_STRING32, 20, d.data(), d.size(), v), CONVERT_OK);
    ASSERT_EQ(v.nPoints, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.ab.data()), 32), std::string(d.begin(), d.begin() + 32));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.ab.data() + 32), 8), std::string(d.begin() + 32, d.end()));
    EXPECT_EQ(v.ab[40], 0);
    ASSERT_EQ(iConvertAnswer(Kind::Word, PT_STRING256, 16, d.data(), d.size(), v), CONVERT_OK);
    ASSERT_EQ(v.uWidth, 256u);
    EXPECT_EQ(v.ab[31], d[31]);
    EXPECT_EQ(v.ab[32], 0);
    // Less data than the count asks for, and kinds without a conversion.
    EXPECT_EQ(iConvertAnswer(Kind::Word, PT_UINT16, 21, d.data(), d.size(), v), CONVERT_SHORT);
    EXPECT_EQ(iConvertAnswer(Kind::Bit, PT_BOOLEAN, 81, d.data(), d.size(), v), CONVERT_SHORT);
    EXPECT_EQ(iConvertAnswer(Kind::Bit, PT_REAL32, 2, d.data(), d.size(), v), CONVERT_UNSUPPORTED);
    EXPECT_EQ(iConvertAnswer(Kind::Word, PT_REAL64, 4, d.data(), d.size(), v), CONVERT_UNSUPPORTED);
}

TEST(Devices, Table) {
    const char d[4] = "D", zr[4] = "ZR", none[4] = "DD", full[4] = {'S', 'W', 'X', 'Y'};
    ASSERT_NE(pFindDevice(d), nullptr);
    EXPECT_EQ(pFindDevice(d)->bCode, 0xA8);
    EXPECT_EQ(pFindDevice(zr)->bCode, 0xB0);
    EXPECT_EQ(pFindDevice(none), nullptr);
    EXPECT_EQ(pFindDevice(full), nullptr);
    uint8_t ab[3];
    ASSERT_TRUE(bDeviceNumber(*pFindDevice(d), 0xFFFFFF, ab));
    EXPECT_FALSE(bDeviceNumber(*pFindDevice(d), 0x1000000, ab));
}

}  // namespace
}  // namespace master::mc
