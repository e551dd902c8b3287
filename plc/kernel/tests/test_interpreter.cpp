// The PBC interpreter on assembled images (interp_images.py): op_<MN>.img
// runs one instruction on variables numbered d 1, a 2, b 3 of each kind;
// numbers 1 and 2 of booleans, analogs and messages are outputs.
#include "kernel_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "kernel_cells.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::xTakeErrors;

namespace {

using Errors = std::vector<std::pair<uint16_t, uint16_t>>;

uint32_t I(int32_t v) { return uint32_t(v); }
uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

class Interp : public KernelFixture {
protected:
    // Starts the image with an empty error queue and empty output lists.
    void start(const std::string& sImage) {
        // A fatal failure here leaves start() but not the test that called it, so the checks after
        // it still run and may fail in turn.
        ASSERT_EQ(uStart(sImage), 0) << sImage;
        // The start itself may enter outputs or queue errors. Both are emptied so that the tests
        // see only what the instruction under test did.
        k->memory.vEmptyOutputRefs();
        xTakeErrors();
    }
    // Runs the code of one program directly, without a cycle around it. The result is the value
    // the code ended with: 0 for a plain end, the truth value for a condition.
    int32_t run(uint16_t uProgram = 1) { return k->interp.tic_dec(k->blocks.blk_seq(uProgram)); }
    float r(uint16_t n) { return std::bit_cast<float>(k->lAna(n)); }
    std::string m(uint16_t n) { return std::string(k->messages.sText(n)); }
    void setM(uint16_t n, const std::string& s) { k->messages.msg_write(n, s); }
    // The output reference list of kind 1, 2 or 4 up to its end mark.
    std::vector<uint16_t> refs(uint8_t uKind) {
        // Kinds other than boolean and analog fall through to the message list, so callers should
        // pass one of the three kinds.
        KerArea a = uKind == KIND_BOO ? KER_LST_BOO : uKind == KIND_ANA ? KER_LST_ANA : KER_LST_MSG;
        std::vector<uint16_t> v;
        auto s = k->memory.xSpace();
        uint32_t at = k->memory.uArea(a);
        // The entries are 16 bits wide, low byte first. The loop has no other bound than the 0 at
        // the end of the list.
        for (uint16_t n; (n = uint16_t(s[at] | s[at + 1] << 8)) != 0; at += 2) v.push_back(n);
        return v;
    }
    // Code written into the kernel space (the unused chart action area):
    // its code address.
    uint32_t kernelCode(const std::vector<uint16_t>& words, uint32_t uAt = 0) {
        // The space is a view, so the words land in live kernel memory. The flag in the returned
        // address makes tic_dec fetch from the kernel space and not from the image. Such code
        // never went through the image check, which lets the tests run opcodes and operands that
        // an image could not carry. The caller keeps the words inside the space.
        auto s = k->memory.xSpace();
        if (uAt == 0) uAt = k->memory.uArea(KER_ACTION);
        for (size_t i = 0; i < words.size(); ++i) {
            s[uAt + 2 * i] = uint8_t(words[i]);
            s[uAt + 2 * i + 1] = uint8_t(words[i] >> 8);
        }
        return CODE_IN_KERNEL | uAt;
    }
};

// ---- analog arithmetic

struct AnaCase {
    // The operands and the expected destination are bit patterns, whatever type the instruction
    // works on. The errors are pairs of code and argument in the order they are queued.
    const char* op;
    uint32_t a, b, d;
    Errors errors;
};

// GoogleTest picks this overload up to name a failing case. Without it the structure would be
// printed as raw bytes.
void PrintTo(const AnaCase& c, std::ostream* os) { *os << c.op << "(" << c.a << "," << c.b << ")"; }

class AnaOps : public Interp, public ::testing::WithParamInterface<AnaCase> {};

TEST_P(AnaOps, ComputeDestinationFromTwoSources) {
    const AnaCase& c = GetParam();
    start(std::string("op_") + c.op + ".img");
    k->vSetAna(2, c.a);
    k->vSetAna(3, c.b);
    EXPECT_EQ(run(), 0);
    // Comparing bits and not floats tells -0.0 from 0.0 and lets a NaN equal itself.
    EXPECT_EQ(uint32_t(k->lAna(1)), c.d) << c.op << " " << std::hex << c.a << " " << c.b;
    EXPECT_EQ(xTakeErrors(), c.errors);
    // The run mode must stay 0 even for the cases that queue an error: a division by zero is
    // reported but does not halt the programs.
    EXPECT_EQ(k->SYST->uRunMode, 0);
}

// Integer results wrap at 32 bits: 2147483647 + 1 gives the smallest integer, and 0x10000 *
// 0x10000 gives 0. Division rounds toward zero, so -7 / 2 is -3. INT32_MIN / -1 has no 32-bit
// result and must be caught before the machine division, which may trap on it; it yields
// INT32_MIN.
INSTANTIATE_TEST_SUITE_P(
    Int, AnaOps,
    ::testing::Values(AnaCase{"ADDI", I(2), I(3), I(5), {}}, AnaCase{"ADDI", I(INT32_MAX), I(1), I(INT32_MIN), {}},
                      AnaCase{"SUBI", I(INT32_MIN), I(1), I(INT32_MAX), {}}, AnaCase{"SUBI", I(3), I(5), I(-2), {}},
                      AnaCase{"MULI", I(-3), I(7), I(-21), {}}, AnaCase{"MULI", I(0x10000), I(0x10000), I(0), {}},
                      AnaCase{"MULI", I(INT32_MIN), I(-1), I(INT32_MIN), {}},
                      AnaCase{"DIVI", I(7), I(2), I(3), {}}, AnaCase{"DIVI", I(-7), I(2), I(-3), {}},
                      AnaCase{"DIVI", I(INT32_MIN), I(-1), I(INT32_MIN), {}},
                      AnaCase{"NEGI", I(5), I(0), I(-5), {}}, AnaCase{"NEGI", I(INT32_MIN), I(0), I(INT32_MIN), {}}));

// The dividend's sign picks the substitute value. An integer 0 counts with the negatives and gives
// -2147483647, which is not INT32_MIN. For reals the sign of the zero divisor plays no part: 1.0 /
// -0.0 still gives +1e38. The error's argument ends in 3, the number of the divisor.
INSTANTIATE_TEST_SUITE_P(
    DivideByZero, AnaOps,
    ::testing::Values(AnaCase{"DIVI", I(7), I(0), I(2147483647), {{KER_DIV_ZERO, 0x2003}}},
                      AnaCase{"DIVI", I(-7), I(0), I(-2147483647), {{KER_DIV_ZERO, 0x2003}}},
                      AnaCase{"DIVI", I(0), I(0), I(-2147483647), {{KER_DIV_ZERO, 0x2003}}},
                      AnaCase{"DIVR", F(1.0f), F(0.0f), F(1e38f), {{KER_REAL_DIV_ZERO, 0x2003}}},
                      AnaCase{"DIVR", F(-1.0f), F(0.0f), F(-1e38f), {{KER_REAL_DIV_ZERO, 0x2003}}},
                      AnaCase{"DIVR", F(1.0f), F(-0.0f), F(1e38f), {{KER_REAL_DIV_ZERO, 0x2003}}}));

INSTANTIATE_TEST_SUITE_P(
    Real, AnaOps,
    ::testing::Values(AnaCase{"ADDR", F(1.5f), F(2.25f), F(3.75f), {}}, AnaCase{"SUBR", F(1.5f), F(2.25f), F(-0.75f), {}},
                      AnaCase{"MULR", F(1.5f), F(-4.0f), F(-6.0f), {}}, AnaCase{"DIVR", F(1.0f), F(4.0f), F(0.25f), {}},
                      AnaCase{"NEGR", F(2.5f), 0, F(-2.5f), {}}, AnaCase{"NEGR", F(0.0f), 0, 0x80000000u, {}},
                      AnaCase{"MOVI", I(-9), 0, I(-9), {}}, AnaCase{"MOVR", F(NaN), 0, F(NaN), {}}));

// ---- comparisons and logic into a boolean, and the conditions

struct CmpCase {
    // The kind letter selects which variables are loaded. Messages use sa and sb and ignore a and
    // b; the other kinds use a and b and leave the texts empty.
    const char* op;
    char kind;  // I R T M B
    uint32_t a, b;
    const char* sa;
    const char* sb;
    int32_t d;
};

void PrintTo(const CmpCase& c, std::ostream* os) { *os << c.op << "(" << c.a << "," << c.b << ")"; }

class CmpOps : public Interp, public ::testing::WithParamInterface<CmpCase> {
protected:
    // Loads the sources as numbers 2 and 3 of the case's kind, to match how the images address
    // them. Must run after start(), which sets up the variables.
    void setInputs(const CmpCase& c) {
        switch (c.kind) {
        case 'I':
        case 'R':
            k->vSetAna(2, c.a);
            k->vSetAna(3, c.b);
            break;
        case 'T':
            k->timers.tmr_write(2, c.a);
            k->timers.tmr_write(3, c.b);
            break;
        case 'M':
            setM(2, c.sa);
            setM(3, c.sb);
            break;
        default:
            k->vSetBoo(2, uint8_t(c.a));
            k->vSetBoo(3, uint8_t(c.b));
        }
    }
};

TEST_P(CmpOps, StoreTheResultAsABoolean) {
    const CmpCase& c = GetParam();
    start(std::string("op_") + c.op + ".img");
    setInputs(c);
    // The destination starts as the opposite of the expected result, so an instruction that writes
    // nothing fails the test.
    k->vSetBoo(1, uint8_t(!c.d));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(k->uBoo(1), c.d) << c.op;
}

// The same case as a condition (C<op>): it ends the code with the result.
TEST_P(CmpOps, EndTheCodeWithTheResultAsACondition) {
    const CmpCase& c = GetParam();
    start(std::string("op_C") + c.op + ".img");
    setInputs(c);
    EXPECT_EQ(run(), c.d) << "C" << c.op;
}

// LTI on -1 and 1 fails if the comparison is unsigned. With a NaN every real comparison is false
// except NER, and 0.0 equals -0.0. Messages compare byte by byte as unsigned values: 0xE9 is 233
// and so greater than 'z', 122, where a signed char would make it negative. A text that is the
// beginning of the other is the smaller one, so AB is less than ABC.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CmpOps,
    ::testing::Values(
        CmpCase{"LTI", 'I', I(3), I(5), "", "", 1}, CmpCase{"LTI", 'I', I(-1), I(1), "", "", 1},
        CmpCase{"LTI", 'I', I(5), I(3), "", "", 0}, CmpCase{"GTI", 'I', I(1), I(-1), "", "", 1},
        CmpCase{"LEI", 'I', I(5), I(5), "", "", 1}, CmpCase{"GEI", 'I', I(4), I(5), "", "", 0},
        CmpCase{"EQI", 'I', I(-7), I(-7), "", "", 1}, CmpCase{"NEI", 'I', I(-7), I(7), "", "", 1},
        CmpCase{"LTR", 'R', F(-1.5f), F(1.0f), "", "", 1}, CmpCase{"LTR", 'R', F(NaN), F(1.0f), "", "", 0},
        CmpCase{"GTR", 'R', F(NaN), F(1.0f), "", "", 0}, CmpCase{"LER", 'R', F(NaN), F(NaN), "", "", 0},
        CmpCase{"GER", 'R', F(2.0f), F(2.0f), "", "", 1}, CmpCase{"EQR", 'R', F(NaN), F(NaN), "", "", 0},
        CmpCase{"EQR", 'R', F(0.0f), F(-0.0f), "", "", 1}, CmpCase{"NER", 'R', F(NaN), F(NaN), "", "", 1},
        CmpCase{"LTT", 'T', 100, 200, "", "", 1}, CmpCase{"GTT", 'T', 86399999, 0, "", "", 1},
        CmpCase{"LET", 'T', 200, 200, "", "", 1}, CmpCase{"GET", 'T', 100, 200, "", "", 0},
        CmpCase{"EQT", 'T', 65010, 65010, "", "", 1}, CmpCase{"NET", 'T', 1, 2, "", "", 1},
        CmpCase{"LTM", 'M', 0, 0, "AB", "ABC", 1}, CmpCase{"GTM", 'M', 0, 0, "B", "AZ", 1},
        CmpCase{"LTM", 'M', 0, 0, "\xE9", "z", 0}, CmpCase{"LEM", 'M', 0, 0, "AB", "AB", 1},
        CmpCase{"GEM", 'M', 0, 0, "A", "B", 0}, CmpCase{"EQM", 'M', 0, 0, "ab", "ab", 1},
        CmpCase{"EQM", 'M', 0, 0, "ab", "abc", 0}, CmpCase{"NEM", 'M', 0, 0, "ab", "abc", 1},
        CmpCase{"EQB", 'B', 1, 1, "", "", 1}, CmpCase{"NEB", 'B', 1, 0, "", "", 1},
        CmpCase{"OR", 'B', 0, 1, "", "", 1}, CmpCase{"AND", 'B', 1, 0, "", "", 0},
        CmpCase{"AND", 'B', 1, 1, "", "", 1}, CmpCase{"XOR", 'B', 1, 1, "", "", 0}));

TEST_F(Interp, NotAndTheBooleanConditions) {
    start("op_NOT.img");
    for (uint8_t v : {0, 1}) {
        k->vSetBoo(2, v);
        run();
        EXPECT_EQ(k->uBoo(1), v ? 0 : 1);
    }
    // With boolean 2 set, the negated condition ends with 0 and the two plain ones with 1.
    for (const char* sImage : {"op_CNOT.img", "op_CBOOL.img", "op_CBOOL2.img"}) {
        start(sImage);
        k->vSetBoo(2, 1);
        EXPECT_EQ(run(), std::string(sImage) == "op_CNOT.img" ? 0 : 1) << sImage;
    }
}

// ---- timers and messages

TEST_F(Interp, TimerArithmeticStaysOnTheDay) {
    // Times are milliseconds modulo one day of 86400000. 86399000 + 2000 passes midnight and gives
    // 1000; 1000 - 2000 is -1000, which becomes 86399000.
    struct {
        const char* op;
        uint32_t a, b, d;
    } cases[] = {{"ADDT", 1000, 2500, 3500},
                 {"ADDT", 86399000, 2000, 1000},
                 // an earlier minus a later time of day
                 {"SUBT", 1000, 2000, 86399000},
                 {"SUBT", 5000, 2000, 3000},
                 {"MOVT", 65010, 0, 65010}};
    for (const auto& c : cases) {
        start(std::string("op_") + c.op + ".img");
        k->timers.tmr_write(2, c.a);
        k->timers.tmr_write(3, c.b);
        run();
        EXPECT_EQ(k->timers.tmr_read(1), c.d) << c.op << " " << c.a << " " << c.b;
    }
}

TEST_F(Interp, DuplicateTakesTheRunningState) {
    start("op_DUPT.img");
    k->timers.tmr_write(2, 500);
    // Timer 2 runs before it is copied. Timer 1 was not started by this test, so it can only have
    // its running state from the source.
    k->timers.tmr_active(2);
    run();
    EXPECT_TRUE(k->timers.bRunning(1));
    EXPECT_EQ(k->timers.tmr_read(1), 500u);
}

TEST_F(Interp, MessageConcatAndCopyCutToTheCapacity) {
    start("op_CATM.img");
    setM(2, "AB");
    setM(3, "CD");
    run();
    EXPECT_EQ(m(1), "ABCD");
    // Together the sources have 13 characters and message 1 holds 10, so the last three are lost.
    // The cut falls inside the second source, which shows that the sum is limited and not each
    // part.
    setM(2, "0123456");
    setM(3, "789xyz");
    run();
    EXPECT_EQ(m(1), "0123456789");
    start("op_MOVM.img");
    setM(2, "hello");
    run();
    EXPECT_EQ(m(1), "hello");
}

// ---- indexed access

struct IdxCase {
    const char* op;
    int32_t index;
    // The four analogs are compared as a whole, so a store that hits a wrong variable is noticed
    // as well.
    int32_t a1, a2, a3, a4;  // analogs after the instruction
};

void PrintTo(const IdxCase& c, std::ostream* os) { *os << c.op << "[" << c.index << "]"; }

class Indexed : public Interp, public ::testing::WithParamInterface<IdxCase> {};

// LDXI a1 := analog (2 + a3); STXI analog (1 + a2) := a3.
TEST_P(Indexed, UseTheIndexedNumberOnlyInsideItsKind) {
    const IdxCase& c = GetParam();
    start(std::string("op_") + c.op + ".img");
    // The two instructions keep their index in different variables: LDXI in analog 3, STXI in
    // analog 2. The other one gets a marker, 222 or 333, that shows where a value came from.
    bool bLoad = std::string(c.op) == "LDXI";
    k->vSetAna(1, 111);
    k->vSetAna(2, bLoad ? 222 : uint32_t(c.index));
    k->vSetAna(3, bLoad ? uint32_t(c.index) : 333);
    k->vSetAna(4, 444);
    run();
    EXPECT_EQ((std::vector<int32_t>{k->lAna(1), k->lAna(2), k->lAna(3), k->lAna(4)}),
              (std::vector<int32_t>{c.a1, c.a2, c.a3, c.a4}))
        << c.op << " index " << c.index;
    EXPECT_TRUE(xTakeErrors().empty());
}

// LDXI adds the index to 2: index 2 reads analog 4, -1 reads analog 1, while 3 and -2 lead to 5
// and 0, outside the four analogs. 0x10002 counts as 2. STXI adds it to 1: index 3 writes analog
// 4, and 0xFFFF counts as -1, giving 0, so nothing is written. No index queues an error.
INSTANTIATE_TEST_SUITE_P(
    Analogs, Indexed,
    ::testing::Values(IdxCase{"LDXI", 0, 222, 222, 0, 444}, IdxCase{"LDXI", 2, 444, 222, 2, 444},
                      IdxCase{"LDXI", -1, 111, 222, -1, 444},
                      // outside 1..4: reads 0
                      IdxCase{"LDXI", 3, 0, 222, 3, 444}, IdxCase{"LDXI", -2, 0, 222, -2, 444},
                      IdxCase{"LDXI", 40000, 0, 222, 40000, 444},
                      // the index's low 16 bits count
                      IdxCase{"LDXI", 0x10002, 444, 222, 0x10002, 444},
                      IdxCase{"STXI", 0, 333, 0, 333, 444}, IdxCase{"STXI", 3, 111, 3, 333, 333},
                      // outside: nothing written
                      IdxCase{"STXI", 4, 111, 4, 333, 444}, IdxCase{"STXI", -1, 111, -1, 333, 444},
                      IdxCase{"STXI", 0xFFFF, 111, 0xFFFF, 333, 444}));

TEST_F(Interp, IndexedBooleansTimersAndMessages) {
    start("op_LDXB.img");  // b1 := boolean (2 + a3)
    k->vSetBoo(3, 1);
    k->vSetAna(3, 1);
    run();
    EXPECT_EQ(k->uBoo(1), 1);
    // Index 3 leads to boolean 5, past the last one. The destination held 1 from the run before,
    // so reading 0 shows that the load outside the range still writes.
    k->vSetAna(3, 3);
    run();
    EXPECT_EQ(k->uBoo(1), 0);

    start("op_LDXM.img");  // m1 := message (2 + a3)
    setM(3, "three");
    setM(1, "old");
    k->vSetAna(3, 1);
    run();
    EXPECT_EQ(m(1), "three");
    // Number 2 + 7 = 9 does not exist. The destination is emptied and does not keep the text of
    // the previous run.
    k->vSetAna(3, 7);
    run();
    EXPECT_EQ(m(1), "");

    start("op_LDXT.img");  // t1 := timer (2 + a3)
    k->timers.tmr_write(4, 1234);
    k->vSetAna(3, 2);
    run();
    EXPECT_EQ(k->timers.tmr_read(1), 1234u);

    start("op_STXM.img");  // message (1 + a2) := m3
    setM(3, "new");
    k->vSetAna(2, 3);
    run();
    EXPECT_EQ(m(4), "new");  // capacity 3
    // Number 1 + 4 = 5 is past the last message, so the text must not turn up in any other
    // message.
    setM(3, "far");
    k->vSetAna(2, 4);
    run();
    for (uint16_t n : {1, 2, 4}) EXPECT_NE(m(n), "far") << n;  // m3 is the source

    start("op_STXB.img");  // boolean (1 + a2) := b3
    k->vSetBoo(3, 1);
    k->vSetAna(2, 3);
    run();
    EXPECT_EQ(k->uBoo(4), 1);

    start("op_STXT.img");  // timer (1 + a2) := t3
    k->timers.tmr_write(3, 77);
    k->vSetAna(2, 1);
    run();
    EXPECT_EQ(k->timers.tmr_read(2), 77u);

    // The condition form returns the indexed boolean as the result of the code. Number 2 + 2 = 4
    // is set; 2 + 9 = 11 lies outside and counts as false.
    start("op_CLDX.img");  // end with boolean (2 + a3)
    k->vSetBoo(4, 1);
    k->vSetAna(3, 2);
    EXPECT_EQ(run(), 1);
    k->vSetAna(3, 9);
    EXPECT_EQ(run(), 0);
}

// ---- sub-programs

TEST_F(Interp, SubProgramTakesTwoParametersAndReturnsTheirSum) {
    start("calls.img");
    // The two addends are passed as parameters and their sum comes back in analog 4. Analog 3
    // starts at 2, so the 0 found there afterwards was written by the call of the program without
    // code.
    k->vSetAna(2, 40);
    k->vSetAna(3, 2);
    k->vSetBoo(3, 1);
    setM(2, "back");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(k->lAna(4), 42);
    EXPECT_EQ(k->uBoo(4), 1);
    EXPECT_EQ(m(1), "back");
    // The call of a program without code returns 0.
    EXPECT_EQ(k->lAna(3), 0);
    EXPECT_TRUE(xTakeErrors().empty());
    EXPECT_EQ(k->SYST->uRunMode, 0);
}

TEST_F(Interp, RecursionStopsAtTheDepthBound) {
    start("recursion.img");
    k->vSetAna(2, 1);
    // A full cycle and not run(), so that the check covers what the kernel does after the error.
    // The error's argument 51 is the opcode of the call that would have gone one level too deep.
    k->evo_cycle();
    // The begin program is level 1; its callee runs at levels 2..TIC_DEPTH_MAX.
    EXPECT_EQ(k->lAna(1), TIC_DEPTH_MAX - 1);
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_INSTRUCTION, 51}}));
    EXPECT_EQ(k->SYST->uRunMode, RUN_HALTED);
    // Every level ended: neither the retry loop nor the caller went on.
    EXPECT_EQ(k->lAna(4), 0);
}

// ---- jumps

TEST_F(Interp, JumpByZeroContinuesAndBranchesFollowTheirBoolean) {
    start("jumps.img");
    k->vSetAna(2, 5);
    run(1);
    EXPECT_EQ(k->lAna(1), 5);
    // Boolean 1 chooses whether analog 1 takes the value of analog 2 or 3, and boolean 2 decides
    // whether analog 4 is written. The sources are set again in every pass, and analog 4 is
    // cleared so that a skipped write shows as 0.
    struct {
        uint8_t b1, b2;
        int32_t a1, a4;
    } cases[] = {{1, 0, 2, 0}, {0, 0, 3, 0}, {1, 1, 2, 2}};
    for (const auto& c : cases) {
        k->vSetAna(2, 2);
        k->vSetAna(3, 3);
        k->vSetAna(4, 0);
        k->vSetBoo(1, c.b1);
        k->vSetBoo(2, c.b2);
        run(3);
        EXPECT_EQ(k->lAna(1), c.a1);
        EXPECT_EQ(k->lAna(4), c.a4);
    }
}

// A jump by -4 is its own target: the program never ends, so it runs in a
// child that is ended from here.
TEST_F(Interp, JumpByMinusFourJumpsToItself) {
    start("jumps.img");
    uint32_t uAt = k->blocks.blk_seq(2);
    // Makes sure the assembled code is the jump this test is about: opcode 67 with the distance
    // 0xFFFC, which is -4. Counted from the end of the 4-byte jump this is its own first byte.
    ASSERT_EQ(image[uAt] | image[uAt + 1] << 8, 67);
    ASSERT_EQ(image[uAt + 2] | image[uAt + 3] << 8, 0xFFFC);
    // Empties the output buffers before the fork, so the child does not start with a copy of
    // pending output.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If the interpreter comes back, the child leaves through _exit and so skips the test
        // framework's clean-up, which belongs to the parent.
        k->interp.tic_dec(uAt);
        _exit(3);
    }
    int status = 0;
    pid_t done = 0;
    // Polls for up to 20 * 10 ms. With WNOHANG waitpid returns 0 while the child still runs, so a
    // passing test uses the full 200 ms and leaves done at 0.
    for (int i = 0; i < 20 && done == 0; ++i) {
        usleep(10000);
        done = waitpid(pid, &status, WNOHANG);
    }
    EXPECT_EQ(done, 0) << "the self jump ended";
    // The child would otherwise loop on after the test. The second waitpid collects its status, so
    // no zombie process stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// ---- invalid instructions

TEST_F(Interp, InvalidOpcodeHaltsThePrograms) {
    start("invalid.img");
    k->vSetAna(2, 1);
    // What stands before the invalid opcode takes effect once, leaving analog 1 at 1. The two
    // further cycles must neither raise it nor queue the error again, since halted programs are
    // not run.
    k->evo_cycle();
    EXPECT_EQ(k->lAna(1), 1);
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_INSTRUCTION, 245}}));
    EXPECT_EQ(k->SYST->uRunMode, RUN_HALTED);
    k->evo_cycle();
    k->evo_cycle();
    EXPECT_EQ(k->lAna(1), 1);
    EXPECT_TRUE(xTakeErrors().empty());
}

TEST_F(Interp, EveryInvalidOpcodeTakesTheErrorExit) {
    start("op_ADDI.img");
    // The listed numbers include 0, the word values beyond one byte and the gaps inside the opcode
    // range. An opcode that is put to use later has to be taken out of this list.
    std::vector<uint16_t> ops = {0, 49, 155, 158, 160, 165, 186, 198, 199, 206, 245, 255, 256, 0xFFFF};
    for (uint16_t op = 201; op <= 204; ++op) ops.push_back(op);
    for (uint16_t op = 215; op <= 220; ++op) ops.push_back(op);
    for (uint16_t op = 225; op <= 231; ++op) ops.push_back(op);
    for (uint16_t op = 235; op <= 239; ++op) ops.push_back(op);
    for (uint16_t op : ops) {
        // The previous opcode halted the programs, so the mode is set back; otherwise the check
        // for RUN_HALTED would pass without this opcode doing anything.
        k->SYST->uRunMode = RUN_CYCLING;
        EXPECT_EQ(k->interp.tic_dec(kernelCode({op, 68})), 0);
        EXPECT_EQ(xTakeErrors(), (Errors{{KER_INSTRUCTION, op}})) << op;
        EXPECT_EQ(k->SYST->uRunMode, RUN_HALTED) << op;
    }
}

TEST_F(Interp, CodeRunningOffItsEndTakesTheErrorExit) {
    start("op_ADDI.img");
    uint32_t uEnd = uint32_t(k->memory.xSpace().size());
    // An ADDI whose operands lie past the end of the space.
    EXPECT_EQ(k->interp.tic_dec(kernelCode({8, 1}, uEnd - 4)), 0);
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_INSTRUCTION, 8}}));
    // A jump far past the end.
    k->SYST->uRunMode = RUN_CYCLING;
    // The distance 0x7000 is 28672 bytes. The error is raised at the target, where no opcode can
    // be read, so its argument is 0 and not the 67 of the jump.
    EXPECT_EQ(k->interp.tic_dec(kernelCode({67, 0x7000})), 0);
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_INSTRUCTION, 0}}));
    EXPECT_EQ(k->SYST->uRunMode, RUN_HALTED);
}

TEST_F(Interp, KernelSpaceCodeRunsOnTheVariables) {
    start("op_ADDI.img");
    k->vSetAna(2, 20);
    k->vSetAna(3, 22);
    // The words hold an addition and then a condition. The run returns 1 because 20 < 42, which
    // also shows that the condition sees the sum just stored.
    uint32_t uAt = kernelCode({8, 1, 2, 3, 78, 0, 2, 1});  // a1 := a2 + a3; a2 < a1
    EXPECT_EQ(k->interp.tic_dec(uAt), 1);
    EXPECT_EQ(k->lAna(1), 42);
}

// ---- conversions

struct CnvCase {
    // s is the source kind and e the destination kind: 1 boolean, 2 integer, 3 real, 4 timer, 5
    // message. d is the destination's number. A message result is compared through sOut, the other
    // kinds through uOut.
    uint8_t s, e;
    uint32_t uIn;  // the source's bits (booleans, analogs, timers)
    const char* sIn;
    uint16_t d;
    uint32_t uOut;  // the destination's bits
    const char* sOut;
    Errors errors;
};

void PrintTo(const CnvCase& c, std::ostream* os) {
    *os << "kind" << int(c.s) << "->" << int(c.e) << "(" << c.uIn << ")";
}

class Conversions : public Interp, public ::testing::WithParamInterface<CnvCase> {};

TEST_P(Conversions, ConvertSourceTwoIntoTheDestination) {
    const CnvCase& c = GetParam();
    // The image only supplies the variables here; the conversion is called directly and no program
    // is run.
    start("op_ADDI.img");
    switch (c.s) {
    case 1: k->vSetBoo(2, uint8_t(c.uIn)); break;
    case 2:
    case 3: k->vSetAna(2, c.uIn); break;
    case 4: k->timers.tmr_write(2, c.uIn); break;
    case 5: setM(2, c.sIn); break;
    }
    // Marks the destination, so that an untouched one still reads 0xDEAD or x. This comes after
    // the source is set and does not disturb it, since the source is number 2 and the cases write
    // to number 1 or 4.
    setM(c.d, "x");
    k->vSetAna(c.d, 0xDEAD);
    k->interp.tic_cnv(2, c.d, c.e, c.s);
    // A destination kind outside 1 to 5 matches no case, so for those the error list is the only
    // check and uOut is not looked at.
    switch (c.e) {
    case 1: EXPECT_EQ(k->uBoo(c.d), c.uOut); break;
    case 2:
    case 3: EXPECT_EQ(uint32_t(k->lAna(c.d)), c.uOut) << std::hex << k->lAna(c.d); break;
    case 4: EXPECT_EQ(k->timers.tmr_read(c.d), c.uOut); break;
    case 5: EXPECT_EQ(m(c.d), c.sOut); break;
    }
    EXPECT_EQ(xTakeErrors(), c.errors);
}

// Message 4 holds three characters, so TRUE is cut to TRU there.
INSTANTIATE_TEST_SUITE_P(
    FromBoolean, Conversions,
    ::testing::Values(CnvCase{1, 1, 1, "", 1, 1, "", {}}, CnvCase{1, 2, 1, "", 1, 1, "", {}},
                      CnvCase{1, 3, 1, "", 1, F(1.0f), "", {}}, CnvCase{1, 3, 0, "", 1, F(0.0f), "", {}},
                      CnvCase{1, 4, 1, "", 1, 1, "", {}}, CnvCase{1, 5, 1, "", 1, 0, "TRUE", {}},
                      CnvCase{1, 5, 0, "", 1, 0, "FALSE", {}}, CnvCase{1, 5, 1, "", 4, 0, "TRU", {}}));
// 16777217 is 2^24 + 1 and has no exact float, so it becomes 16777216. 90000000 ms is more than a
// day and is reduced by 86400000 to 3600000.
INSTANTIATE_TEST_SUITE_P(
    FromInt, Conversions,
    ::testing::Values(CnvCase{2, 1, I(5), "", 1, 1, "", {}}, CnvCase{2, 1, 0, "", 1, 0, "", {}},
                      CnvCase{2, 2, I(-9), "", 1, I(-9), "", {}},
                      CnvCase{2, 3, I(16777217), "", 1, F(16777216.0f), "", {}},
                      CnvCase{2, 4, I(90000000), "", 1, 3600000, "", {}},
                      CnvCase{2, 5, I(-123), "", 1, 0, "-123", {}}));
// A real is true when it is not zero, so 0.5 gives 1 although its integer part is 0. Conversion to
// an integer drops the fraction toward zero, stops at the 32-bit limits (3e9 gives INT32_MAX) and
// turns a NaN into 0. A message gets the integer part only, so -2.7 becomes -2.
INSTANTIATE_TEST_SUITE_P(
    FromReal, Conversions,
    ::testing::Values(CnvCase{3, 1, F(0.5f), "", 1, 1, "", {}}, CnvCase{3, 1, F(-0.0f), "", 1, 0, "", {}},
                      CnvCase{3, 2, F(-2.7f), "", 1, I(-2), "", {}}, CnvCase{3, 2, F(2.7f), "", 1, I(2), "", {}},
                      CnvCase{3, 2, F(3e9f), "", 1, I(INT32_MAX), "", {}},
                      CnvCase{3, 2, F(-3e9f), "", 1, I(INT32_MIN), "", {}},
                      CnvCase{3, 2, F(NaN), "", 1, 0, "", {}}, CnvCase{3, 3, F(-2.7f), "", 1, F(-2.7f), "", {}},
                      CnvCase{3, 4, F(1500.9f), "", 1, 1500, "", {}},
                      CnvCase{3, 5, F(-2.7f), "", 1, 0, "-2", {}}));
// 65010 ms is 65 seconds and 10 milliseconds, written 65s10. A timer counts as true when its value
// is not 0.
INSTANTIATE_TEST_SUITE_P(
    FromTimer, Conversions,
    ::testing::Values(CnvCase{4, 1, 0, "", 1, 0, "", {}}, CnvCase{4, 1, 5, "", 1, 1, "", {}},
                      CnvCase{4, 2, 65010, "", 1, 65010, "", {}}, CnvCase{4, 3, 65010, "", 1, F(65010.0f), "", {}},
                      CnvCase{4, 4, 65010, "", 1, 65010, "", {}}, CnvCase{4, 5, 65010, "", 1, 0, "65s10", {}}));
// Leading blanks are skipped and reading a number stops at the first character that is no digit,
// so 42x gives 42. A minus sign is no digit either, so -5 gives 0. The word TRUE counts in
// capitals only. A message to a real stores 0.0 and queues an error whose argument names the
// source message.
INSTANTIATE_TEST_SUITE_P(
    FromMessage, Conversions,
    ::testing::Values(CnvCase{5, 1, 0, " 1", 1, 1, "", {}}, CnvCase{5, 1, 0, "true", 1, 0, "", {}},
                      CnvCase{5, 1, 0, "TRUE", 1, 1, "", {}}, CnvCase{5, 2, 0, "  42x", 1, 42, "", {}},
                      CnvCase{5, 2, 0, "-5", 1, 0, "", {}},
                      CnvCase{5, 3, 0, "1.5", 1, F(0.0f), "", {{KER_MSG_TO_REAL, KER_ARG_MSG | 2}}},
                      CnvCase{5, 4, 0, "1500", 1, 1500, "", {}}, CnvCase{5, 5, 0, "copy", 1, 0, "copy", {}}));
// The source kind is checked first: with both kinds bad the argument is still 6, as for a bad
// source alone, and the destination keeps its 0xDEAD. With a good source and a bad destination the
// argument is the source's kind, 2 or 4.
INSTANTIATE_TEST_SUITE_P(
    BadKinds, Conversions,
    ::testing::Values(CnvCase{0, 2, 0, "", 1, 0xDEAD, "", {{KER_CONVERSION, 6}}},
                      CnvCase{6, 2, 0, "", 1, 0xDEAD, "", {{KER_CONVERSION, 6}}},
                      CnvCase{2, 0, I(5), "", 1, 0, "", {{KER_CONVERSION, 2}}},
                      CnvCase{4, 6, 5, "", 1, 0, "", {{KER_CONVERSION, 4}}},
                      CnvCase{0, 9, 0, "", 1, 0, "", {{KER_CONVERSION, 6}}}));

TEST_F(Interp, ConversionInstructionsTakeTheirSourceFromTheParameters) {
    start("params.img");
    k->vSetAna(2, F(-2.7f));
    run(9);  // 205: a1 := int of real a2
    EXPECT_EQ(k->lAna(1), -2);
    // The output lists are not emptied between the runs of this test, so each check of refs() also
    // covers the runs before it. They stay empty until the forms that enter their destination have
    // run.
    EXPECT_TRUE(refs(KIND_ANA).empty());

    k->vSetAna(2, 7);
    run(10);  // 207 with kind 3: converts, error 14 with 7, nothing entered
    EXPECT_EQ(r(1), 7.0f);
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_CONVERSION, 7}}));
    EXPECT_TRUE(refs(KIND_ANA).empty());

    k->vSetBoo(2, 1);
    run(11);  // 207 with kind 2: a1 := int of b2, a1 entered
    EXPECT_EQ(k->lAna(1), 1);
    EXPECT_EQ(refs(KIND_ANA), (std::vector<uint16_t>{1}));

    k->timers.tmr_write(2, 65010);
    run(12);  // 207 with kind 5: m1 := text of t2, m1 entered
    EXPECT_EQ(m(1), "65s10");
    EXPECT_EQ(refs(KIND_MSG), (std::vector<uint16_t>{1}));

    // Neither of the two bad conversions may write analog 1. The errors follow the order in the
    // program: the bad destination reports the source kind 2, the bad source reports 6. The
    // programs are not halted.
    k->vSetAna(1, 99);
    run(13);  // 205 with destination kind 9, then source kind 6
    EXPECT_EQ(k->lAna(1), 99);
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_CONVERSION, 2}, {KER_CONVERSION, 6}}));
    EXPECT_EQ(k->SYST->uRunMode, 0);
}

// ---- the destination-marking forms

struct MarkCase {
    const char* op;
    uint8_t kind;
    int32_t index;  // a2, the index of the indexed stores
    std::vector<uint16_t> entered;
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.op << "[" << c.index << "]"; }

class Marking : public Interp, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(Marking, EnterTheDestinationInItsOutputList) {
    const MarkCase& c = GetParam();
    start(std::string("op_") + c.op + ".img");
    // Analog 2 is the index for the stores and analog 3 the one for the loads, which then read
    // number 2 + 1 = 3.
    k->vSetAna(2, uint32_t(c.index));
    k->vSetAna(3, 1);
    run();
    run();  // a second write leaves one entry
    EXPECT_EQ(refs(c.kind), c.entered) << c.op;
    // Entering the number in the list of another kind would be just as wrong as leaving it out, so
    // the other two must be empty.
    for (uint8_t uOther : {KIND_BOO, KIND_ANA, KIND_MSG}) {
        if (uOther != c.kind) {
            EXPECT_TRUE(refs(uOther).empty()) << c.op << " kind " << int(uOther);
        }
    }
}

// The indexed stores add their index to 1, so index 1 enters number 2 and index 0 number 1. With
// index 2 the store reaches analog 3, which is no output and is therefore not entered. ADDI
// without the marking suffix is there as the counter-example.
INSTANTIATE_TEST_SUITE_P(
    Forms, Marking,
    ::testing::Values(MarkCase{"ADDI", KIND_ANA, 0, {}}, MarkCase{"ADDI_O", KIND_ANA, 0, {1}},
                      MarkCase{"NEGI_O", KIND_ANA, 0, {1}}, MarkCase{"DIVR_O", KIND_ANA, 0, {1}},
                      MarkCase{"CATM_O", KIND_MSG, 0, {1}}, MarkCase{"LTI_O", KIND_BOO, 0, {1}},
                      MarkCase{"LTM_O", KIND_BOO, 0, {1}}, MarkCase{"EQB_O", KIND_BOO, 0, {1}},
                      MarkCase{"NEM_O", KIND_BOO, 0, {1}}, MarkCase{"OR_O", KIND_BOO, 0, {1}},
                      MarkCase{"MOVB_O", KIND_BOO, 0, {1}}, MarkCase{"MOVI_O", KIND_ANA, 0, {1}},
                      MarkCase{"MOVM_O", KIND_MSG, 0, {1}}, MarkCase{"LDXI_O", KIND_ANA, 0, {1}},
                      MarkCase{"LDXM_O", KIND_MSG, 0, {1}}, MarkCase{"PSTAT_O", KIND_ANA, 0, {1}},
                      // the indexed stores enter the indexed variable
                      MarkCase{"STXI_O", KIND_ANA, 1, {2}}, MarkCase{"STXB_O", KIND_BOO, 1, {2}},
                      MarkCase{"STXM_O", KIND_MSG, 0, {1}},
                      // an internal variable is in no list
                      MarkCase{"STXI_O", KIND_ANA, 2, {}}));

TEST_F(Interp, MarkingFormComputesAsItsBase) {
    start("op_ADDI_O.img");
    k->vSetAna(2, 40);
    k->vSetAna(3, 2);
    run();
    EXPECT_EQ(k->lAna(1), 42);
}

// ---- calls through the parameter list

TEST_F(Interp, CallClosesTheParameterList) {
    start("params.img");
    // The old text shows that the destination of an unknown function is emptied and not left as it
    // was.
    setM(1, "abc");
    run(1);  // unknown standard function 99 into m1
    EXPECT_EQ(m(1), "");
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_STD_FUNCTION, 99}}));
    // The call leaves the two parameters readable and puts type 0 behind the last one. That end
    // mark hides entries of an earlier, longer list.
    EXPECT_EQ(k->interp.P_NUM[0], 2);
    EXPECT_EQ(k->interp.P_NUM[1], 3);
    EXPECT_EQ(k->interp.P_TYP[0], PT_DINT);
    EXPECT_EQ(k->interp.P_TYP[1], PT_STRING);
    EXPECT_EQ(k->interp.P_TYP[2], 0);

    // Index 30 is the last parameter kept and 31 holds the end mark; the pushes after that are
    // dropped without halting the programs.
    run(16);  // 40 pushes: the list keeps 31 and its end mark
    EXPECT_EQ(k->interp.P_TYP[30], PT_DINT);
    EXPECT_EQ(k->interp.P_TYP[31], 0);
    EXPECT_EQ(k->SYST->uRunMode, 0);
}

TEST_F(Interp, SystemCallTakesTheParametersValues) {
    start("params.img");
    // Analog 2 supplies the function number and analog 3 its argument. Function 5 answers with the
    // target asked for, 250; function 8 does not exist and answers 0 with an error.
    k->vSetAna(2, 5);
    k->vSetAna(3, 250);
    run(2);
    EXPECT_EQ(k->lAna(1), 250);
    EXPECT_TRUE(k->SYST->xCycle.bTargetAsked);
    k->vSetAna(2, 8);
    run(2);
    EXPECT_EQ(k->lAna(1), 0);
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_SYSTEM_FUNCTION, 8}}));
}

TEST_F(Interp, IoOperateByTheFirstParametersType) {
    start("params.img");
    struct Call {
        uint8_t kind;
        uint16_t var;
        int32_t a, b;
    };
    std::vector<Call> calls;
    // Records the calls in place of an I/O driver. The answer 77 must come back in analog 1.
    k->parts.iosOperate = [&](uint8_t uKind, uint16_t uVar, int32_t a, int32_t b) {
        calls.push_back({uKind, uVar, a, b});
        return 77u;
    };
    k->vSetAna(2, 20);
    k->vSetAna(3, 30);
    run(3);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, KIND_BOO);
    EXPECT_EQ(calls[0].var, 3);
    EXPECT_EQ(calls[0].a, 30);  // the third parameter's value first
    EXPECT_EQ(calls[0].b, 20);
    EXPECT_EQ(k->lAna(1), 77);
    // Analog 1 is set to 5 so that a store by the refused call would show. The hook must not be
    // called again, so the count stays at 1.
    k->vSetAna(1, 5);
    run(4);  // first parameter untyped, after a typed call left its type behind
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(k->lAna(1), 5);
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_IO_TYPE, 1}}));
}

TEST_F(Interp, EdgesCompareWithTheirMemory) {
    start("params.img");
    // Columns are the program, the signal x, its remembered value y and the expected pulse d.
    // Program 5 reports a fall (0 after 1) and program 6 a rise (1 after 0). Both go through the
    // four combinations, and the memory must hold x afterwards, or the same edge would be reported
    // again in the next cycle.
    struct {
        uint16_t program;
        uint8_t x, y, d;
    } cases[] = {{5, 0, 1, 1}, {5, 1, 0, 0}, {5, 0, 0, 0}, {5, 1, 1, 0},
                 {6, 1, 0, 1}, {6, 0, 1, 0}, {6, 1, 1, 0}, {6, 0, 0, 0}};
    for (const auto& c : cases) {
        k->vSetBoo(2, c.x);
        k->vSetBoo(3, c.y);
        run(c.program);
        EXPECT_EQ(k->uBoo(1), c.d) << c.program << " x " << int(c.x) << " y " << int(c.y);
        EXPECT_EQ(k->uBoo(3), c.x);
    }
}

TEST_F(Interp, TimerStartAndStopThroughTheParameters) {
    start("params.img");
    k->timers.tmr_write(2, 500);
    run(7);
    EXPECT_TRUE(k->timers.bRunning(2));
    run(7);  // refused, ignored
    run(8);
    EXPECT_FALSE(k->timers.bRunning(2));
    // Stopping keeps the elapsed value; it does not reset the timer to 0.
    EXPECT_EQ(k->timers.tmr_read(2), 500u);
    EXPECT_TRUE(xTakeErrors().empty());
}

TEST_F(Interp, ChartHooksGetTheParameters) {
    start("params.img");
    // The 5 shows that the status is written even without a chart engine.
    k->vSetAna(1, 5);
    run(15);  // no chart engine: nothing happens, the status reads 0
    EXPECT_EQ(k->lAna(1), 0);
    std::vector<std::pair<uint8_t, uint8_t>> ops;
    k->parts.chartControl = [&](uint8_t op, uint8_t p) {
        ops.emplace_back(op, p);
        return uint8_t(0);
    };
    // Multiplying by 3 makes the answer depend on the program number: the 9 in analog 1 shows that
    // program 3 was asked.
    k->parts.programStatus = [](uint8_t p) { return uint8_t(p * 3); };
    run(15);
    EXPECT_EQ(ops, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 3}}));
    EXPECT_EQ(k->lAna(1), 9);

    start("op_STEPX.img");
    // The images name step 7. Both hooks derive their answer from the number, so a wrong step
    // would give false here and a time other than 7000 below.
    k->parts.stepActive = [](uint16_t s) { return uint8_t(s == 7); };
    run();
    EXPECT_EQ(k->uBoo(1), 1);
    start("op_STEPT.img");
    k->parts.stepTime = [](uint16_t s) { return uint32_t(s) * 1000u; };
    run();
    EXPECT_EQ(k->timers.tmr_read(1), 7000u);
}

TEST_F(Interp, BreakpointHandsItsAddressOverAndEnds) {
    start("params.img");
    std::vector<uint32_t> at;
    k->parts.breakpoint = [&](uint32_t a) { at.push_back(a); };
    k->vSetAna(2, 1);
    EXPECT_EQ(run(14), 0);
    // The program would go on to change analog 1, so the 0 shows that nothing after the breakpoint
    // was run.
    EXPECT_EQ(k->lAna(1), 0);
    // Opcode 241 is followed by an addition that would make analog 1 equal to 1. For kernel code
    // the hook gets the address with its space flag, exactly as it was passed to tic_dec.
    uint32_t uKernel = kernelCode({241, 8, 1, 1, 2, 68});
    EXPECT_EQ(k->interp.tic_dec(uKernel), 0);
    EXPECT_EQ(at, (std::vector<uint32_t>{k->blocks.blk_seq(14) + 4, uKernel}));
    EXPECT_EQ(k->lAna(1), 0);
    EXPECT_EQ(k->SYST->uRunMode, 0);
}

TEST_F(Interp, BlockOutputWithoutProviderReadsZero) {
    start("op_FBOI.img");
    // The 5 must be overwritten: an output that nobody supplies reads as 0 and does not leave the
    // old value standing.
    k->vSetAna(1, 5);
    run();
    EXPECT_EQ(k->lAna(1), 0);
    EXPECT_EQ(k->SYST->uRunMode, 0);
}

TEST_F(Interp, CountsTheInstructionsRun) {
    start("calls.img");
    // The counter runs on over calls, so the test takes the difference. Instructions of called
    // programs count as well: 7 + 5 + 2 + 2 = 16.
    uint64_t u0 = k->interp.uExecuted;
    run();
    // MAIN 7, ADD2 5, BOOL 2, TEXT 2
    EXPECT_EQ(k->interp.uExecuted - u0, 16u);
}

}  // namespace

namespace {

// A bounded run (the fuzz target's) ends a loop and a call tree that would
// not end by themselves.
TEST_F(Interp, BudgetEndsLoopsAndCallTrees) {
    start("jumps.img");
    // With a budget the self jump ends in-process, where the unbounded test needs a child. The
    // error's argument is 67, the jump that was no longer run, and the programs are halted as
    // after an invalid instruction.
    k->interp.vSetBudget(100);
    EXPECT_EQ(run(2), 0);  // the jump to itself
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_INSTRUCTION, 67}}));
    EXPECT_EQ(k->SYST->uRunMode, RUN_HALTED);
    EXPECT_LE(k->interp.uExecuted, 100u);

    start("recursion.img");
    // The budget is shared by all call levels. It runs out when analog 1 has reached 9, and the
    // error names the call, opcode 51.
    k->interp.vSetBudget(10);
    k->vSetAna(2, 1);
    k->evo_cycle();
    EXPECT_EQ(k->lAna(1), 9);
    EXPECT_EQ(xTakeErrors(), (Errors{{KER_INSTRUCTION, 51}}));
}

}  // namespace

// ---- calls through the binding ----

namespace {

// f[0] holds the address of the source text and f[1] that of the result, which must have room for
// the text and its NUL. The cast to unsigned char is needed because toupper is undefined for
// negative values.
void USP_upper(ArgWord* f) {
    const char* s = reinterpret_cast<const char*>(f[0]);
    char* out = reinterpret_cast<char*>(f[1]);
    size_t i = 0;
    for (; s[i] != 0; ++i) out[i] = char(std::toupper(static_cast<unsigned char>(s[i])));
    out[i] = 0;
}
// A registrar writes the name under which the image asks for the routine and returns the routine
// itself.
UspRoutine uspdef_upper(char* p) {
    std::strcpy(p, "UPPER");
    return USP_upper;
}
// The argument is taken from the low 32 bits of the word as a signed number and the result goes
// into the word after it, as a 32-bit pattern without sign extension: 21 in f[0] gives 42 in f[1].
void USP_twice(ArgWord* f) { f[1] = ArgWord(uint32_t(int32_t(uint32_t(f[0])) * 2)); }
UspRoutine uspdef_twice(char* p) {
    std::strcpy(p, "TWICE");
    return USP_twice;
}
uint32_t FBINIT_counter(uint16_t) { return 3; }
// Adds its first argument to the count kept in the instance's first two bytes. memcpy copes with
// data at an odd address. Copying two bytes of a 32-bit integer takes its low half, which relies
// on a little-endian host, and the count wraps at 16 bits.
void FBACT_counter(uint16_t, uint8_t* pData, const void* pArgs) {
    int32_t lBy = int32_t(uint32_t(static_cast<const ArgWord*>(pArgs)[0]));
    int32_t lNow = 0;
    std::memcpy(&lNow, pData, 2);
    lNow += lBy;
    std::memcpy(pData, &lNow, 2);
}
const char COUNTER_TEXT[] = "\0\0\0n";  // three bytes before the text: NUL-terminated
// Output 0 is the count, read as a signed 16-bit number; other outputs return the address of a
// text. The text is static, so the address stays valid after the call.
void FBREAD_counter(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (uOutput == 0) {
        int16_t w = 0;
        std::memcpy(&w, pData, 2);
        *pResult = ArgWord(uint32_t(int32_t(w)));
    } else {
        *pResult = reinterpret_cast<ArgWord>(COUNTER_TEXT + 3);
    }
}
// Besides the name, a block hands back its init and read routines through the two pointers and
// returns its action.
FblAction fbldef_counter(char* p, FblInit* pInit, FblRead* pRead) {
    std::strcpy(p, "COUNTER");
    *pInit = FBINIT_counter;
    *pRead = FBREAD_counter;
    return FBACT_counter;
}
// Each list ends with a null entry, so an empty list still needs one.
const UspRegistrar LIB_USPDEF[] = {uspdef_twice, uspdef_upper, nullptr};
const FblRegistrar LIB_FBLSTD[] = {nullptr};
const FblRegistrar LIB_FBLDEF[] = {fbldef_counter, nullptr};

TEST_F(Interp, UserFunctionsAndBlocksRunThroughTheBinding) {
    // The registrars have to be known before start(), because the names in the image are bound to
    // routines during the start.
    k->binding.vSetRegistrars(LIB_USPDEF, LIB_FBLSTD, LIB_FBLDEF);
    start("library.img");
    setM(2, "pump");
    k->vSetAna(2, 21);
    // One run calls both functions and the block: pump becomes PUMP, 21 is doubled to 42, and the
    // counter goes from 0 to 21 and returns its text in message 3.
    run();
    EXPECT_EQ(m(1), "PUMP");
    EXPECT_EQ(k->lAna(4), 42);
    EXPECT_EQ(k->lAna(3), 21);
    EXPECT_EQ(m(3), "n");
    run();
    EXPECT_EQ(k->lAna(3), 42);  // the instance's data kept between calls
    EXPECT_TRUE(xTakeErrors().empty());
}

}  // namespace
