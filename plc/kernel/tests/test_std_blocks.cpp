// The standard function blocks on assembled images (stdfb_images.py): each
// stdfb_<block>.img calls the block from MAIN (instance 1) and OTHER
// (instance 2) with input j in variable j of its kind and reads output o
// into analog 6 + o, output 0 also into boolean 6, output 1 into timer 6.
// A case is a run of calls, each with the cycle clock, the inputs and the
// outputs it must leave.
#include "kernel_fixture.hpp"

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "std_blocks.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::xTakeErrors;

namespace {

// Inputs and expected outputs travel as raw 32-bit words, so a negative integer keeps its two's
// complement form here.
uint32_t I(int32_t v) { return uint32_t(v); }
// Carries the float's bits, not its value, so outputs are compared bit for bit: F(0.0f) would not
// match a result of -0.0f.
uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }
// An output set to ANY is skipped by runCase. In OutputsBeyondTheLast the same empty optional
// instead demands the interpreter's default word.
constexpr std::nullopt_t ANY = std::nullopt;
// Block type number under which fbl_readpa is asked for an output directly, without going through
// a program.
constexpr uint16_t BLOCK = 7;
constexpr uint16_t OUT_ANA = 6, OUT_BOO = 6, OUT_TMR = 6;

// Input kinds by parameter position, as the images declare them.
std::string sKinds(const std::string& sBlock) {
    // One letter per parameter: B boolean, A analog, T timer. The position also picks the variable
    // number, counted across the kinds: "BAT" means boolean 1, analog 2 and timer 3, not the first
    // variable of each kind.
    static const std::pair<const char*, const char*> KINDS[] = {
        {"sr", "BB"},        {"rs", "BB"},         {"r_trig", "B"},      {"f_trig", "B"},     {"ctu", "BBA"},
        {"ctd", "BBA"},      {"ctud", "BBBBA"},    {"ton", "BT"},        {"tof", "BT"},       {"tp", "BT"},
        {"sema", "BB"},      {"cmp", "AA"},        {"stackint", "BBBAA"}, {"blink", "BT"},    {"sig_gen", "BTA"},
        {"derivate", "BAT"}, {"hyster", "AAA"},    {"lim_alrm", "AAAA"}, {"average", "BAA"},  {"integral", "BBAAT"},
    };
    for (auto& [n, k] : KINDS)
        if (sBlock == n) return k;
    // An unknown block gives an empty string, which start() turns into a test failure that names
    // the block.
    return "";
}

// One step of a case. The rows in the tables fill it by position as clock, inputs, outputs, so the
// order of the fields matters.
struct Call {
    uint32_t uNow;
    std::vector<uint32_t> in;
    // May be shorter than the block's list of outputs: what is left off the end is not checked.
    std::vector<std::optional<uint32_t>> out;
};

struct Case {
    const char* sName;
    const char* sBlock;
    std::vector<Call> calls;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.sName; }
// The name becomes part of the test's name, so each sName must be unique within its suite and use
// only letters, digits and underscores.
std::string sCaseName(const ::testing::TestParamInfo<Case>& i) { return i.param.sName; }

// Drives one block through kernel variables, the way a program would. start() has to come first
// because it sets the kinds that setIn() needs; after that, block state carries over from one call
// to the next until the kernel is replaced.
class StdBlock : public KernelFixture {
protected:
    void start(const std::string& sBlock) {
        sKinds_ = sKinds(sBlock);
        ASSERT_FALSE(sKinds_.empty()) << sBlock;
        ASSERT_EQ(uStart("stdfb_" + sBlock + ".img"), 0) << sBlock;
        // Messages gathered while starting are dropped here, so the check at the end of runCase
        // concerns the calls alone.
        xTakeErrors();
    }
    void setIn(size_t j, uint32_t v) {
        // Inputs count from 0, kernel variables from 1.
        const uint16_t n = uint16_t(j + 1);
        // The at() throws if a case lists more inputs than the block has kinds, instead of writing
        // to a wrong variable.
        switch (sKinds_.at(j)) {
            case 'B': k->vSetBoo(n, uint8_t(v)); break;
            case 'A': k->vSetAna(n, v); break;
            default: k->timers.tmr_write(n, v); break;
        }
    }
    // One call of the block at cycle clock uNow through program 1 or 2.
    void call(uint32_t uNow, const std::vector<uint32_t>& in, uint16_t uProgram = 1) {
        // Inputs left off the end of the list keep the value of an earlier call.
        for (size_t j = 0; j < in.size(); ++j) setIn(j, in[j]);
        // Set by hand in place of a real cycle, so the time a block sees as elapsed is exactly the
        // difference between the clocks of its calls: 1000 then 1100 gives 100.
        k->LAST_DATE = uNow;
        // Runs the sequence of this one program and nothing else of the cycle, so the block is
        // called for one instance.
        k->interp.tic_dec(k->blocks.blk_seq(uProgram));
    }
    // Output o lies in analog 6 + o, for instance output 2 in analog 8. The cast gives the same
    // unsigned form as I() and F(). Both programs write these variables, so the value belongs to
    // whichever ran last.
    uint32_t out(uint16_t o) { return uint32_t(k->lAna(OUT_ANA + o)); }
    // Plays the calls in order on one instance. A later row depends on the state left by the rows
    // before it, so rows cannot be moved or removed on their own; the message counts calls from 1.
    void runCase(const Case& c) {
        start(c.sBlock);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const Call& s = c.calls[i];
            call(s.uNow, s.in);
            for (size_t o = 0; o < s.out.size(); ++o) {
                if (!s.out[o]) continue;
                EXPECT_EQ(out(uint16_t(o)), *s.out[o]) << "call " << i + 1 << " output " << o;
            }
        }
        EXPECT_TRUE(xTakeErrors().empty());
    }
    std::string sKinds_;
};

// ---- the table of blocks

TEST(StdBlockTable, TwentyRegistrarsInOrderWithTheirNamesAndSizes) {
    struct Row {
        const char* sName;
        uint32_t uSize;
    };
    // The order is that of the registrars in FBLSTD, and the loop pairs them by index. A new block
    // needs its row at the same position.
    const Row ROWS[] = {{"#SR", 2},        {"#RS", 2},       {"#R_TRIG", 4},   {"#F_TRIG", 4},  {"#CTU", 6},
                        {"#CTD", 6},       {"#CTUD", 8},     {"#TON", 10},     {"#TOF", 10},    {"#TP", 10},
                        {"#SEMA", 2},      {"#CMP", 2},      {"#STACKINT", 525}, {"#BLINK", 10}, {"#SIG_GEN", 18},
                        {"#DERIVATE", 22}, {"#HYSTER", 2},   {"#LIM_ALRM", 2}, {"#AVERAGE", 524}, {"#INTEGRAL", 10}};
    // Stops the build when a block is added to the library without a row here.
    static_assert(std::size(ROWS) == FBLSTD_COUNT);
    for (int i = 0; i < FBLSTD_COUNT; ++i) {
        ASSERT_NE(FBLSTD[i], nullptr) << i;
        char buf[12];
        // Filled with a non-zero byte so that the name compares equal only if the registrar writes
        // its own terminating zero.
        std::memset(buf, 'x', sizeof buf);
        FblInit init = nullptr;
        FblRead read = nullptr;
        FblAction action = FBLSTD[i](buf, &init, &read);
        EXPECT_STREQ(buf, ROWS[i].sName);
        ASSERT_TRUE(action && init && read) << ROWS[i].sName;
        EXPECT_EQ(init(0), ROWS[i].uSize) << ROWS[i].sName;
        // The record size must be the same for either argument.
        EXPECT_EQ(init(2), ROWS[i].uSize) << ROWS[i].sName;
    }
    // The table ends with a null entry, one past the last registrar.
    EXPECT_EQ(FBLSTD[FBLSTD_COUNT], nullptr);
}

using StdBinding = KernelFixture;

// The image binds the blocks as types 100 to 119 in the order of FBLSTD, so type n belongs to
// registrar n - 100. Each type has three instances.
TEST_F(StdBinding, EveryStandardBlockBindsByNameWithEvenInstances) {
    ASSERT_EQ(uStart("stdfb_all.img"), 0);
    EXPECT_TRUE(xTakeErrors().empty());
    for (uint16_t n = 100; n < 100 + FBLSTD_COUNT; ++n) {
        const BlockType& t = k->binding.xType(n);
        ASSERT_NE(t.action, nullptr) << n;
        char buf[12] = {};
        FblInit init = nullptr;
        FblRead read = nullptr;
        FBLSTD[n - 100](buf, &init, &read);
        // The binding rounds an odd record size up to the next even one: STACKINT's 525 becomes
        // 526, while AVERAGE's 524 stays.
        EXPECT_EQ(t.uSize, (init(0) + 1) & ~1u) << buf;
        EXPECT_EQ(t.uInstances, 3) << buf;
        uint8_t* p1 = k->binding.pInstance(n, 1);
        ASSERT_NE(p1, nullptr) << buf;
        // Instances count from 1 and lie next to each other, so the third starts two rounded sizes
        // after the first. Number 4 is past the end and gives null.
        EXPECT_EQ(k->binding.pInstance(n, 3) - p1, 2 * t.uSize) << buf;
        EXPECT_EQ(k->binding.pInstance(n, 4), nullptr) << buf;
    }
}

// Without a kernel (its own gone) a call reads nothing and changes nothing.
TEST(StdBlockTable, ACallWithoutAKernelLeavesTheInstanceAlone) {
    // A kernel is built and destroyed first, so the block has to cope with one that has gone, not
    // merely with one that never existed.
    auto k = std::make_unique<Kernel>();
    k.reset();
    char buf[12] = {};
    FblInit init = nullptr;
    FblRead read = nullptr;
    FblAction action = FBLSTD[7](buf, &init, &read);  // #TON
    ASSERT_STREQ(buf, "#TON");
    // A TON record with byte 0 set and 9 in the low byte of the elapsed time, which starts at byte
    // 6. Both must survive the action.
    uint8_t data[10] = {1, 0, 0, 0, 0, 0, 9, 0, 0, 0};
    const uint16_t params[] = {1, 1};
    action(1, data, params);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[6], 9);
    // Any value other than 9, so that a read which leaves the word untouched is noticed.
    ArgWord w = 77;
    read(1, data, 1, &w);
    EXPECT_EQ(w, 9u);  // ET from the record, which needs no kernel
}

// ---- bistables, edges, counters, semaphore, comparator, stack

class StdLogic : public StdBlock, public ::testing::WithParamInterface<Case> {};

TEST_P(StdLogic, CallsLeaveTheirOutputs) { runCase(GetParam()); }

// The clock stays 0 because these cases do not depend on time. The counters count calls, not
// edges: CTU with its count input held at 1 goes 1, 2, 3 and stays at the preset 3. STACKINT does
// work on edges, which is why its rows put a call with push and pop at 0 between two operations.
// Its overflow stores nothing: with capacity 2 holding 11 and 22, pushing 33 makes the top read 0,
// and the next pop clears the overflow and shows 22 again.
INSTANTIATE_TEST_SUITE_P(
    Blocks, StdLogic,
    ::testing::Values(
        Case{"SrSetWins", "sr", {{0, {0, 0}, {0}}, {0, {1, 0}, {1}}, {0, {0, 0}, {1}}, {0, {1, 1}, {1}},
                                 {0, {0, 1}, {0}}}},
        Case{"RsResetWins", "rs", {{0, {1, 0}, {1}}, {0, {1, 1}, {0}}, {0, {0, 0}, {0}}, {0, {1, 0}, {1}},
                                   {0, {0, 1}, {0}}}},
        Case{"RTrigOneCallPerRise", "r_trig", {{0, {0}, {0}}, {0, {1}, {1}}, {0, {1}, {0}}, {0, {0}, {0}},
                                               {0, {1}, {1}}}},
        Case{"FTrigOneCallPerFall", "f_trig", {{0, {1}, {0}}, {0, {0}, {1}}, {0, {0}, {0}}, {0, {1}, {0}},
                                               {0, {0}, {1}}}},
        Case{"CtuStopsAtPreset", "ctu",
             {{0, {1, 0, 3}, {0, 1}}, {0, {1, 0, 3}, {0, 2}}, {0, {1, 0, 3}, {1, 3}}, {0, {1, 0, 3}, {1, 3}},
              {0, {1, 0, 3}, {1, 3}}, {0, {1, 1, 3}, {0, 0}}, {0, {0, 0, 3}, {0, 0}}}},
        Case{"CtuPresetZeroIsDoneAtOnce", "ctu", {{0, {0, 0, 0}, {1, 0}}}},
        Case{"CtuNegativePresetSigned", "ctu", {{0, {1, 0, I(-1)}, {1, 0}}}},
        Case{"CtdLoadsNegativeAndStopsAtZero", "ctd",
             {{0, {0, 1, I(-2)}, {1, I(-2)}}, {0, {1, 0, I(-2)}, {1, I(-2)}}, {0, {0, 1, 2}, {0, 2}},
              {0, {1, 0, 2}, {0, 1}}, {0, {1, 0, 2}, {1, 0}}, {0, {1, 0, 2}, {1, 0}}}},
        // QU, QD, CV: up while below the preset, down once there.
        Case{"CtudUpThenDownAtPreset", "ctud",
             {{0, {0, 0, 0, 0, 2}, {0, 1, 0}}, {0, {1, 1, 0, 0, 2}, {0, 0, 1}}, {0, {1, 1, 0, 0, 2}, {1, 0, 2}},
              {0, {1, 1, 0, 0, 2}, {0, 0, 1}}, {0, {0, 1, 0, 0, 2}, {0, 1, 0}}, {0, {0, 1, 0, 0, 2}, {0, 1, 0}},
              {0, {0, 0, 0, 1, 2}, {1, 0, 2}}, {0, {0, 0, 1, 1, 2}, {0, 1, 0}}}},
        Case{"SemaBusyFromTheSecondClaim", "sema",
             {{0, {1, 0}, {0}}, {0, {1, 0}, {1}}, {0, {0, 0}, {1}}, {0, {0, 1}, {0}}, {0, {0, 0}, {0}},
              {0, {1, 1}, {0}}, {0, {1, 1}, {1}}}},
        // less, equal, greater
        Case{"CmpSigned", "cmp",
             {{0, {5, 7}, {1, 0, 0}}, {0, {7, 7}, {0, 1, 0}}, {0, {I(-1), I(-5)}, {0, 0, 1}},
              {0, {I(INT32_MIN), I(INT32_MAX)}, {1, 0, 0}}}},
        // push, pop, reset, value, N -> empty, overflow, top value
        Case{"StackCapacityTwoOverflowsOnTheThirdPush", "stackint",
             {{0, {0, 0, 0, 0, 0}, {1, 0, 0}},
              {0, {0, 0, 1, 0, 2}, {1, 0, 0}},
              {0, {1, 0, 0, 11, 2}, {0, 0, 11}},
              {0, {0, 0, 0, 11, 2}, {0, 0, 11}},
              {0, {1, 0, 0, 22, 2}, {0, 0, 22}},
              {0, {1, 0, 0, 99, 2}, {0, 0, 22}},  // no edge: nothing pushed
              {0, {0, 0, 0, 0, 2}, {0, 0, 22}},
              {0, {1, 0, 0, 33, 2}, {0, 1, 0}},
              {0, {0, 0, 0, 0, 2}, {0, 1, 0}},
              {0, {1, 0, 0, 44, 2}, {0, 1, 0}},  // no push while overflowed
              {0, {0, 1, 0, 0, 2}, {0, 0, 22}},
              {0, {0, 0, 0, 0, 2}, {0, 0, 22}},
              {0, {0, 1, 0, 0, 2}, {0, 0, 11}},
              {0, {0, 0, 0, 0, 2}, {0, 0, 11}},
              {0, {0, 1, 0, 0, 2}, {1, 0, 0}},
              {0, {0, 0, 0, 0, 2}, {1, 0, 0}},
              {0, {0, 1, 0, 0, 2}, {1, 0, 0}}}},
        Case{"StackPopEdgeBeatsPushEdge", "stackint",
             {{0, {1, 0, 0, 5, 0}, {0, 0, 5}},
              {0, {0, 0, 0, 0, 0}, {0, 0, 5}},
              {0, {1, 1, 0, 6, 0}, {1, 0, 0}},
              {0, {0, 0, 0, 0, 0}, {1, 0, 0}},
              // empty: the pop edge does nothing, the push edge goes in
              {0, {1, 1, 0, 7, 0}, {0, 0, 7}}}},
        Case{"StackCapacityClampedToOne", "stackint",
             {{0, {0, 0, 1, 0, I(-3)}, {1, 0, 0}}, {0, {1, 0, 0, 8, 0}, {0, 0, 8}}, {0, {0, 0, 0, 0, 0}, {0, 0, 8}},
              {0, {1, 0, 0, 9, 0}, {0, 1, 0}}}},
        // A reset call does not sample the push input: its rise counts next.
        Case{"StackResetSkipsEdgeSampling", "stackint",
             {{0, {1, 0, 1, 3, 4}, {1, 0, 0}}, {0, {1, 0, 0, 3, 4}, {0, 0, 3}}}}),
    sCaseName);

TEST_F(StdBlock, InstancesKeepTheirOwnState) {
    start("ctu");
    for (int i = 0; i < 3; ++i) call(0, {1, 0, 3}, 1);
    EXPECT_EQ(out(1), 3u);
    // The second instance starts from its own zero and shows 1; a shared record would have stayed
    // at the preset 3.
    call(0, {1, 0, 3}, 2);
    EXPECT_EQ(out(1), 1u);
    // With the count input at 0 the first instance merely writes its state out again: still 3, and
    // still done.
    call(0, {0, 0, 3}, 1);
    EXPECT_EQ(out(1), 3u);
    EXPECT_EQ(out(0), 1u);
    EXPECT_EQ(k->uBoo(OUT_BOO), 1);  // output 0 through the boolean read
}

TEST_F(StdBlock, StackHoldsAHundredAndTwentyEightByDefault) {
    start("stackint");
    // A push needs a rising edge, hence the second call with push at 0. N is 0 but there is no
    // reset call, so the default capacity stays in force.
    for (int32_t v = 1; v <= 128; ++v) {
        call(0, {1, 0, 0, I(v), 0});
        call(0, {0, 0, 0, I(v), 0});
    }
    EXPECT_EQ(out(1), 0u);
    EXPECT_EQ(out(2), 128u);
    call(0, {1, 0, 0, 129, 0});
    EXPECT_EQ(out(1), 1u);
    // The overflowing 129 was not stored, so the first of these pops shows 128, not 127. After 128
    // pops the value 1 is on top, and one more pop empties the stack.
    for (int32_t v = 128; v >= 1; --v) {
        call(0, {0, 1, 0, 0, 0});
        EXPECT_EQ(out(2), uint32_t(v)) << v;
        call(0, {0, 0, 0, 0, 0});
    }
    call(0, {0, 1, 0, 0, 0});
    EXPECT_EQ(out(0), 1u);
    // A capacity above 128 is clamped, not written past the array.
    call(0, {0, 0, 1, 0, 500});
    // With 128 slots the 129th push overflows, and the flag holds through the call with push at 0
    // that follows. A capacity of 500 would leave it at 0.
    for (int32_t v = 1; v <= 129; ++v) {
        call(0, {1, 0, 0, I(v), 500});
        call(0, {0, 0, 0, I(v), 500});
    }
    EXPECT_EQ(out(1), 1u);
}

// Blocks with several outputs leave the result word alone beyond the last
// one; single-output blocks answer any number, INTEGRAL its integral.
TEST_F(StdBlock, OutputsBeyondTheLast) {
    struct Row {
        const char* sBlock;
        std::vector<uint32_t> in;
        uint16_t uOutput;
        std::optional<uint32_t> value;  // none: the interpreter's default
    };
    const Row ROWS[] = {
        {"sr", {1, 0}, 5, 1},
        {"average", {1, F(2.5f), 4}, 9, F(2.5f)},
        {"integral", {0, 1, 0, F(4.0f), 0}, 3, F(4.0f)},
        {"integral", {0, 1, 0, F(4.0f), 0}, 0, 0},
        {"ctu", {1, 0, 3}, 2, ANY},
        {"cmp", {1, 2}, 3, ANY},
        {"ton", {1, 0}, 2, ANY},
        {"lim_alrm", {F(1), F(2), F(0), F(0)}, 3, ANY},
        {"sig_gen", {1, 0, 1}, 4, ANY},
    };
    for (const Row& r : ROWS) {
        // Each row gets a fresh kernel. The old one is destroyed before the new one is built; a
        // plain assignment would build the new kernel while the old one still lived.
        k.reset();
        k = std::make_unique<Kernel>();
        start(r.sBlock);
        call(1000, r.in);
        // The word fbl_readpa returns when a block does not write its result is the address of
        // this message text, so the comparison is on the pointer.
        const ArgWord uDefault = reinterpret_cast<ArgWord>(k->binding.FBL_MSG + TEXT_RESULT_TEXT);
        EXPECT_EQ(k->binding.fbl_readpa(BLOCK, 1, r.uOutput), r.value ? ArgWord{*r.value} : uDefault)
            << r.sBlock << " output " << r.uOutput;
    }
}

// ---- timing blocks: TON, TOF, TP, BLINK, SIG_GEN

class StdTiming : public StdBlock, public ::testing::WithParamInterface<Case> {};

TEST_P(StdTiming, CallsLeaveTheirOutputs) { runCase(GetParam()); }

// Rounds in the steps the result must match bit for bit: the ratio as float, the sine as double,
// then back to float. With 6.283 for the full turn, 3 of 3 gives about -0.000185 and not zero, so
// that row cannot use F(0.0f). uMax must not be 0; the case with maximum zero states its sine
// directly.
float fSine(uint32_t uCounter, uint32_t uMax) {
    return float(std::sin(double(float(uCounter) / float(uMax)) * 6.283));
}

// Elapsed time is capped at the preset: TON started at 1000 with 300 shows 300 at 1310, not 310.
// The clock may wrap in two ways. From 86399990 to 10 it passes midnight at 86400000, which gives
// 10 + 10 = 20; from 4294967290 to 4 it passes 2^32, which gives 6 + 4 = 10. TP ignores a fall of
// its input during the pulse, but needs the input at 0 after the pulse before it can start again.
// SIG_GEN moves one step per call even when the call is late, as at 1350.
INSTANTIATE_TEST_SUITE_P(
    Blocks, StdTiming,
    ::testing::Values(
        // IN, PT -> Q, ET
        Case{"TonRisesAfterPt", "ton",
             {{1000, {0, 300}, {0, 0}}, {1000, {1, 300}, {0, 0}}, {1100, {1, 300}, {0, 100}},
              {1200, {1, 300}, {0, 200}}, {1310, {1, 300}, {1, 300}}, {1500, {1, 300}, {1, 300}},
              {1600, {0, 300}, {0, 0}}, {1700, {1, 300}, {0, 0}}, {1800, {1, 300}, {0, 100}}}},
        Case{"TonPtZeroAtOnce", "ton", {{1000, {1, 0}, {1, 0}}}},
        Case{"TonAcrossTheDay", "ton", {{86399990, {1, 100}, {0, 0}}, {10, {1, 100}, {0, 20}}}},
        Case{"TonAcrossThe32BitClock", "ton", {{4294967290u, {1, 100}, {0, 0}}, {4, {1, 100}, {0, 10}}}},
        Case{"TofHoldsQForPtAfterTheFall", "tof",
             {{1000, {0, 300}, {0, 0}}, {1000, {1, 300}, {1, 0}}, {1100, {0, 300}, {1, 0}},
              {1200, {0, 300}, {1, 100}}, {1300, {1, 300}, {1, 0}}, {1400, {0, 300}, {1, 0}},
              {1800, {0, 300}, {0, 300}}, {1900, {0, 300}, {0, 300}}, {2000, {1, 300}, {1, 0}}}},
        Case{"TpRunsItsPulseToTheEnd", "tp",
             {{1000, {1, 300}, {1, 0}}, {1100, {0, 300}, {1, 100}}, {1200, {1, 300}, {1, 200}},
              {1300, {1, 300}, {0, 300}}, {1400, {1, 300}, {0, 300}}, {1500, {0, 300}, {0, 0}},
              {1600, {1, 300}, {1, 0}}, {1700, {0, 300}, {1, 100}}, {1900, {0, 300}, {0, 0}}}},
        // run, cycle -> Q: half a cycle per level
        Case{"BlinkTogglesEveryHalfCycle", "blink",
             {{1000, {1, 200}, {0}}, {1050, {1, 200}, {0}}, {1100, {1, 200}, {1}}, {1200, {1, 200}, {0}},
              {1250, {1, 200}, {0}}, {1300, {1, 200}, {1}}, {1400, {0, 200}, {0}}, {1500, {1, 200}, {0}},
              {1600, {1, 200}, {1}}}},
        // run, period, maximum -> pulse, counter, end, sine
        Case{"SigGenCountsToItsMaximum", "sig_gen",
             {{1000, {1, 100, 3}, {0, 0, 1, F(0.0f)}},
              {1100, {1, 100, 3}, {1, 1, 0, F(fSine(1, 3))}},
              {1150, {1, 100, 3}, {1, 1, 0, ANY}},
              {1200, {1, 100, 3}, {0, 2, 0, F(fSine(2, 3))}},
              {1250, {1, 100, 3}, {0, 2, 0, ANY}},
              {1350, {1, 100, 3}, {1, 3, 0, F(fSine(3, 3))}},
              {1450, {1, 100, 3}, {0, 0, 1, F(0.0f)}},
              {1550, {1, 100, 3}, {1, 1, 0, ANY}},
              {1600, {0, 100, 3}, {0, 0, 1, F(0.0f)}}}},
        Case{"SigGenMaximumZero", "sig_gen",
             {{1000, {1, 100, 0}, {0, 0, 1, F(0.0f)}}, {1100, {1, 100, 0}, {1, 0, 1, F(0.0f)}}}}),
    sCaseName);

// The cycle clock of kal_exec drives ET; Q and ET also reach a boolean
// and a timer variable.
long g_lNowUs = 0;
void vTestNow(timeval* p) {
    p->tv_sec = g_lNowUs / 1000000;
    p->tv_usec = g_lNowUs % 1000000;
}
// Sleeping just moves the test clock on, so waits take no real time and the cycle times are exact.
void vTestSleep(long lMs) { g_lNowUs += lMs * 1000; }

class StdCycles : public StdBlock {
protected:
    // The hooks go in before the base set-up, so whatever reads the clock there already gets test
    // time. TearDown runs in the opposite order and clears them, since they would otherwise
    // outlast this test.
    void SetUp() override {
        g_lNowUs = 5000000;
        xOsHooks().vNow = vTestNow;
        xOsHooks().vSleepMs = vTestSleep;
        StdBlock::SetUp();
    }
    void TearDown() override {
        StdBlock::TearDown();
        xOsHooks().vNow = nullptr;
        xOsHooks().vSleepMs = nullptr;
    }
};

TEST_F(StdCycles, TonCountsTheCyclesUntilPt) {
    start("ton");
    setIn(0, 1);
    setIn(1, 350);
    // The preset 350 is deliberately no multiple of the 100 ms step: the fifth cycle comes at 400
    // ms and must show 350, with Q set.
    const uint32_t ET[] = {0, 100, 200, 300, 350, 350};
    for (size_t i = 0; i < std::size(ET); ++i) {
        k->kal_exec();
        // Moved on after the cycle, so the first cycle sees the input rise with no time elapsed.
        // The inputs are set once, before the loop, and hold over the cycles.
        g_lNowUs += 100000;
        const uint32_t uQ = ET[i] == 350;
        EXPECT_EQ(out(1), ET[i]) << "cycle " << i;
        EXPECT_EQ(out(0), uQ) << "cycle " << i;
        EXPECT_EQ(k->uBoo(OUT_BOO), uQ) << "cycle " << i;
        EXPECT_EQ(k->timers.tmr_read(OUT_TMR), ET[i]) << "cycle " << i;
    }
    setIn(0, 0);
    k->kal_exec();
    EXPECT_EQ(out(0), 0u);
    EXPECT_EQ(out(1), 0u);
}

// ---- analog blocks: DERIVATE, HYSTER, LIM_ALRM, AVERAGE, INTEGRAL

class StdAnalog : public StdBlock, public ::testing::WithParamInterface<Case> {};

// As outputs are compared bit for bit, the averages are chosen to be exact in float. A ring of
// four 8s that takes in one 16 gives (3 * 8 + 16) / 4 = 10.
TEST_P(StdAnalog, CallsLeaveTheirOutputs) { runCase(GetParam()); }

// HYSTER around 5 with band 2 switches off below 3 and on above 7. The DERIVATE rows follow (3 *
// (input - third last) + last - second last) / elapsed ms: a step of 100 gives 300 / 100 = 3, then
// 4, 3, 0. A call that is not running leaves DERIVATE's time base alone, so 1600 measures from
// 1400: 300 / 200 = 1.5. INTEGRAL does move its base then: 1300 measures from 1200, giving 55 -
// 100 = -45. A call within the cycle time leaves the base, so 1600 adds 300.
INSTANTIATE_TEST_SUITE_P(
    Blocks, StdAnalog,
    ::testing::Values(
        // first, second, band -> Q
        Case{"HysterAroundTheSecondValue", "hyster",
             {{0, {F(10), F(5), F(2)}, {1}}, {0, {F(4), F(5), F(2)}, {1}}, {0, {F(2.5f), F(5), F(2)}, {0}},
              {0, {F(6.5f), F(5), F(2)}, {0}}, {0, {F(7.5f), F(5), F(2)}, {1}}}},
        // high limit, value, low limit, band -> high, any, low
        Case{"LimAlrmHighAndLowWithBand", "lim_alrm",
             {{0, {F(100), F(50), F(0), F(10)}, {0, 0, 0}},
              {0, {F(100), F(100.1f), F(0), F(10)}, {1, 1, 0}},
              {0, {F(100), F(95), F(0), F(10)}, {1, 1, 0}},
              {0, {F(100), F(89.9f), F(0), F(10)}, {0, 0, 0}},
              {0, {F(100), F(-0.1f), F(0), F(10)}, {0, 1, 1}},
              {0, {F(100), F(5), F(0), F(10)}, {0, 1, 1}},
              {0, {F(100), F(10.1f), F(0), F(10)}, {0, 0, 0}}}},
        // run, input, N -> average
        Case{"AverageOfAConstantFromTheFirstCall", "average",
             {{0, {1, F(8), 4}, {F(8)}}, {0, {1, F(8), 4}, {F(8)}}, {0, {1, F(8), 4}, {F(8)}},
              {0, {1, F(16), 4}, {F(10)}}, {0, {1, F(16), 4}, {F(12)}}, {0, {1, F(16), 4}, {F(14)}},
              {0, {1, F(16), 4}, {F(16)}}, {0, {1, F(16), 4}, {F(16)}}}},
        Case{"AverageKeepsItsCountForAnOutOfRangeN", "average",
             {{0, {1, F(4), 4}, {F(4)}}, {0, {0, F(2), 200}, {F(2)}}, {0, {1, F(6), 200}, {F(3)}},
              {0, {0, F(2), I(-5)}, {F(2)}}, {0, {1, F(6), I(-5)}, {F(3)}}}},
        // No valid N yet: a ring of one, its sum the sample it holds.
        Case{"AverageWithoutACountAveragesOne", "average",
             {{0, {0, F(3), 0}, {F(3)}}, {0, {1, F(3), 0}, {F(3)}}, {0, {1, F(5), 0}, {F(5)}}}},
        // A shorter ring starts from its first slot: the sum follows it.
        Case{"AverageShortenedRingStaysTrue", "average",
             {{0, {0, F(1), 8}, {F(1)}}, {0, {1, F(1), 8}, {F(1)}}, {0, {1, F(1), 8}, {F(1)}},
              {0, {1, F(1), 8}, {F(1)}}, {0, {1, F(1), 8}, {F(1)}}, {0, {1, F(1), 8}, {F(1)}},
              {0, {1, F(1), 8}, {F(1)}}, {0, {0, F(2), 4}, {F(2)}}, {0, {1, F(10), 4}, {F(4)}},
              {0, {1, F(10), 4}, {F(6)}}, {0, {1, F(10), 4}, {F(8)}}, {0, {1, F(10), 4}, {F(10)}},
              {0, {1, F(10), 4}, {F(10)}}, {0, {1, F(10), 4}, {F(10)}}}},
        // run, input, cycle -> derivative
        Case{"DerivateOfAStepOverThreeSamples", "derivate",
             {{1000, {1, F(0), 0}, {F(0)}}, {1100, {1, F(100), 0}, {F(3)}}, {1200, {1, F(100), 0}, {F(4)}},
              {1300, {1, F(100), 0}, {F(3)}}, {1400, {1, F(100), 0}, {F(0)}},
              {1450, {1, F(200), 100}, {F(0)}},  // not more than the cycle yet
              {1500, {0, F(200), 0}, {F(0)}},    // not running: held
              {1600, {1, F(200), 100}, {F(1.5f)}}}},
        // run, reset, input, initial, cycle -> ready, integral
        Case{"IntegralOfInputTimesMilliseconds", "integral",
             {{1000, {0, 1, 0, F(5), 0}, {0, F(5)}},
              {1100, {1, 0, F(0.5f), F(5), 0}, {1, F(55)}},
              {1100, {1, 0, F(0.5f), F(5), 0}, {1, F(55)}},  // no time passed
              {1200, {0, 0, F(0.5f), F(5), 0}, {1, F(55)}},
              {1300, {1, 0, F(-1), F(5), 0}, {1, F(-45)}},
              {1400, {1, 0, F(1), F(5), 250}, {1, F(-45)}},
              {1600, {1, 0, F(1), F(5), 250}, {1, F(255)}},
              {1700, {1, 1, F(1), F(7), 0}, {0, F(7)}}}},
        Case{"IntegralFirstCallMeasuresFromZero", "integral", {{300, {1, 0, F(2), F(0), 0}, {1, F(600)}}}}),
    sCaseName);

}  // namespace
