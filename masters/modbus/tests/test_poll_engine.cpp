// Polls: request bytes per register range, reply checks, the conversion of
// every data format into point values, trigger records and the database
// write, against a fake point database served from a thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <tuple>
#include <vector>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "skeleton.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "hex_bytes.hpp"

namespace master::poll {
// These functions are declared by hand here, so each parameter list must match its definition in
// master::poll; a difference shows up as a link error.
bool bPollTarget(uint32_t uRegister, uint8_t bFormat, uint8_t& bFunction, uint16_t& uStart);
int iReadRequest(uint8_t bUnit, uint32_t uRegister, uint8_t bFormat, int iCount, uint8_t* pOut);
int iTriggerRequest(uint8_t bUnit, uint32_t uRegister, uint16_t uStart, const int32_t* pValues, int iN,
                    uint8_t* pOut);
// Returns the number of points made, or -3 when the data is too short. uWidth comes back as the
// bytes per value: 4 for ordinary points, 8 for the 64-bit types, 32 for text.
int iConvertReply(const uint8_t* pData, size_t uBytes, uint8_t bFormat, int iCount, uint32_t uDestType,
                  std::vector<uint8_t>& abValues, uint32_t& uWidth);
int iExceptionResult(uint8_t bCode);
int iRecvResult(int iLen);
// Returns the zero-based index of the record, so request number 2 gives 1, and leaves the frame at
// _pBfr with its length in iLen. A trigger found at zero gives 10000 plus the index instead, and a
// negative result ends the poll before anything is sent.
int iBuildPoll(RtuNode* pRtu, int& iLen);
// iIndex is zero-based like the result of iBuildPoll, with -1 for a reply to a write command. iLen
// counts the two check bytes, and a value of zero or less is a receive failure handled as
// iRecvResult does.
int iTakeReply(RtuNode* pRtu, int iIndex, int iLen);
// How long a poll waits for the database, in milliseconds. It is a variable so that tests can
// shorten the wait, and they put the saved value back because it outlives the fixture.
extern int32_t lDbmAnswerMs;
}  // namespace master::poll

namespace {

using namespace master;
using namespace saltrune::dbm;
using master::RtuNode;
using modbus_test::Bytes;
using modbus_test::hex;
using saltrune_test::FakeDbm;

constexpr const saltrune_test::HexText& sHex = saltrune_test::spacedHex;

// Values as the write block carries them: little-endian, w bytes each.
Bytes values(std::initializer_list<uint64_t> l, size_t w = 4) {
    Bytes out;
    // The lowest byte goes first: 0x3412 with w = 4 becomes 12 34 00 00.
    for (uint64_t v : l)
        for (size_t k = 0; k < w; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return out;
}
// Each string fills a slot of 32 bytes, padded with zeros and cut at 32, with no room kept for a
// terminator.
Bytes text(std::initializer_list<std::string> l) {
    Bytes out;
    for (const auto& s : l) {
        Bytes slot(32, 0);
        std::memcpy(slot.data(), s.data(), std::min<size_t>(s.size(), 32));
        out.insert(out.end(), slot.begin(), slot.end());
    }
    return out;
}

// ------------------------------------------------------------ conversion

struct ConvRow {
    const char* sName;
    uint8_t bFormat;
    // The unit depends on the format: bits for format 0, registers for 15, 16 and the texts. The
    // 32-bit formats count 32-bit values, so a count of 1 can still give two points when uType is
    // a 16-bit type.
    int iCount;
    uint32_t uType;
    const char* sData;
    Bytes abWant;  // empty with iWant -3: a data error
    uint32_t uWidth;
    int iWant;
};

TEST(PollConvert, EveryFormatIntoPointValues) {
    const std::string s32 = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    std::string h32;
    // The rows below keep pointers into h32, so it must be complete before they are built and stay
    // unchanged while they are used.
    for (char c : s32) h32 += sHex(reinterpret_cast<const uint8_t*>(&c), 1) + " ";
    std::string s32sw = s32;
    // Each pair of characters trades places, "0123" becoming "1032", which is what the swapped
    // text format must deliver.
    for (size_t i = 0; i + 1 < s32sw.size(); i += 2) std::swap(s32sw[i], s32sw[i + 1]);

    // Format 15 on 12 34 starts at bit 0 of 0x1234, so the low byte 0x34 gives 0,0,1,0,1,1,0,0
    // first; format 16 starts at bit 15. Format 6 keeps the bytes within a register but takes the
    // first register as the low half: 11 22 33 44 gives 0x33441122. Too few bytes for bits is an
    // error, as 17 bits need three bytes, while a 16-bit format with an odd byte left over
    // converts the whole registers and drops the rest.
    const std::vector<ConvRow> rows = {
        {"booleans", 0, 10, PT_BOOLEAN, "CD 01", values({1, 0, 1, 1, 0, 0, 1, 1, 1, 0}), 4, 10},
        {"booleans short", 0, 17, PT_BOOLEAN, "CD 01", {}, 4, -3},
        {"reg bits LSB", 15, 1, PT_BOOLEAN, "12 34",
         values({0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}), 4, 16},
        {"reg bits MSB", 16, 1, PT_BOOLEAN, "12 34",
         values({0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0}), 4, 16},
        {"reg bits short", 16, 2, PT_BOOLEAN, "12 34 56", {}, 4, -3},
        {"16 LH", 3, 2, PT_UINT16, "12 34 AB CD", values({0x3412, 0xCDAB}), 4, 2},
        {"16 HL", 4, 2, PT_UINT16, "12 34 AB CD", values({0x1234, 0xABCD}), 4, 2},
        {"16 HL odd byte", 4, 2, PT_UINT16, "12 34 AB", values({0x1234}), 4, 1},
        {"32 lhLH", 5, 1, PT_UINT32, "11 22 33 44", values({0x44332211}), 4, 1},
        {"32 hlHL", 6, 1, PT_UINT32, "11 22 33 44", values({0x33441122}), 4, 1},
        {"32 LHlh", 7, 1, PT_UINT32, "11 22 33 44", values({0x22114433}), 4, 1},
        {"32 HLhl", 8, 2, PT_REAL32, "3F 80 00 00 C0 00 00 00", values({0x3F800000, 0xC0000000}), 4, 2},
        {"pair lhLH", 9, 1, PT_SINT32, "11 22 33 44", values({0x44332211}), 4, 1},
        {"pair hlHL", 10, 1, PT_SINT32, "11 22 33 44", values({0x33441122}), 4, 1},
        {"pair LHlh", 11, 1, PT_SINT32, "11 22 33 44", values({0x22114433}), 4, 1},
        {"pair HLhl", 12, 1, PT_SINT32, "11 22 33 44", values({0x11223344}), 4, 1},
        {"lhLH to 16-bit", 5, 1, PT_UINT16, "11 22 33 44", values({0x2211, 0x4433}), 4, 2},
        {"hlHL to 16-bit", 10, 1, PT_SINT16, "11 22 33 44", values({0x1122, 0x3344}), 4, 2},
        {"LHlh to 16-bit", 7, 1, PT_BOOLEAN, "11 22 33 44", values({0x4433, 0x2211}), 4, 2},
        {"HLhl to 16-bit", 12, 1, PT_NULL, "11 22 33 44", values({0x3344, 0x1122}), 4, 2},
        {"HLhl to REAL-64", 8, 1, PT_REAL64, "01 02 03 04 05 06 07 08", values({0x0102030405060708}, 8), 8, 1},
        {"LHlh to LONG-64", 11, 1, PT_LONG64, "01 02 03 04 05 06 07 08", values({0x0201040306050807}, 8), 8, 1},
        {"lhLH to ULONG-64", 5, 1, PT_ULONG64, "01 02 03 04 05 06 07 08", values({0x0807060504030201}, 8), 8, 1},
        {"hlHL to REAL-64", 6, 1, PT_REAL64, "01 02 03 04 05 06 07 08", values({0x0708050603040102}, 8), 8, 1},
        {"text 8", 1, 4, PT_STRING32, "41 42 43 44 45 46 47 48 49", text({"ABCDEFGH"}), 32, 1},
        {"text 8 swapped", 2, 8, PT_STRING32, "41 42 43 44 45 46 47 48 31 32 33 34 35 36 37 38",
         text({"BADCFEHG", "21436587"}), 32, 2},
        {"text 16", 13, 8, PT_STRING32, "41 42 43 44 45 46 47 48 31 32 33 34 35 36 37 38",
         text({"ABCDEFGH12345678"}), 32, 1},
        {"text 16 swapped", 14, 8, PT_STRING32, "41 42 43 44 45 46 47 48 31 32 33 34 35 36 37 38",
         text({"BADCFEHG21436587"}), 32, 1},
        {"text 32", 17, 16, PT_STRING32, h32.c_str(), text({s32}), 32, 1},
        {"text 32 swapped", 18, 16, PT_STRING32, h32.c_str(), text({s32sw}), 32, 1},
        {"other format as LHlh", 20, 1, PT_UINT32, "11 22 33 44", values({0x22114433}), 4, 1},
        {"offset bit ignored", 0x84, 1, PT_UINT16, "00 2A", values({42}), 4, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sName);
        const Bytes data = hex(r.sData);
        // Fresh for every row, so a conversion that wrote nothing cannot pass on the values of the
        // row before.
        Bytes got;
        uint32_t uWidth = 0;
        const int n = poll::iConvertReply(data.data(), data.size(), r.bFormat, r.iCount, r.uType, got, uWidth);
        EXPECT_EQ(n, r.iWant);
        // After a data error neither the width nor the values are part of the contract, so the
        // comparison ends here.
        if (r.iWant < 0) continue;
        EXPECT_EQ(uWidth, r.uWidth);
        EXPECT_EQ(sHex(got), sHex(r.abWant));
    }
}

TEST(PollConvert, Text32HasNoTerminatorAndTextIsZeroFilled) {
    Bytes data(32, 'x');
    Bytes got;
    uint32_t w = 0;
    ASSERT_EQ(poll::iConvertReply(data.data(), data.size(), 17, 16, PT_STRING32, got, w), 1);
    EXPECT_EQ(Bytes(got.begin(), got.end()), Bytes(32, 'x'));
    // got still holds 32 letters from the first call. Finding exactly 24 zeros after the eight new
    // ones shows that the output is replaced, neither appended to nor left with old bytes.
    ASSERT_EQ(poll::iConvertReply(data.data(), 8, 1, 4, PT_STRING32, got, w), 1);
    EXPECT_EQ(got[7], 'x');
    EXPECT_EQ(Bytes(got.begin() + 8, got.end()), Bytes(24, 0));
}

// ----------------------------------------------------------------- requests

TEST(PollRequest, FunctionAddressAndQuantityByRegister) {
    struct Row {
        uint32_t uRegister;
        uint8_t bFormat;
        int iCount;
        const char* sWant;  // empty: no function
    };
    // The leading digit picks the function and the rest, less one, the address: 30010 gives
    // function 04 and address 9. Registers from 40001 subtract 40001 as a whole, so 50001 gives
    // 10000, or 27 10. With bit 0x80 in the format the same subtraction applies but the format
    // picks the function, so 40001 + 100 reads coils with format 0x80 and holding registers with
    // 0x84.
    const Row rows[] = {
        {0, 0, 8, "07 07"},                    // exception status
        {1, 0, 16, "07 01 00 00 00 10"},       // coils
        {9999, 0, 1, "07 01 27 0E 00 01"},
        {10001, 0, 3, "07 02 00 00 00 03"},    // discrete inputs
        {20005, 4, 2, "07 03 00 04 00 02"},    // holding registers by digit 2
        {30010, 4, 2, "07 04 00 09 00 02"},    // input registers
        {40001, 4, 1, "07 03 00 00 00 01"},
        {50001, 4, 1, "07 03 27 10 00 01"},    // above 40000: register - 40001
        {65536, 4, 1, "07 03 63 BF 00 01"},
        {69999, 4, 1, "07 03 75 2E 00 01"},
        {40001, 9, 10, "07 03 00 00 00 14"},   // pairs ask for two registers a point
        {40001, 12, 10, "07 03 00 00 00 14"},
        {40001, 5, 10, "07 03 00 00 00 0A"},   // 32-bit registers count as one
        {40001, 4, -3, "07 03 00 00 00 03"},   // trigger count
        {40001 + 100, 0x80, 9, "07 01 00 64 00 09"},   // offset addressing, booleans
        {40001 + 5, 0x84, 2, "07 03 00 05 00 02"},     // offset addressing, registers
        {40001 + 300, 0x8F, 2, "07 03 01 2C 00 02"},
        {70001, 4, 1, ""},
        {40000, 4, 1, ""},                     // no register 0 of a range
        {20000, 4, 1, ""},
        {10000, 0, 1, ""},
        {30001, 0x84, 1, ""},                  // offset addressing below 40001
        {40001 + 65535, 0x84, 1, "07 03 FF FF 00 01"},
        {40001 + 65536, 0x84, 1, ""},          // past the last register
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.uRegister);
        // Eight bytes are enough: the longest read request is six, made of unit, function, address
        // and quantity, without check bytes.
        uint8_t out[8] = {};
        const int n = poll::iReadRequest(7, r.uRegister, r.bFormat, r.iCount, out);
        // For a refused register the sign alone is the contract; the content of out is not looked
        // at.
        if (!*r.sWant) {
            EXPECT_LT(n, 0);
            continue;
        }
        ASSERT_GT(n, 0);
        EXPECT_EQ(sHex(out, static_cast<size_t>(n)), r.sWant);
    }
}

TEST(PollRequest, TriggerWriteBytes) {
    uint8_t out[300] = {};
    // Registers carry the low 16 bits of each value, high byte first, so 0x10005 goes out as 00
    // 05.
    const int32_t regs[] = {0x1234, 0x10005, 7};
    int n = poll::iTriggerRequest(7, 40011, 10, regs, 3, out);
    EXPECT_EQ(sHex(out, static_cast<size_t>(n)), "07 10 00 0A 00 03 06 12 34 00 05 00 07");
    // Any value other than zero sets its coil. Values 0 and 2 set bits 0 and 2 of the first byte,
    // giving 05, and the ninth value, -1, sets bit 0 of the second, giving 01.
    const int32_t coils[] = {1, 0, 5, 0, 0, 0, 0, 0, -1};
    n = poll::iTriggerRequest(7, 5, 4, coils, 9, out);
    EXPECT_EQ(sHex(out, static_cast<size_t>(n)), "07 0F 00 04 00 09 02 05 01");
    // Discrete inputs and input registers cannot be written, and 10000 and 40000 belong to no
    // range, so all four are refused with -1.
    for (uint32_t ro : {10000u, 10001u, 30001u, 40000u}) EXPECT_EQ(poll::iTriggerRequest(7, ro, 0, regs, 1, out), -1) << ro;
    // Modbus allows 123 registers in one write, hence -2 for 124. The largest frame accepted is 7
    // + 2 * 123 = 253 bytes, which fits in out.
    std::vector<int32_t> many(124, 1);
    EXPECT_EQ(poll::iTriggerRequest(7, 40001, 0, many.data(), 124, out), -2);
    EXPECT_GT(poll::iTriggerRequest(7, 40001, 0, many.data(), 123, out), 0);
}

TEST(PollReply, ReceiveAndExceptionResults) {
    const std::pair<int, int> recv[] = {{0, 2}, {-1, 2}, {-2, 2}, {-3, 3}, {-4, 4}};
    for (auto [len, want] : recv) EXPECT_EQ(poll::iRecvResult(len), want) << len;
    // The device's exception code is folded into the poll's own results. Code 2, illegal data
    // address, becomes the range error 6, and code 4, device failure, becomes the same 2 as a
    // time-out.
    const std::pair<int, int> exc[] = {{1, 3}, {2, 6}, {3, 3}, {4, 2}, {6, 5}, {11, 3}, {12, 8}};
    for (auto [code, want] : exc) EXPECT_EQ(poll::iExceptionResult(static_cast<uint8_t>(code)), want) << code;
}

// A poll record's 16 bytes.
Bytes record(uint32_t reg, uint8_t fmt, int16_t count, int32_t addr, int32_t node = -1) {
    // The layout is register at 0, format at 4, a zero at 5, count at 6, point address at 8 and
    // node at 12, in the machine's own byte order. A negative count makes a trigger record of that
    // many points, and a node other than -1 sends the values to the global database.
    Bytes b(16);
    std::memcpy(&b[0], &reg, 4);
    b[4] = fmt;
    b[5] = 0;
    std::memcpy(&b[6], &count, 2);
    std::memcpy(&b[8], &addr, 4);
    std::memcpy(&b[12], &node, 4);
    return b;
}

// One RTU (address 7) with its poll table, the master's buffers and its
// own queue, and a fake channel database.
class PollFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vForgetRtdbTypes();
        // A private queue for each test keeps a late answer from reaching the next one. System V
        // queues outlive the process, so TearDown has to remove it.
        iOwn_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn_, 0);
        _iMyMSQID = iOwn_;
        _pMsg = &msg_;
        _pTrig = &trig_;
        // The frame starts FRAME_HEAD_ROOM bytes into the array, which leaves that much writable
        // space in front of it.
        _pBfr = abFrame_ + FRAME_HEAD_ROOM;
        _iDbmMSQID = dbm_.iQid;
        _iGdbmMSQID = -1;
        // This global carries the 64-bit type from building a request to taking its reply, so it
        // is cleared to keep one test from changing the next.
        _f64BitData = 0;
        rtu_.lAddress = 7;
        rtu_.wDiagCategory = 16;
        rtu_.params.lTries = 3;
        rtu_.params.lDelay = 0;
        rtu_.lCircuitType = CIRCUIT_TCP;
        // The circuit lives inside the node, so both have the same lifetime. No pLink is set here:
        // a poll that gets as far as sending fails.
        rtu_.pCircuit = &rtu_.circuitStore;
        rtu_.pEngine = &kModbusEngine;
    }
    void TearDown() override {
        msgctl(iOwn_, IPC_RMID, nullptr);
        // The globals point into this fixture, which is destroyed after each test, so they must
        // not keep their values.
        _pMsg = nullptr;
        _pTrig = nullptr;
        _pBfr = nullptr;
    }

    void vTable(std::initializer_list<Bytes> recs) {
        table_.clear();
        for (const auto& r : recs) table_.insert(table_.end(), r.begin(), r.end());
        // Set after the last insert, because growing the vector may move its bytes. table_ must
        // stay unchanged while the node uses this pointer.
        rtu_.pPolls = table_.data();
        rtu_.params.lPollBytes = static_cast<int32_t>(table_.size());
    }
    // The PollRequest of poll index n (from 1) in _pMsg, as the request loop leaves it.
    void vRequest(uint16_t n, int32_t qid) {
        // The payload that follows is the RTU number at 0, the poll index at 2 and the channel
        // database's queue at 4.
        std::memset(&msg_, 0, 64);
        msg_.lType = 2000;
        msg_.uCmd = CMD_POLL | MSG_REPLY;
        msg_.iReplyId = iOwn_;
        uint16_t rtu = 7;
        std::memcpy(msg_.abData, &rtu, 2);
        std::memcpy(msg_.abData + 2, &n, 2);
        std::memcpy(msg_.abData + 4, &qid, 4);
    }
    // A received frame at _pBfr (two check bytes appended); its length.
    int iReply(const std::string& s) {
        Bytes b = hex(s);
        // The check bytes count in the length but are plain zeros; the replies accepted below show
        // that iTakeReply does not verify them.
        b.push_back(0);
        b.push_back(0);
        std::memcpy(_pBfr, b.data(), b.size());
        return static_cast<int>(b.size());
    }
    // The request header survived the database exchanges.
    void vExpectHeader(uint16_t n) {
        EXPECT_EQ(msg_.lType, 2000);
        EXPECT_EQ(msg_.uCmd, CMD_POLL | MSG_REPLY);
        uint16_t got;
        std::memcpy(&got, msg_.abData + 2, 2);
        EXPECT_EQ(got, n);
        int32_t q;
        std::memcpy(&q, msg_.abData + 4, 4);
        // Holds just for requests made with this fixture's own database queue, so the helper does
        // not suit a request with queue -1.
        EXPECT_EQ(q, dbm_.iQid);
    }

    FakeDbm dbm_;
    int iOwn_ = -1;
    ModuleMessage msg_{};
    ModuleMessage trig_{};
    uint8_t abFrame_[FRAME_SIZE + FRAME_HEAD_ROOM] = {};
    master::RtuNode rtu_;
    Bytes table_;
};

TEST_F(PollFixture, PollIndexOutsideTheTableEndsAsTimeOutWithoutExchange) {
    vTable({record(40001, 4, 2, 100)});
    // With one record, 1 is the sole valid index: 0 lies before the table, 2 just past it and 9
    // well past it.
    for (uint16_t n : {0, 2, 9}) {
        SCOPED_TRACE(n);
        vRequest(n, dbm_.iQid);
        // A marker in the buffer: if it survives, no request was written there.
        std::memset(_pBfr, 0xEE, 8);
        EXPECT_EQ(ModPoll(&rtu_), 2);
        EXPECT_EQ(_pBfr[1], 0xEE);  // no request built
    }
    // Log areas are no polls either.
    Bytes log = record(0, 0xFF, 4, 500);
    vTable({log});
    vRequest(1, dbm_.iQid);
    EXPECT_EQ(ModPoll(&rtu_), 2);
    // The fake counts messages on its own thread, so a zero means something only once it has
    // caught up.
    ASSERT_TRUE(dbm_.bSynced());
    EXPECT_EQ(dbm_.iMessages(), 0);  // not even a quality write
}

TEST_F(PollFixture, TriesZeroStillAsksTheDeviceOnce) {
    vTable({record(40001, 4, 2, 100)});
    rtu_.params.lTries = 0;
    vRequest(1, dbm_.iQid);
    // The RTU has no circuit to send on: the one attempt fails, never a silent success.
    EXPECT_EQ(ModPoll(&rtu_), -2);
    // The request was still built, which shows that the failure came at sending and not earlier.
    EXPECT_EQ(sHex(_pBfr, 6), "07 03 00 00 00 02");
    EXPECT_GE(dbm_.iMessages(), 1);  // the point type of the record was asked for
    // With zero tries configured, the count is raised to one attempt.
    EXPECT_EQ(rtu_.pCircuit->lLastTries, 1);
}

// Registers without a protocol address are a range error, never a request.
TEST_F(PollFixture, RegistersOutOfRangeAreRangeErrors) {
    // The last record starts at 40001 + 65535, which is address FF FF and valid for a single
    // register. Its count of 2 runs past the end, so the check must cover the whole span and not
    // just the first register.
    vTable({record(40000, 4, 2, 100), record(10000, 0, 1, 110), record(30001, 0x84, 1, 120),
            record(40001 + 65535, 0x84, 2, 130)});
    for (uint16_t n : {1, 2, 3, 4}) {
        SCOPED_TRACE(n);
        vRequest(n, dbm_.iQid);
        std::memset(_pBfr, 0xEE, 8);
        EXPECT_EQ(ModPoll(&rtu_), 6);
        EXPECT_EQ(_pBfr[1], 0xEE);
    }
    EXPECT_EQ(xMapResult(6).iCode, ERR_NOT_FOUND);
}

// A database that does not answer ends the poll (error 5) instead of
// holding the master.
TEST_F(PollFixture, SilentDatabaseEndsThePoll) {
    const int32_t lSaved = poll::lDbmAnswerMs;
    poll::lDbmAnswerMs = 100;
    dbm_.vSilent();
    // The first record is an ordinary read, which waits for the write's acknowledgement. The
    // second has count -2 and so must read its trigger before any request can be built.
    vTable({record(40001, 4, 2, 100), record(5, 0, -2, 200)});
    // The acknowledgement of the data write.
    vRequest(1, dbm_.iQid);
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 03 04 12 34 AB CD")), -1);
    vExpectHeader(1);
    // The trigger read.
    vRequest(2, dbm_.iQid);
    int iLen = 0;
    // An unread trigger gives -2, while the missing acknowledgement above gives -1; both end up as
    // ERR_INVALID.
    EXPECT_EQ(poll::iBuildPoll(&rtu_, iLen), -2);
    vRequest(2, dbm_.iQid);
    EXPECT_EQ(ModPoll(&rtu_), -2);
    EXPECT_EQ(xMapResult(-1).iCode, ERR_INVALID);
    EXPECT_EQ(xMapResult(-2).iCode, ERR_INVALID);
    poll::lDbmAnswerMs = lSaved;
}

// An acknowledgement that comes after its wait gave up is not taken for
// the next write's: a write the database then refuses still fails its poll.
TEST_F(PollFixture, LateAcknowledgementIsNotTakenForTheNextWrite) {
    const int32_t lSaved = poll::lDbmAnswerMs;
    // The wait ends after 50 ms while the answer comes after 150 ms, so the acknowledgement is
    // bound to be late.
    poll::lDbmAnswerMs = 50;
    vTable({record(40001, 4, 1, 10)});
    vRequest(1, dbm_.iQid);
    dbm_.vDelayAnswers(150);
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 03 02 00 01")), -1);
    // Until the good acknowledgement is queued (bounded).
    msqid_ds st{};
    // At most 500 rounds of 10 ms, five seconds in all, so a lost answer fails the test instead of
    // hanging it.
    for (int k = 0; k < 500 && (msgctl(_iMyMSQID, IPC_STAT, &st) != 0 || st.msg_qnum == 0); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(st.msg_qnum, 1u);
    dbm_.vDelayAnswers(0);
    dbm_.vRefuseWrites();
    // Long enough for the refusal to arrive, so the -1 below comes from the answer itself and not
    // from another time-out.
    poll::lDbmAnswerMs = 2000;
    vRequest(1, dbm_.iQid);
    // The good acknowledgement of the first write is still queued ahead of the refusal. Taking it
    // would give 0 here.
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 03 02 00 02")), -1);
    dbm_.vRefuseWrites(false);
    vRequest(1, dbm_.iQid);
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 03 02 00 03")), 0);
    // The write whose wait gave up and the refused one both reached the database, so -1 does not
    // mean that the block was never delivered.
    EXPECT_EQ(dbm_.aWrites().size(), 3u);
    poll::lDbmAnswerMs = lSaved;
}

TEST_F(PollFixture, FailedTypeQueryEndsThePoll) {
    // A queue that is gone: the type query fails at once.
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    // Creating a queue and removing it at once leaves an identifier on which message calls fail,
    // without any waiting.
    ASSERT_GE(q, 0);
    msgctl(q, IPC_RMID, nullptr);
    // The two records ask for the type at different moments: the first while its request is built,
    // the second, with a 32-bit format, when its reply is taken.
    vTable({record(40001, 4, 2, 100), record(40001, 6, 2, 200)});
    _iDbmMSQID = q;
    vRequest(1, q);
    int iLen = 0;
    EXPECT_LT(poll::iBuildPoll(&rtu_, iLen), 0);
    vRequest(1, q);
    EXPECT_EQ(ModPoll(&rtu_), -1);
    // And the type asked for on the reply of a 32-bit record.
    vRequest(2, q);
    EXPECT_EQ(poll::iTakeReply(&rtu_, 1, iReply("07 03 04 11 22 33 44")), -1);
    _iDbmMSQID = dbm_.iQid;
}

TEST_F(PollFixture, BuildsTheReadRequestOfTheIndexedRecord) {
    vTable({record(1, 0, 8, 10), record(30005, 3, 4, 20), record(40101, 8, 2, 30)});
    int iLen = 0;
    vRequest(2, dbm_.iQid);
    ASSERT_EQ(poll::iBuildPoll(&rtu_, iLen), 1);
    EXPECT_EQ(sHex(_pBfr, static_cast<size_t>(iLen)), "07 04 00 04 00 04");
    // A 64-bit first point is remembered for the reply.
    dbm_.vSetType(30, PT_REAL64);
    vRequest(3, dbm_.iQid);
    // Register 40101 gives address 100, or 64 in hex. The quantity stays 2 because a 32-bit
    // register counts as one.
    ASSERT_EQ(poll::iBuildPoll(&rtu_, iLen), 2);
    EXPECT_EQ(sHex(_pBfr, static_cast<size_t>(iLen)), "07 03 00 64 00 02");
    EXPECT_EQ(_f64BitData, PT_REAL64);
    vRequest(1, dbm_.iQid);
    ASSERT_EQ(poll::iBuildPoll(&rtu_, iLen), 0);
    EXPECT_EQ(sHex(_pBfr, static_cast<size_t>(iLen)), "07 01 00 00 00 08");
    // Building a request for ordinary points clears the type, or the previous poll's REAL-64 would
    // apply to this reply.
    EXPECT_EQ(_f64BitData, 0);
}

TEST_F(PollFixture, ReplyChecksBeforeAnyStore) {
    vTable({record(40001, 4, 2, 100)});
    vRequest(1, dbm_.iQid);
    struct Row {
        const char* sFrame;
        int iWant;
    };
    // Function 83 is function 03 with the exception bit 0x80 set, and the code follows it: code 2
    // gives 6. The last row announces four data bytes and carries three.
    const Row rows[] = {
        {"07 83 02", 6}, {"07 83 04", 2}, {"07 83 06", 5}, {"07 83 0C", 8}, {"07 83 01", 3},
        {"07 83 02 00", 3},      // exception of the wrong length
        {"07", 3},               // 3 bytes with the check bytes
        {"07 03 04 00 01 00", 3},  // byte count beyond the frame
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sFrame);
        EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply(r.sFrame)), r.iWant);
    }
    for (int len : {0, -1, -2, -3, -4}) EXPECT_EQ(poll::iTakeReply(&rtu_, 0, len), poll::iRecvResult(len));
    // A failed reply causes no database traffic at all, neither a type query nor a write.
    EXPECT_EQ(dbm_.iMessages(), 0);
    vExpectHeader(1);
    // The write-command form ends at a good frame.
    EXPECT_EQ(poll::iTakeReply(&rtu_, -1, iReply("07 10 00 00 00 02")), 0);
    // Function 90 is the exception to write function 10, and code 4 gives 2 just as it does for a
    // read.
    EXPECT_EQ(poll::iTakeReply(&rtu_, -1, iReply("07 90 04")), 2);
}

TEST_F(PollFixture, StoresRegistersInTheChannelDatabase) {
    vTable({record(40001, 4, 2, 100), record(40001, 5, 2, 200)});
    vRequest(1, dbm_.iQid);
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 03 04 12 34 AB CD")), 0);
    vExpectHeader(1);
    auto w = dbm_.aWrites();
    ASSERT_EQ(w.size(), 1u);
    // A data write goes as type 2 with this master's queue as the reply address, because the poll
    // waits for the acknowledgement. The trigger reset further down uses type 1565 and reply id -1
    // and does not wait.
    EXPECT_EQ(w[0].lType, 2);
    EXPECT_EQ(w[0].iReplyId, iOwn_);
    EXPECT_EQ(w[0].lRtu, 7);
    EXPECT_EQ(w[0].lAddress, 100);
    EXPECT_EQ(w[0].lCount, 2);
    EXPECT_EQ(sHex(w[0].abValues), sHex(values({0x1234, 0xABCD})));

    // lhLH into 16-bit points, as the destination type says.
    dbm_.vSetType(200, PT_UINT16);
    vRequest(2, dbm_.iQid);
    // Four bytes for a count of 2 means that the device sent 16-bit registers. 11 22 33 44 then
    // gives two points, 0x2211 and 0x4433, low byte first.
    EXPECT_EQ(poll::iTakeReply(&rtu_, 1, iReply("07 03 04 11 22 33 44")), 0);
    w = dbm_.aWrites();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].lCount, 2);
    EXPECT_EQ(sHex(w[1].abValues), sHex(values({0x2211, 0x4433})));
}

// A reply whose byte count is not what the request asked for is a data
// error and stores nothing: more would land on points no poll names.
TEST_F(PollFixture, ByteCountOtherThanAskedIsADataError) {
    vTable({record(40001, 4, 8, 100), record(1, 0, 10, 200), record(40001, 5, 2, 300), record(40001, 9, 2, 400)});
    struct Row {
        const char* sName;
        uint16_t uPoll;
        int iBytes;
        int iWant;
    };
    // Eight registers are 16 bytes and ten coils round up to 2. A 32-bit format with count 2
    // accepts 8 bytes, or 4 from a device that answers with 16-bit registers. A pair format asks
    // for two registers a point, so count 2 means 8 bytes and no more.
    const Row rows[] = {
        {"16 registers for 8", 1, 32, 3},
        {"2 registers for 8", 1, 4, 3},
        {"7 bytes for 8 registers", 1, 7, 3},
        {"8 registers", 1, 16, 0},
        {"3 bytes for 10 coils", 2, 3, 3},
        {"1 byte for 10 coils", 2, 1, 3},
        {"2 bytes for 10 coils", 2, 2, 0},
        {"32-bit registers as 16-bit ones", 3, 4, 0},
        {"32-bit registers whole", 3, 8, 0},
        {"32-bit registers, one too many", 3, 12, 3},
        {"pairs: 4 registers", 4, 8, 0},
        {"pairs: 8 registers", 4, 16, 3},
    };
    size_t uWrites = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sName);
        vRequest(r.uPoll, dbm_.iQid);
        std::string s = "07 03 ";
        if (r.uPoll == 2) s = "07 01 ";
        char b[8];
        std::snprintf(b, sizeof b, "%02X", r.iBytes);
        s += b;
        // The frame carries exactly the bytes it announces, so a failure can come only from the
        // comparison with the request.
        for (int i = 0; i < r.iBytes; ++i) s += " 11";
        EXPECT_EQ(poll::iTakeReply(&rtu_, r.uPoll - 1, iReply(s)), r.iWant);
        if (r.iWant == 0) ++uWrites;
        // Checked after each row against a running total, so a bad reply that stored something is
        // caught at its own row.
        EXPECT_EQ(dbm_.aWrites().size(), uWrites);
    }
    EXPECT_EQ(xMapResult(3).iCode, ERR_DATA);
}

TEST_F(PollFixture, ExceptionStatusGivesBitsFromBitZero) {
    vTable({record(0, 0, 3, 10)});
    vRequest(1, dbm_.iQid);
    // This reply has no byte count: the status byte follows the function directly. 05 is binary
    // 101, hence 1, 0, 1 for the three points.
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 07 05")), 0);
    auto w = dbm_.aWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].lCount, 3);
    EXPECT_EQ(sHex(w[0].abValues), sHex(values({1, 0, 1})));
}

TEST_F(PollFixture, MoreThanAThousandBitsGoInTwoMessages) {
    // 125 registers of 16 bits make 2000 points from 250 bytes, FA in hex. A message takes up to
    // 1000, so the second starts at 1000 + 1000 = 2000.
    vTable({record(40001, 15, 125, 1000)});
    vRequest(1, dbm_.iQid);
    std::string s = "07 03 FA";
    for (int i = 0; i < 125; ++i) s += " 00 01";  // bit 0 of every register
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply(s)), 0);
    auto w = dbm_.aWrites();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].lAddress, 1000);
    EXPECT_EQ(w[0].lCount, 1000);
    EXPECT_EQ(w[1].lAddress, 2000);
    EXPECT_EQ(w[1].lCount, 1000);
    // Values are four bytes each, hence the factor. The last register begins 16 points before the
    // end, at 984 in this message; its bit 0 is set and the next one is clear.
    EXPECT_EQ(w[1].abValues[(1000 - 16) * 4], 1);
    EXPECT_EQ(w[1].abValues[(1000 - 15) * 4], 0);
    vExpectHeader(1);
}

TEST_F(PollFixture, FirstPartRefusedIsADataError) {
    vTable({record(40001, 16, 125, 1000)});
    vRequest(1, dbm_.iQid);
    dbm_.vRefuseWrites();
    std::string s = "07 03 FA";
    for (int i = 0; i < 125; ++i) s += " 00 01";
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply(s)), 3);
    // The second part is not sent once the first is refused.
    EXPECT_EQ(dbm_.aWrites().size(), 1u);
    // A refused ordinary write is a missing database.
    vTable({record(40001, 4, 1, 10)});
    // A reply that fits in one message gives -1 for the same refusal, where a split one gives 3.
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 03 02 00 01")), -1);
    vExpectHeader(1);
}

// The one judge of a write acknowledgement: only the database's reply,
// flagged as a reply and naming its queue, and no error, takes the block.
TEST_F(PollFixture, WriteAcknowledgementMustBeTheDatabasesReply) {
    using Form = saltrune_test::FakeDbmCore::Form;
    struct Row {
        const char* sName;
        Form eForm;
        bool bRefuse;
        int iWant;
    };
    const Row rows[] = {
        {"the database's reply", Form::Reply, false, 0},
        {"no reply flag", Form::NoReplyFlag, false, -1},
        {"no server queue", Form::NoServerQueue, false, -1},
        {"an error reply", Form::Reply, true, -1},
        {"a reply again after them", Form::Reply, false, 0},
    };
    vTable({record(40001, 4, 1, 10)});
    size_t uWrites = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sName);
        dbm_.vAnswerAs(r.eForm);
        dbm_.vRefuseWrites(r.bRefuse);
        vRequest(1, dbm_.iQid);
        EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 03 02 00 01")), r.iWant);
        // The block arrives whatever the answer looks like; the forms change just how the poll
        // judges the acknowledgement.
        EXPECT_EQ(dbm_.aWrites().size(), ++uWrites);
        vExpectHeader(1);
    }
}

TEST_F(PollFixture, GlobalNodeGoesToTheGlobalDatabase) {
    FakeDbm global;
    vTable({record(40001, 8, 1, 50, 900)});
    vRequest(1, dbm_.iQid);
    _iGdbmMSQID = global.iQid;
    // Set by hand because this test skips iBuildPoll, which would otherwise have remembered the
    // type.
    _f64BitData = PT_REAL64;
    // With a 64-bit type one point takes all eight bytes, high byte first, so 3F F0 and six zeros
    // are the double 1.0.
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 03 08 3F F0 00 00 00 00 00 00")), 0);
    auto w = global.aWrites();
    ASSERT_EQ(w.size(), 1u);
    // The record's node takes the place of the RTU address 7 in the block.
    EXPECT_EQ(w[0].lRtu, 900);
    EXPECT_EQ(w[0].lAddress, 50);
    EXPECT_EQ(w[0].lCount, 1);
    EXPECT_EQ(sHex(w[0].abValues), sHex(values({0x3FF0000000000000}, 8)));
    EXPECT_TRUE(dbm_.aWrites().empty());
}

TEST_F(PollFixture, TriggerZeroNeedsNoExchangeAndResetsTheTrigger) {
    vTable({record(40011, 4, -3, 300)});
    dbm_.vSetValue(300, 11);
    dbm_.vSetValue(301, 22);
    // The trigger is the last of the record's points: count -3 from address 300 puts it at 302.
    // The values at 300 and 301 do not matter while it is zero.
    dbm_.vSetValue(302, 0);
    vRequest(1, dbm_.iQid);
    std::memset(_pBfr, 0xEE, 8);
    int iLen = 0;
    const int idx = poll::iBuildPoll(&rtu_, iLen);
    EXPECT_EQ(idx, 10000);
    EXPECT_EQ(_pBfr[1], 0xEE);
    // The index of 10000 tells iRecv that nothing was sent, so it reports success without waiting
    // for the device and still resets the trigger.
    EXPECT_EQ(iRecv(&rtu_, idx), 0);
    // The reset asks for no acknowledgement, so the test has to wait for the fake's thread to
    // record it.
    ASSERT_TRUE(dbm_.bWaitWrites(1));
    auto w = dbm_.aWrites();
    EXPECT_EQ(w[0].lType, 1565);
    EXPECT_EQ(w[0].iReplyId, -1);
    EXPECT_EQ(w[0].lRtu, 7);
    EXPECT_EQ(w[0].lAddress, 302);
    EXPECT_EQ(w[0].lCount, 1);
    EXPECT_EQ(sHex(w[0].abValues), "00 00 00 00");
    vExpectHeader(1);
}

TEST_F(PollFixture, PollOfAnUntriggeredRecordIsGood) {
    vTable({record(40001, 4, 2, 100), record(1, 0, -2, 600)});
    vRequest(2, dbm_.iQid);
    // Good even though this node has nothing to send on, which shows that no exchange was tried.
    EXPECT_EQ(ModPoll(&rtu_), 0);
    ASSERT_TRUE(dbm_.bWaitWrites(1));
    auto w = dbm_.aWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].lAddress, 601);
    vExpectHeader(2);
}

TEST_F(PollFixture, TriggerSetWritesTheValuesToTheDevice) {
    vTable({record(40011, 4, -3, 300), record(5, 0, -9, 400), record(30001, 4, -1, 500)});
    dbm_.vSetValue(300, 0x1234);
    // The device gets the low 16 bits, 00 05. The trigger value itself, 7, goes out as the third
    // register.
    dbm_.vSetValue(301, 0x10005);
    dbm_.vSetValue(302, 7);
    int iLen = 0;
    vRequest(1, dbm_.iQid);
    ASSERT_EQ(poll::iBuildPoll(&rtu_, iLen), 0);
    EXPECT_EQ(sHex(_pBfr, static_cast<size_t>(iLen)), "07 10 00 0A 00 03 06 12 34 00 05 00 07");

    // Points 0, 2 and 8 are set, and the last is also the trigger. Nine coils pack into two bytes,
    // 05 and 01.
    for (int i = 0; i < 9; ++i) dbm_.vSetValue(400 + i, i == 0 || i == 2 || i == 8);
    vRequest(2, dbm_.iQid);
    ASSERT_EQ(poll::iBuildPoll(&rtu_, iLen), 1);
    EXPECT_EQ(sHex(_pBfr, static_cast<size_t>(iLen)), "07 0F 00 04 00 09 02 05 01");

    // With count -1 the single point is both the value and the trigger.
    dbm_.vSetValue(500, 1);
    vRequest(3, dbm_.iQid);
    EXPECT_EQ(poll::iBuildPoll(&rtu_, iLen), -6);  // input registers are read-only: a range error
    vRequest(3, dbm_.iQid);
    EXPECT_EQ(ModPoll(&rtu_), 6);

    // The device's answer to the write resets the trigger; anything else does not.
    vRequest(1, dbm_.iQid);
    // A read reply is the wrong function for this write, and the next frame is two bytes too long.
    // Both are data errors and leave the trigger set.
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 03 02 00 01")), 3);
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 10 00 0A 00 03 00 00")), 3);
    EXPECT_TRUE(dbm_.aWrites().empty());
    // The good answer to a write repeats its address and quantity, without the values.
    EXPECT_EQ(poll::iTakeReply(&rtu_, 0, iReply("07 10 00 0A 00 03")), 0);
    ASSERT_TRUE(dbm_.bWaitWrites(1));
    auto w = dbm_.aWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].lAddress, 302);
    EXPECT_EQ(w[0].lType, 1565);
}

TEST_F(PollFixture, TriggerWithoutDatabaseIsNotSent) {
    vTable({record(40011, 4, -3, 300)});
    vRequest(1, -1);
    // The request and the global both name no queue, so neither offers a database from which the
    // trigger could be read.
    _iDbmMSQID = -1;
    int iLen = 0;
    EXPECT_EQ(poll::iBuildPoll(&rtu_, iLen), -2);
    vRequest(1, -1);
    EXPECT_EQ(ModPoll(&rtu_), -2);
    EXPECT_EQ(dbm_.iMessages(), 0);
}

}  // namespace
