// The generic data row: which trigger modes report on which register
// values, what each action writes where, and the block signature mode.
#include <cmath>
#include <cstring>
#include <limits>

#include "handler_fixture.hpp"
#include "handlers/generic_data.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

// The trigger is a pair of registers, 40001 and 40002, which vTrigger fills together. A register
// used as the compare value likewise gets a filled neighbour, so the two bases must stay far
// enough apart for the pairs not to overlap.
constexpr int32_t kTrgR = 40001;
constexpr int32_t kCmpReg = 40010;

// The Modbus CRC as its definition gives it, bit by bit.
uint16_t uCrcOracle(const std::vector<uint8_t>& b) {
    // An empty list runs no step and returns this start value. That is why the signature of an
    // empty block is 0xFFFFFFFF, which the refused-read test sees as -1.
    uint16_t crc = 0xFFFF;
    for (uint8_t x : b) {
        crc ^= x;
        // The bit tested is the one about to be shifted out, so the polynomial is applied after
        // the shift only when that bit was 1.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}
// Builds the expected signature without calling uBlockSignature: the CRC of the bytes in order
// fills the low half, and the CRC of the same bytes in reverse fills the high half.
uint32_t uSignatureOracle(const std::vector<int32_t>& values) {
    std::vector<uint8_t> b;
    // Shifts lay the bytes out low byte first whatever the host's order, so 0x12345678 becomes 78
    // 56 34 12. Going through uint32_t makes -1 four bytes of 0xFF.
    for (int32_t v : values)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
    // The whole byte string is turned round, not each value by itself: {1, 2} gives 00 00 00 02 00
    // 00 00 01.
    std::vector<uint8_t> back(b.rbegin(), b.rend());
    return (static_cast<uint32_t>(uCrcOracle(back)) << 16) | uCrcOracle(b);
}

int32_t iRealBits(float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i;
}

class GenericData : public HandlerFixture {
protected:
    void vTrigger(int32_t lTrig, int32_t lSecond) {
        regs[kTrgR] = lTrig;
        regs[kTrgR + 1] = lSecond;
    }
    // The fixture's counter keeps growing through a test, so the result is the difference made by
    // this one pass. Tests can therefore call it repeatedly without resetting anything.
    int iPass() {
        const int before = reports;
        vGeneric_Data(ctx);
        return reports - before;
    }
};

// The oracle is first pinned to a known value, then used to judge uBlockSignature. One side takes
// bytes from words() and the other takes the int32 values, so both must agree on byte order.
TEST(BlockSignature, MatchesTheCrcDefinitionBothWays) {
    EXPECT_EQ(uCrcOracle({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x4B37);  // the Modbus check value
    for (const std::vector<int32_t>& v : std::vector<std::vector<int32_t>>{
             {5, 1, 2, 3, 4}, {6, 1, 2, 3, 4}, {-1}, {0x12345678, 0x7FFFFFFF, -99}}) {
        std::vector<uint8_t> b;
        for (int32_t x : v) b = b + words({x});
        EXPECT_EQ(uBlockSignature(b), uSignatureOracle(v));
    }
    EXPECT_EQ(uBlockSignature({}), 0xFFFFFFFFu);
    // Forward and backward differ for a block that is no palindrome.
    const Bytes ab = words({1, 2});
    EXPECT_NE(uBlockSignature(ab) & 0xFFFF, uBlockSignature(ab) >> 16);
}

// Equality is the telling case: modes 0 and 4 do not report when both values match, while 1 to 3
// and 5 to 7 do. The larger and smaller cases then separate modes 2 and 6 from 3 and 7.
TEST_F(GenericData, ModeTable) {
    struct Case {
        int32_t lMode;
        int32_t lTrig;
        int32_t lCmp;  // register TrVal for 0..3, the constant TrVal otherwise
        bool bReport;
    };
    const std::vector<Case> cases = {
        {0, 7, 7, false}, {0, 7, 8, true},     {1, 7, 7, true},     {1, 7, -7, false},  {2, 7, 7, true},
        {2, 6, 7, false}, {2, -1, -2, true},   {3, 7, 7, true},     {3, 8, 7, false},   {3, -5, 2, true},
        {4, 3, 3, false}, {4, 3, 4, true},     {5, 12, 12, true},   {5, 12, 13, false}, {6, 9, 9, true},
        {6, 8, 9, false}, {7, 9, 9, true},     {7, 10, 9, false},   {10, 0, 0, true},   {11, 1, 0, false},
        {12, 1, 1, false}, {13, 0, 0, false},  {14, 5, 4, false},   {15, 5, 5, false},  {19, 1, 0, false},
        {20, 1, 0, false}, {21, 1, 0, false},  {99, 1, 0, false},   {-1, 1, 0, false},  {1000, 1, 0, false},
        // Signed comparisons: 0x80000000 is below every other value.
        {2, static_cast<int32_t>(0x80000000), 0, false}, {3, static_cast<int32_t>(0x80000000), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Mod " + std::to_string(c.lMode) + " trigger " + std::to_string(c.lTrig) + " compare " +
                     std::to_string(c.lCmp));
        // A fresh state keeps one case from deciding the next, since the handler remembers the
        // last trigger and its state number between passes.
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        row.lTrigReg = kTrgR;
        row.lMode = c.lMode;
        // Action 150 writes nothing, as AdjustTable shows, so the outcome here depends on the mode
        // alone.
        row.lAdjust = 150;
        vTrigger(c.lTrig, 1234);
        // In modes 0 to 3 lTrigVal is a register number, so the value goes into that register. Its
        // neighbour holds 0 while the trigger's second value is 1234; mode 1 still finds 7 equal
        // to 7, so the second values play no part.
        if (c.lMode >= 0 && c.lMode <= 3) {
            row.lTrigVal = kCmpReg;
            regs[kCmpReg] = c.lCmp;
            regs[kCmpReg + 1] = 0;
        } else {
            row.lTrigVal = c.lCmp;
        }
        EXPECT_EQ(iPass(), c.bReport ? 1 : 0);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(state.lState, 0);
    }
}

// Both modes compare against state.lTrigger, which starts at 0 and takes the new value on a
// report. Mode 8 looks at the first value alone: 4 reports once, stays quiet when its partner goes
// from 1 to 2, and 5 reports again.
TEST_F(GenericData, ChangeModesReportOncePerNewValue) {
    row.lTrigReg = kTrgR;
    row.lAdjust = 150;
    row.lMode = 8;
    vTrigger(4, 1);
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(iPass(), 0);
    vTrigger(4, 2);  // the second value does not count here
    EXPECT_EQ(iPass(), 0);
    vTrigger(5, 2);
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(state.lTrigger, 5);

    state = RowState{};
    state.OutSlot = SLOT_NONE;
    // Mode 9 compares the XOR of the two values. 6 ^ 3 stores 5, so the pair 5 and 0 looks
    // unchanged although both registers moved, and 5 ^ 1 = 4 is new.
    row.lMode = 9;
    vTrigger(6, 3);
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(state.lTrigger, 6 ^ 3);
    vTrigger(5, 0);  // 5 ^ 0 == 6 ^ 3
    EXPECT_EQ(iPass(), 0);
    vTrigger(5, 1);
    EXPECT_EQ(iPass(), 1);
    // A trigger of 0 XOR 0 is what the state starts with: no report.
    state = RowState{};
    state.OutSlot = SLOT_NONE;
    vTrigger(0, 0);
    EXPECT_EQ(iPass(), 0);
}

// lTrigVal counts units of a minute, an hour or a day, depending on the mode. With 5 in mode 16
// the period is 300 s: 299 s after a report nothing is due, one second later it is.
TEST_F(GenericData, TimedModesDueAtStartThenEveryPeriod) {
    struct Case {
        int32_t lMode;
        int32_t lUnit;
    };
    for (const Case c : {Case{16, 60}, Case{17, 3600}, Case{18, 86400}}) {
        SCOPED_TRACE("Mod " + std::to_string(c.lMode));
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        row.lTrigReg = 0;  // no trigger register: nothing is read
        row.lMode = c.lMode;
        row.lTrigVal = 5;
        row.lAdjust = 150;
        now = 1700000000;
        // The count covers everything sent, reads included, so a stray read would show up here
        // where writes() would miss it.
        const size_t uSentBefore = port.sent.size();
        EXPECT_EQ(iPass(), 1);
        EXPECT_EQ(port.sent.size(), uSentBefore);
        now += 5 * c.lUnit - 1;
        EXPECT_EQ(iPass(), 0);
        now += 1;
        EXPECT_EQ(iPass(), 1);
        // A second pass at the same moment must stay quiet, because the report moved the due time
        // a full period on.
        EXPECT_EQ(iPass(), 0);
        now += 5 * c.lUnit;
        EXPECT_EQ(iPass(), 1);
    }
    // The clock set back a day: due at once, then every period again.
    state = RowState{};
    state.OutSlot = SLOT_NONE;
    row.lMode = 16;
    now = 1700000000;
    EXPECT_EQ(iPass(), 1);
    now -= 86400;
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(iPass(), 0);
    // lTrigVal is still 5 from the loop, which makes the period in mode 16 300 s. The earlier step
    // back by a day had left the due time far more than one period ahead, and that is what made
    // the row due at once.
    now += 300;
    EXPECT_EQ(iPass(), 1);
    // Set back less than a period: the due time stands.
    now -= 299;
    EXPECT_EQ(iPass(), 0);
    // Counting from the last report at T, the due time is T + 300. The clock went to T - 299, and
    // 598 s more brings it to T + 299, still one second short.
    now += 299 + 299;
    EXPECT_EQ(iPass(), 0);
    now += 1;
    EXPECT_EQ(iPass(), 1);
    // A period no epoch second reaches: one report, then none.
    state = RowState{};
    state.OutSlot = SLOT_NONE;
    row.lMode = 18;
    // The period is about 1.86e14 s, far beyond 32 bits. If the product wrapped round, the row
    // could come due again within the ten days tried below.
    row.lTrigVal = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(iPass(), 1);
    now += 10 * 86400;
    EXPECT_EQ(iPass(), 0);
}

// Mode 10 makes each case report, so the table isolates the action. Writes are compared in order,
// with kProt before kDbm where both occur.
TEST_F(GenericData, AdjustTable) {
    constexpr int32_t kLimitReg = 40020;
    struct Case {
        const char* sName;
        int32_t lAdj;
        int32_t lTrig;
        int32_t lTWrp;
        int32_t lLimitReg;  // the value of register TWrp when it names one
        int32_t lParm1;
        std::vector<Write> expected;
    };
    // Action 0 adds one while the value is below the limit and otherwise takes lParam1: with limit
    // 10, 9 becomes 10 and 10 becomes 1. A TWrp of 19999 acts as the limit itself, whereas 40020
    // is read as a register. Comparing before adding is what keeps the largest int32 from
    // overflowing. Actions 3 to 5 mirror 0 to 2 but leave out the kProt write.
    const std::vector<Case> cases = {
        {"0 steps", 0, 4, 10, 0, 1, {{kProt, kTrgR, 5}, {kDbm, kTrgR, 5}}},
        {"0 at the limit still steps", 0, 9, 10, 0, 1, {{kProt, kTrgR, 10}, {kDbm, kTrgR, 10}}},
        {"0 past the limit wraps", 0, 10, 10, 0, 1, {{kProt, kTrgR, 1}, {kDbm, kTrgR, 1}}},
        {"0 limit from a register", 0, 3, kLimitReg, 3, 0, {{kProt, kTrgR, 0}, {kDbm, kTrgR, 0}}},
        {"0 limit from a register, below", 0, 2, kLimitReg, 3, 0, {{kProt, kTrgR, 3}, {kDbm, kTrgR, 3}}},
        {"0 at the top of int32 wraps", 0, std::numeric_limits<int32_t>::max(), 19999, 0, 7,
         {{kProt, kTrgR, 7}, {kDbm, kTrgR, 7}}},
        {"1 clears", 1, 42, 10, 0, 1, {{kProt, kTrgR, 0}, {kDbm, kTrgR, 0}}},
        {"2 counts down", 2, 5, 10, 0, 1, {{kProt, kTrgR, 4}, {kDbm, kTrgR, 4}}},
        {"2 not below 0", 2, 0, 10, 0, 1, {{kProt, kTrgR, 0}, {kDbm, kTrgR, 0}}},
        {"2 from below 0", 2, -8, 10, 0, 1, {{kProt, kTrgR, 0}, {kDbm, kTrgR, 0}}},
        {"3 point only", 3, 10, 10, 0, 2, {{kDbm, kTrgR, 2}}},
        {"4 point only", 4, 10, 10, 0, 2, {{kDbm, kTrgR, 0}}},
        {"5 point only", 5, 10, 10, 0, 2, {{kDbm, kTrgR, 9}}},
        {"6 unchanged", 6, 10, 10, 0, 2, {{kDbm, kTrgR, 10}}},
        {"9 unchanged", 9, 11, 10, 0, 2, {{kDbm, kTrgR, 11}}},
        {"11 unchanged", 11, 11, 10, 0, 2, {{kDbm, kTrgR, 11}}},
        {"99 unchanged", 99, 11, 10, 0, 2, {{kDbm, kTrgR, 11}}},
        {"10 into point TrVal", 10, 12, 10, 0, 2, {{kDbm, 5, 12}}},
        {"100 nothing", 100, 12, 10, 0, 2, {}},
        {"150 nothing", 150, 12, 10, 0, 2, {}},
        {"negative unchanged to both", -1, 12, 10, 0, 2, {{kProt, kTrgR, 12}, {kDbm, kTrgR, 12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        // Messages pile up in the port across passes, so without this the writes of earlier cases
        // would be compared too.
        port.sent.clear();
        row.lTrigReg = kTrgR;
        row.lMode = 10;
        // Doubles as the target point for action 10, which is why that case expects address 5 and
        // not the trigger register.
        row.lTrigVal = 5;
        row.lAdjust = c.lAdj;
        row.lTimeWrap = c.lTWrp;
        row.lParam1 = c.lParm1;
        regs[kLimitReg] = c.lLimitReg;
        vTrigger(c.lTrig, 0);
        EXPECT_EQ(iPass(), 1);
        EXPECT_EQ(writes(), c.expected);
    }
}

// A limit that cannot be read stops the write but not the report. Action 1 then succeeds with the
// same bad lTimeWrap still in the row, since clearing never looks at it.
TEST_F(GenericData, LimitRegisterUnreadLeavesTheCounter) {
    row.lTrigReg = kTrgR;
    row.lMode = 10;
    row.lAdjust = 0;
    row.lTimeWrap = 40099;  // no such register
    vTrigger(3, 0);
    std::vector<std::string> lines;
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(iPass(), 1); });
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(bHas(lines, "GenericData Did not get the limit at STATE_00 Row=1"));
    // Actions that need no limit go on.
    row.lAdjust = 1;
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(writes(), (std::vector<Write>{{kProt, kTrgR, 0}, {kDbm, kTrgR, 0}}));
}

// The trigger register is also where the counter is written back, so a row without one has no
// target, though mode 10 still reports.
TEST_F(GenericData, NoTriggerRegisterWritesNothing) {
    row.lTrigReg = 0;
    row.lMode = 10;
    row.lAdjust = 0;
    row.lTimeWrap = 10;
    row.lParam1 = 1;
    EXPECT_EQ(iPass(), 1);
    EXPECT_TRUE(writes().empty());
}

// Fractions are cut toward zero, values outside int32 stop at its ends, and NaN becomes 0. Action
// 6 writes the converted value back unchanged, so 12.9 returns as 12.0. At the upper end the
// expected float is 2147483648, because 2147483647 has no exact REAL32 form.
TEST_F(GenericData, Real32TriggerTruncated) {
    struct Case {
        float f;
        int32_t lWant;
    };
    for (const Case c : {Case{12.9f, 12}, Case{-12.9f, -12}, Case{0.5f, 0}, Case{1e20f, 2147483647},
                         Case{-1e20f, std::numeric_limits<int32_t>::min()},
                         Case{std::numeric_limits<float>::quiet_NaN(), 0}}) {
        SCOPED_TRACE(c.f);
        state = RowState{};
        state.OutSlot = SLOT_NONE;
        port.sent.clear();
        int32_t lBits;
        std::memcpy(&lBits, &c.f, 4);
        regs[kTrgR] = lBits;
        regs[kTrgR + 1] = 999;  // not read for a REAL32 trigger
        types[kTrgR] = saltrune::dbm::PT_REAL32;
        row.lTrigReg = kTrgR;
        row.lMode = 10;
        row.lAdjust = 6;
        EXPECT_EQ(iPass(), 1);
        EXPECT_EQ(state.alValue[0], c.lWant);
        EXPECT_EQ(state.alValue[1], c.lWant);
        // Written back as the REAL32 the point holds.
        EXPECT_EQ(writes(), (std::vector<Write>{{kDbm, kTrgR, iRealBits(static_cast<float>(c.lWant))}}));
        EXPECT_EQ(std::count_if(port.sent.begin(), port.sent.end(),
                                [](const auto& s) { return s.uCmd == CMD_READ_DATA; }),
                  0);
    }
}

// 9.7 is cut to 9 and stepped to 10. kProt receives the plain integer, while kDbm receives the
// bits of 10.0f to suit the point's type.
TEST_F(GenericData, Real32CounterSteppedAsReal32) {
    regs[kTrgR] = iRealBits(9.7f);
    types[kTrgR] = saltrune::dbm::PT_REAL32;
    row.lTrigReg = kTrgR;
    row.lMode = 10;
    row.lAdjust = 0;
    row.lTimeWrap = 100;
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(writes(), (std::vector<Write>{{kProt, kTrgR, 10}, {kDbm, kTrgR, iRealBits(10.0f)}}));
}

TEST_F(GenericData, TriggerReadFailureEndsThePass) {
    row.lTrigReg = kTrgR;  // not in the database
    row.lMode = 10;
    const auto lines = captureDiag("ReportProc", [&] { EXPECT_EQ(iPass(), 0); });
    EXPECT_TRUE(bHas(lines, "GenericData Did not get two values at STATE_00 Row=1"));
    EXPECT_TRUE(writes().empty());
}

// In mode 30 lData is the block's first address and lParam2 its number of values. The trigger pair
// starts at 0 and 0, so the XOR kept in the state equals the bare signature.
class Signature : public GenericData {
protected:
    void SetUp() override {
        GenericData::SetUp();
        row.lTrigReg = kTrgR;
        row.lMode = 30;
        row.lData = 30001;
        row.lParam2 = 5;
        vBlock({5, 1, 2, 3, 4});
        vTrigger(0, 0);
    }
    void vBlock(const std::vector<int32_t>& v) {
        for (size_t k = 0; k < v.size(); ++k) regs[30001 + static_cast<int32_t>(k)] = v[k];
    }
    // The block read as it went out.
    const rtu_test::RtuTestPort::Sent* pBlockRead() const {
        // Type 2000 tells the block read from the trigger read. The first match is returned as a
        // pointer into port.sent, so it must not be used after that list is cleared or grows.
        for (const auto& s : port.sent)
            if (s.lType == 2000 && s.uCmd == CMD_READ_DATA) return &s;
        return nullptr;
    }
};

TEST_F(Signature, ReportsWhenTheBlockChanges) {
    const std::vector<std::string> lines = captureDiag("ReportProc", [&] { EXPECT_EQ(iPass(), 1); });
    const uint32_t uSig = uSignatureOracle({5, 1, 2, 3, 4});
    const auto* s = pBlockRead();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->iQid, kDbm);
    EXPECT_EQ(s->iReplyId, rtu_test::kOwnQid);
    // 12 bytes of head and three 4-byte words: RTU, address and count.
    EXPECT_EQ(s->uLen, 24u);
    EXPECT_EQ(s->payload, words({kRtu, 30001, 5}));
    EXPECT_EQ(static_cast<uint32_t>(state.lTrigger), uSig);
    EXPECT_EQ(writes(), (std::vector<Write>{{kDbm, kTrgR, static_cast<int32_t>(uSig)}}));
    char sLine[64];
    std::snprintf(sLine, sizeof sLine, "Trigger=%u.000 Row=1", uSig);
    EXPECT_TRUE(bHas(lines, sLine));

    port.sent.clear();
    EXPECT_EQ(iPass(), 0);  // unchanged block
    EXPECT_TRUE(writes().empty());
    vBlock({6, 1, 2, 3, 4});
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(static_cast<uint32_t>(state.lTrigger), uSignatureOracle({6, 1, 2, 3, 4}));
}

// The state holds one XOR, not the block. When the second value shifts by exactly the difference
// between the two signatures, the result is the same and the change goes unnoticed.
TEST_F(Signature, SecondValueThatCancelsTheChangeMakesNoReport) {
    const uint32_t uA = uSignatureOracle({5, 1, 2, 3, 4});
    const uint32_t uB = uSignatureOracle({6, 1, 2, 3, 4});
    vTrigger(0, 0x1111);
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(static_cast<uint32_t>(state.lTrigger), uA ^ 0x1111);
    vBlock({6, 1, 2, 3, 4});
    vTrigger(0, static_cast<int32_t>(uA ^ 0x1111 ^ uB));  // B ^ second == A ^ 0x1111
    EXPECT_EQ(iPass(), 0);
}

// A refusal counts as an answer with no bytes, so it still yields a signature, a report and a
// write, unlike silence in the next test.
TEST_F(Signature, RefusedReadIsAnEmptyBlock) {
    db.vReadsOfType(2000, ReadRule::Refuse);
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(state.lTrigger, -1);
    EXPECT_EQ(writes(), (std::vector<Write>{{kDbm, kTrgR, -1}}));
    // 0xFFFFFFFF XOR a second value of 0xFFFFFFFF is 0, as the state starts.
    state = RowState{};
    state.OutSlot = SLOT_NONE;
    vTrigger(0, -1);
    EXPECT_EQ(iPass(), 0);
}

TEST_F(Signature, NoAnswerIsBoundedAndMakesNoReport) {
    db.vReadsOfType(2000, ReadRule::Silent);
    // A value no signature here would leave behind, so the check below proves that a timeout keeps
    // the old trigger.
    state.lTrigger = 12345;
    const uint32_t uFailed = ctx.uFailedRequests;
    std::vector<std::string> lines = captureDiag("ReportProc", [&] { EXPECT_EQ(iPass(), 0); });
    EXPECT_EQ(ctx.uFailedRequests, uFailed + 1);
    EXPECT_EQ(state.lTrigger, 12345);
    EXPECT_TRUE(writes().empty());
    ASSERT_FALSE(port.waits.empty());
    EXPECT_GT(port.waits.back().iMs, WAIT_MS - 1000);
    EXPECT_LE(port.waits.back().iMs, WAIT_MS);
    EXPECT_TRUE(bHas(lines, "ERROR: GenericData no answer within 6000 ms"));
    // The next pass reads again and reports what it finds.
    db.vReadsOfType(2000, ReadRule::Answer);
    EXPECT_EQ(iPass(), 1);
}

// With only the head returned there is no signature, and the trigger register's own 40 is used
// instead. 40 ^ 2 = 42 differs from the starting 0, so the pass reports and writes 40 back.
TEST_F(Signature, ShortAnswerKeepsTheTriggerRegister) {
    db.vReadsOfType(2000, ReadRule::HeadOnly);
    vTrigger(40, 2);
    const auto lines = captureDiag("ReportProc", [&] { EXPECT_EQ(iPass(), 1); });
    EXPECT_TRUE(bHas(lines, "ERROR: GenericData short block answer of 8 bytes for 7/30001 Row=1"));
    EXPECT_EQ(state.lTrigger, 40 ^ 2);
    EXPECT_EQ(writes(), (std::vector<Write>{{kDbm, kTrgR, 40}}));
}

TEST_F(Signature, AnswersOfOtherRequestsAreNotTheBlock) {
    // A late answer of another command on the same type is passed over,
    // and so is another block's answer.
    port.vAnswer(2000, CMD_READ_TYPED | MSG_REPLY, kServer, words({kRtu, 1, 1, 8, 77}));
    port.vAnswer(2000, CMD_READ_DATA | MSG_REPLY, kServer, words({kRtu, 30101, 5, 9, 9, 9, 9, 9}));
    EXPECT_EQ(iPass(), 1);
    EXPECT_EQ(static_cast<uint32_t>(state.lTrigger), uSignatureOracle({5, 1, 2, 3, 4}));
}

// States 1 to 3 are left as they are, with no report. Any other non-idle state tried here goes
// back to 0 and ends that pass, so the row works again from the next one.
TEST_F(GenericData, StatesOtherThanIdle) {
    row.lMode = 10;
    for (int32_t s : {1, 2, 3}) {
        state.lState = s;
        EXPECT_EQ(iPass(), 0);
        EXPECT_EQ(state.lState, s);
    }
    for (int32_t s : {4, 99, -1}) {
        state.lState = s;
        EXPECT_EQ(iPass(), 0);
        EXPECT_EQ(state.lState, 0);
    }
    EXPECT_EQ(iPass(), 1);
}

TEST_F(GenericData, ReportWithoutWriterIsSkipped) {
    ctx.fnGenerateReport = nullptr;
    row.lMode = 10;
    row.lTrigReg = kTrgR;
    row.lAdjust = 6;
    vTrigger(3, 0);
    // Called directly because iPass counts reports and none can be counted here. The write shows
    // that the action does not depend on a report writer.
    vGeneric_Data(ctx);
    EXPECT_EQ(writes(), (std::vector<Write>{{kDbm, kTrgR, 3}}));
}

}  // namespace
