// The command table around a poll: patched requests, skipped polls, count
// steps, status points and the byte-count check, against a fake point
// database and a scripted line.
#include "sos_fixture.hpp"

namespace master::poll {
// Declared by hand so that the tests can look at a request before the CRC is added and the line is
// used. If the function's parameters change, this line must follow, or the program no longer
// links.
int iBuildPoll(RtuNode* pRtu, int& iLen);
}  // namespace master::poll

namespace {

using namespace sos_test;
using namespace master;
using namespace master::sos;
using saltrune::dbm::PT_REAL32;
namespace rc = saltrune::rtucfg;

constexpr uint16_t SWAP = rc::SOS_CTL_SWAPBYTE, MEMCOPY = rc::SOS_CTL_MEMCOPY, SKIPMSB = rc::SOS_CTL_SKIPMSB;

// The fake database holds plain 32-bit values, so a real is stored by its bit pattern and marked
// as one through the point's type.
int32_t lFloatBits(float f) {
    int32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// One patch record on the request of 40011, count 2: "07 03 00 0A 00 02".
TEST_F(SosFixture, PatchPassPutsSourceValuesIntoTheRequest) {
    struct Row {
        const char* sName;
        uint16_t wControl, wTx, wBytes;
        bool bTriggered;
        std::vector<std::pair<int32_t, uint32_t>> sources;  // value, type
        const char* sWant;
    };
    // wTx counts the request's bytes from 1: byte 3 is the high byte of the address, so 0x1234
    // turns 00 0A into 12 34. Two bytes from 5 end exactly at byte 6, the last one. A start at 6
    // patches nothing, although one byte would fit. The real 300.7 is cut to 300, or 01 2C.
    const std::vector<Row> rows = {
        {"swap into the address", SWAP, 3, 2, true, {{0x1234, 0}}, "07 03 12 34 00 02"},
        {"memcopy low byte first", MEMCOPY, 3, 2, true, {{0x1234, 0}}, "07 03 34 12 00 02"},
        {"skip MSB one byte each", SKIPMSB, 5, 2, true, {{0x1101, 0}, {0x2202, 0}}, "07 03 00 0A 01 02"},
        {"other controls as swap", 7, 5, 2, true, {{0x0010, 0}}, "07 03 00 0A 00 10"},
        {"only what fits", SWAP, 5, 4, true, {{0x0102, 0}, {0x0304, 0}}, "07 03 00 0A 01 02"},
        {"at the last byte: none", SWAP, 6, 2, true, {{0x1234, 0}}, "07 03 00 0A 00 02"},
        {"past the request", SWAP, 7, 2, true, {{0x1234, 0}}, "07 03 00 0A 00 02"},
        {"trigger not at its value", SWAP, 3, 2, false, {{0x1234, 0}}, "07 03 00 0A 00 02"},
        {"real source truncated", SWAP, 3, 2, true, {{lFloatBits(300.7f), PT_REAL32}}, "07 03 01 2C 00 02"},
        {"two words", SWAP, 3, 4, true, {{0x0102, 0}, {0x0304, 0}}, "07 03 01 02 03 04"},
    };
    vPolls({pollRecord(40011, 4, 2, 500)});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        // One record on poll 1 that asks for point 90 to be 3; its sources start at point 200 and
        // go up by one per value.
        vCmds({sosRecord(1, 90, 3, r.wTx, r.wBytes, 200, r.wControl, 0, 0)});
        dbm_.vSetValue(90, r.bTriggered ? 3 : 4);
        for (size_t i = 0; i < r.sources.size(); ++i) {
            dbm_.vSetValue(200 + static_cast<int32_t>(i), r.sources[i].first);
            // A type of 0 in the rows is only shorthand for type 9.
            dbm_.vSetType(200 + static_cast<int32_t>(i), r.sources[i].second ? r.sources[i].second : 9);
        }
        vPollRequest(1);
        // The rows set point 90 to 3 or 4 and call iBuildPoll directly, so the remembered trigger
        // is dropped here; otherwise a row could be judged by the value of the one before.
        xSos(&rtu_).vForgetTrigger();
        int iLen = 0;
        ASSERT_EQ(poll::iBuildPoll(&rtu_, iLen), 0);
        // The length does not include the CRC, which is added later; the wanted bytes are
        // therefore the bare request.
        EXPECT_EQ(sHex(_pBfr, static_cast<size_t>(iLen)), sHex(hex(r.sWant)));
    }
}

TEST_F(SosFixture, SkippedPollSendsNothingAndRepeatsTheLastResult) {
    vPolls({pollRecord(40001, 4, 1, 500), pollRecord(40011, 4, 1, 510)});
    // SKPUNEQL skips poll 2 as long as point 90 is not 1. Poll 1 has no record and runs normally.
    vCmds({sosRecord(2, 90, 1, 0, 0, 0, rc::SOS_CTL_SKPUNEQL, 0, 0),
           sosRecord(2, 90, 1, 0, 0, 0, rc::SOS_CTL_SKPUNEQL, 0, 0)});
    dbm_.vSetValue(90, 0);
    EXPECT_EQ(iPoll(2), 2);  // nothing has run yet: a time-out
    EXPECT_TRUE(g_line.sent.empty());
    // Poll 1 succeeds here only to change the last result: the skipped poll 2 gave 2 before and
    // gives 0 after it.
    g_line.replies.push_back(crc(hex("07 03 02 00 05")));
    EXPECT_EQ(iPoll(1), 0);
    const int iBefore = dbm_.iMessages();
    EXPECT_EQ(iPoll(2), 0);
    EXPECT_EQ(g_line.sent.size(), 1u);
    // Both records name one trigger point: it is read once.
    EXPECT_EQ(dbm_.iMessages() - iBefore, 1);
    // SkipPoll skips on equality instead.
    vCmds({sosRecord(2, 90, 0, 0, 0, 0, rc::SOS_CTL_SKIPPOLL, 0, 0)});
    // Point 90 is 0 and the record asks for 0, so this time equality causes the skip and the
    // number of frames stays at 1.
    EXPECT_EQ(iPoll(2), 0);
    EXPECT_EQ(g_line.sent.size(), 1u);
}

TEST_F(SosFixture, CountStepPatchesStepsAndAppends) {
    vPolls({pollRecord(40001, 4, 2, 500)});
    // Trigger 90 = 1 as asked; counter-up 200 holds 10, counter-down 201 holds 5.
    vCmds({sosRecord(1, 90, 1, 3, 2, 200, SWAP, rc::SOS_EXTRA_INCDEC, 201)});
    dbm_.vSetValue(90, 1);
    dbm_.vSetValue(200, 10);
    dbm_.vSetValue(201, 5);
    g_line.replies.push_back(crc(hex("07 03 04 00 01 00 02")));
    ASSERT_EQ(iPoll(1), 0);
    ASSERT_EQ(g_line.sent.size(), 1u);
    // The poll of 40001 would ask for address 00 00; the 10 from point 200 makes it 00 0A.
    EXPECT_EQ(sHex(g_line.sent[0]), sHex(crc(hex("07 03 00 0A 00 02"))));
    // The blocks are point, count and values in little-endian words, closed by two zero words. C9
    // is point 201, stepped from 5 down to 4, and C8 is point 200, stepped from 10 up to 11. Point
    // 500 (F4 01) gets the registers 1 and 2 and then 10, the counter's value before the step.
    const auto w = dbm_.aWrites();
    ASSERT_FALSE(w.empty());
    // Counter blocks first, then the poll's block with the patched value behind.
    EXPECT_EQ(sHex(w.back().abBlocks), sHex(hex("C9000000 01000000 04000000 | C8000000 01000000 0B000000 |"
                                                "F4010000 03000000 01000000 02000000 0A000000 | 00000000 00000000")));

    // The count has run out: the poll runs patched, neither counter is written.
    dbm_.vSetValue(201, 0);
    g_line.replies.push_back(crc(hex("07 03 04 00 01 00 02")));
    ASSERT_EQ(iPoll(1), 0);
    // The address is 00 0A once more: the fake still answers 10 for point 200, although 11 was
    // written to it above. With no count left, the poll's block also loses the appended value and
    // has two words instead of three.
    EXPECT_EQ(sHex(g_line.sent[1]), sHex(crc(hex("07 03 00 0A 00 02"))));
    EXPECT_EQ(sHex(dbm_.aWrites().back().abBlocks),
              sHex(hex("F4010000 02000000 01000000 02000000 | 00000000 00000000")));
}

TEST_F(SosFixture, StatusPointsAndTheirFailures) {
    vPolls({pollRecord(40001, 4, 1, 500)});
    vCmds({sosRecord(1, 0, 0, 0, 0, 0, 0, rc::SOS_EXTRA_CHKLEN, 30005),
           sosRecord(1, 0, 0, 0, 0, 0, 0, rc::SOS_EXTRA_NOT_VALID, 205)});
    // The five bytes and their CRC make 7, the length written to point 30005 (35 75). The second
    // record would set point 205, and its absence from the blocks shows that the search ended at
    // the first.
    g_line.replies.push_back(crc(hex("07 03 02 00 05")));
    ASSERT_EQ(iPoll(1), 0);
    // At 30000 or above the reply's length; no later record is looked at.
    EXPECT_EQ(sHex(dbm_.aWrites().back().abBlocks),
              sHex(hex("35750000 01000000 07000000 | F4010000 01000000 05000000 | 00000000 00000000")));
    // Alone in the table, the same NOT_VALID record takes effect: point 205 (CD) gets 1 after a
    // good poll, in front of the poll's own data.
    vCmds({sosRecord(1, 0, 0, 0, 0, 0, 0, rc::SOS_EXTRA_NOT_VALID, 205)});
    g_line.replies.push_back(crc(hex("07 03 02 00 05")));
    ASSERT_EQ(iPoll(1), 0);
    EXPECT_EQ(sHex(dbm_.aWrites().back().abBlocks),
              sHex(hex("CD000000 01000000 01000000 | F4010000 01000000 05000000 | 00000000 00000000")));

    // A request that cannot be sent clears the status points, not the counters.
    vCmds({sosRecord(1, 0, 0, 0, 0, 0, 0, rc::SOS_EXTRA_NOT_VALID, 205),
           sosRecord(1, 0, 0, 3, 2, 200, SWAP, rc::SOS_EXTRA_INCDEC, 201)});
    // With 5 left to count, a step would be due if the request had gone out, so the missing
    // counter blocks below mean something.
    dbm_.vSetValue(201, 5);
    g_line.bFailSend = true;
    const size_t uBefore = dbm_.aWrites().size();
    EXPECT_LT(iPoll(1), 0);
    const auto w = dbm_.aWrites();
    // Exactly one write is added, the one that sets point 205 to 0. No data block for point 500 is
    // sent.
    ASSERT_EQ(w.size(), uBefore + 1);
    EXPECT_EQ(sHex(w.back().abBlocks), sHex(hex("CD000000 01000000 00000000 | 00000000 00000000")));
}

TEST_F(SosFixture, ByteCountCheckAndExceptions) {
    vPolls({pollRecord(40001, 4, 10, 500), pollRecord(40101, 4, 10, 600)});
    // The record does nothing itself, as its status point is 0. It is there because a poll with a
    // command record is left out of the byte-count check.
    vCmds({sosRecord(2, 0, 0, 0, 0, 0, 0, rc::SOS_EXTRA_NOT_VALID, 0)});
    rtu_.params.uFlags = rc::RTUF_EXACT_LENGTH;
    // Ten registers make 20 bytes, 14 in hex. This reply announces 12 hex, 18 bytes, and really
    // carries 18, so its frame is consistent and only the count differs from what was asked.
    Bytes eighteen = hex("07 03 12");
    eighteen.resize(3 + 18, 0);
    struct Row {
        const char* sName;
        uint16_t wPoll;
        Bytes reply;
        int iWant;
    };
    Bytes twenty = hex("07 03 14");
    twenty.resize(3 + 20, 0);
    const std::vector<Row> rows = {
        {"byte count 18 for 10 registers", 1, eighteen, 3},
        {"the asked count", 1, twenty, 0},
        {"a poll with command records is not checked", 2, eighteen, 0},
        {"illegal address is a data error here", 1, hex("07 83 02"), 3},
        {"device busy too", 1, hex("07 83 06"), 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        g_line.replies.push_back(crc(r.reply));
        EXPECT_EQ(iPoll(r.wPoll), r.iWant);
    }
    // Without the flag any count is taken.
    rtu_.params.uFlags = 0;
    // The reply that gave 3 in the first row, now with the flag cleared.
    g_line.replies.push_back(crc(eighteen));
    EXPECT_EQ(iPoll(1), 0);
}

TEST_F(SosFixture, FunctionsByModiconRange) {
    struct Row {
        uint32_t uRegister;
        const char* sWant;
    };
    // The range picks the function and the offset: 10003 - 10001 = 2 with function 2, 30010 -
    // 30001 = 9 with function 4. 70010 is counted from 40001 and gives 30009, or 75 39. Register 0
    // is a request of its own, with function 7 and no address or count.
    const std::vector<Row> rows = {
        {0, "07 07"},
        {5, "07 01 00 04 00 01"},
        {10003, "07 02 00 02 00 01"},
        {30010, "07 04 00 09 00 01"},
        {40010, "07 03 00 09 00 01"},
        {20010, "07 03 00 09 00 01"},
        {70010, "07 03 75 39 00 01"},  // beyond the Modbus master's ranges: a register read
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.uRegister);
        vPolls({pollRecord(r.uRegister, 3, 1, 500)});
        vCmds({});
        vPollRequest(1);
        int iLen = 0;
        ASSERT_EQ(poll::iBuildPoll(&rtu_, iLen), 0);
        EXPECT_EQ(sHex(_pBfr, static_cast<size_t>(iLen)), sHex(hex(r.sWant)));
    }
    // A register address past 65535 is no request.
    vPolls({pollRecord(150000, 3, 1, 500)});
    vPollRequest(1);
    int iLen = 0;
    // 150000 - 40001 = 109999 does not fit the 16-bit address field, so building fails instead of
    // wrapping to another register.
    EXPECT_LT(poll::iBuildPoll(&rtu_, iLen), 0);
}

// Writes through the engine under the SOS rules: the request each sends.
TEST_F(SosFixture, WriteRequestsUnderTheSosRules) {
    // Spreads each value over four bytes, low byte first, as the values lie in the write request.
    auto words = [](std::initializer_list<int32_t> l) {
        Bytes b;
        for (int32_t v : l)
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
        return b;
    };
    struct Row {
        const char* sName;
        std::vector<Bytes> polls;
        uint32_t uFlags;
        int32_t lA;
        Bytes values;
        const char* sWant;  // empty: refused, nothing sent
    };
    // 60000 - 40001 = 19999 is 4E 1F. A coil is sent as FF 00 for a value other than 0, here 7.
    // Under format 5 two points from 40101 make address 00 64, a count of 2 and 8 data bytes, four
    // per point. Under format 9 point 301 is one past the record's 300, so the address moves by
    // one to 00 65.
    const std::vector<Row> rows = {
        {"no record below 149999: format 4, function 6", {pollRecord(40001, 4, 2, 100)}, 0, 60000,
         words({0x1234}), "07 06 4E 1F 12 34"},
        {"one coil with value 7", {pollRecord(1, 0, 8, 1)}, rc::RTUF_MULTI_COIL, 3, words({7}), "07 05 00 02 FF 00"},
        {"format 5: one register per point", {pollRecord(40101, 5, 4, 300)}, 0, 300, words({1, 2}),
         "07 10 00 64 00 02 08 01 00 00 00 02 00 00 00"},
        {"format 9: one register per point of offset", {pollRecord(40101, 9, 4, 300)}, 0, 301, words({1}),
         "07 10 00 65 00 02 04 01 00 00 00"},
        {"any record above format 4 lowers the threshold", {pollRecord(40001, 0x41, 5, 30001)}, 0, 40010,
         words({1}), "07 10 00 09 00 01 04 00 01 00 00"},
        {"register past 65535 refused", {}, 0, 150000, words({1}), ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        // Filled by hand because vPolls takes an initializer list and the rows hold vectors. An
        // empty row leaves a table of 0 bytes.
        polls_.clear();
        for (const auto& p : r.polls) polls_.insert(polls_.end(), p.begin(), p.end());
        rtu_.pPolls = polls_.data();
        rtu_.params.lPollBytes = static_cast<int32_t>(polls_.size());
        rtu_.params.uFlags = r.uFlags;
        g_line = Line{};
        // One reply serves all rows, though it does not fit the requests with function 5 or 6. For
        // this reason the result is not checked where a frame is expected, and only the first
        // frame sent is compared.
        g_line.replies.push_back(crc(hex("07 10 00 00 00 01")));
        vWriteRequest(r.lA, static_cast<int32_t>(r.values.size() / 4), r.values);
        const int res = rtu_.pEngine->calls.iWrite(&rtu_);
        // A refused write must fail and also leave the line untouched; there is no frame to
        // compare, so the row ends here.
        if (*r.sWant == 0) {
            EXPECT_NE(res, 0);
            EXPECT_TRUE(g_line.sent.empty());
            continue;
        }
        ASSERT_FALSE(g_line.sent.empty());
        EXPECT_EQ(sHex(g_line.sent[0]), sHex(crc(hex(r.sWant))));
    }
}

}  // namespace
