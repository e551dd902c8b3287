// The maths, conversion and bit functions on a prepared stack: slot 0 and
// its type, slot 41 as the operand fetch leaves it; the result and its
// type in slot 0, and the log lines a refusal writes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "fn_maths.hpp"
#include "pod_model.hpp"
#include "stack_values.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using namespace pod_test;

namespace {

float fBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

struct Case {
    const char* name;
    uint8_t code;
    Val src;
    Operand op;
    Val want;
    const char* log = nullptr;
};

constexpr uint8_t SQRT = 13, L2R = 70, R2L = 71, I2A = 76, RAND = 81, POW = 82, LN = 83, EXP = 84, COS = 85,
                  SIN = 86, TAN = 87, ACOS = 88, ASIN = 89, ATAN = 90, ABS = 98, REV = 106, I2BCD = 131,
                  BCD2I = 132, SHIFT = 133;

class MathsFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        vAddMathsFunctions(table_);
        rtu_.lAddress = 3;
        rtu_.wCategory = 16;
    }

    std::vector<std::string> run(const Case& c) {
        uint8_t row[23] = {};
        row[4] = c.code;
        row[5] = 16;
        PodRun r;
        r.pRtu = &rtu_;
        r.row.p = row;
        r.uRow = 7;
        vLoad(c.src);
        vOperand(c.op);
        PodEnd end = PodEnd::EndRun;
        auto log = captureDiag("PODTEST", [&] { end = table_[c.code](r); });
        EXPECT_EQ(end, PodEnd::Store) << c.name;
        return log;
    }

    void vCheck(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            ASSERT_NE(table_[c.code], nullptr) << c.name;
            const auto log = run(c);
            const PodStack& s = _xStack;
            ASSERT_EQ(s.fLastType, c.want.type) << c.name;
            switch (c.want.type) {
            case PT_REAL32: EXPECT_EQ(s.afStack[0], c.want.f) << c.name; break;
            case PT_REAL64: EXPECT_EQ(s.aFStack[0], c.want.d) << c.name; break;
            case PT_LONG64: EXPECT_EQ(s.aLStack[0], c.want.l) << c.name; break;
            case PT_STRING256: EXPECT_EQ(std::string(s.aSStack[0]), c.want.s) << c.name; break;
            default: EXPECT_EQ(s.alStack[0], c.want.i) << c.name; break;
            }
            bool seen = false;
            for (const auto& l : log) seen = seen || (c.log && l.find(c.log) != std::string::npos);
            if (c.log) {
                EXPECT_TRUE(seen) << c.name << ": no line \"" << c.log << "\"";
            } else {
                EXPECT_TRUE(log.empty()) << c.name << ": " << (log.empty() ? "" : log.front());
            }
        }
    }

    PodFunction table_[256] = {};
    PodRtu rtu_;
};

TEST_F(MathsFunctions, RootsPowersAndLogarithms) {
    vCheck({
        {"sqrt SINT32 17", SQRT, I(17), O(0), I(4)},
        {"sqrt SINT32 -4", SQRT, I(-4), O(0), I(0)},
        {"sqrt REAL32 2.25", SQRT, R(2.25f), O(0), R(1.5f)},
        {"sqrt REAL64 -1", SQRT, D(-1.0), O(0), D(0.0)},
        {"sqrt LONG64 above 32 bits", SQRT, L(int64_t(1) << 40), O(0), L(int64_t(1) << 20)},
        {"sqrt LONG64 0", SQRT, L(0), O(0), L(0)},
        {"sqrt text", SQRT, S("9"), O(0), S("9"), "POD_ERR(7): SQRT Strings?"},
        {"sqrt other type", SQRT, Other(PT_BOOLEAN, 3), O(0), Other(PT_BOOLEAN, 3), "POD_ERR(7): LastType = 1? "},
        {"pow SINT32 2^10", POW, I(2), O(10), I(1024)},
        {"pow REAL32 2^0.5", POW, R(2.0f), OR_(0.5f), R(std::pow(2.0f, 0.5f))},
        {"pow LONG64 3^3", POW, L(3), OL(3), L(27)},
        {"pow REAL64 2^-1", POW, D(2.0), {0, 0, -1.0, 0}, D(0.5)},
        {"pow text unchanged", POW, S("2"), O(3), S("2")},
        {"ln SINT32 0 quiet", LN, I(0), O(0), I(0)},
        {"ln SINT32 2 truncates", LN, I(2), O(0), I(0)},
        {"ln SINT32 -5", LN, I(-5), O(0), I(0), "POD_LOG: ERROR: Operand <= 0.0 @ Row=7"},
        {"ln REAL32 -1", LN, R(-1.0f), O(0), R(0.0f), "POD_LOG: ERROR: Operand <= 0.0 @ Row=7"},
        {"ln REAL32 NaN", LN, R(std::nanf("")), O(0), R(0.0f), "POD_LOG: ERROR: Operand <= 0.0 @ Row=7"},
        {"ln REAL32 0 stays", LN, R(0.0f), O(0), R(0.0f)},
        {"ln LONG64 1 becomes REAL32", LN, L(1), O(0), R(0.0f)},
        {"ln LONG64 -3 quiet", LN, L(-3), O(0), R(0.0f)},
        {"ln REAL64 -1 quiet", LN, D(-1.0), O(0), D(0.0)},
    });
}

TEST_F(MathsFunctions, RealFunctionsInEachPrecision) {
    vCheck({
        {"cos SINT32 0 gives REAL32", COS, I(0), O(0), R(1.0f)},
        {"sin REAL32", SIN, R(0.5f), O(0), R(std::sin(0.5f))},
        {"sin REAL64", SIN, D(0.5), O(0), D(std::sin(0.5))},
        {"exp LONG64 stays LONG64", EXP, L(2), O(0), L(7)},
        {"exp SINT32 gives REAL32", EXP, I(1), O(0), R(std::exp(1.0f))},
        {"tan REAL32 half pi", TAN, R(1.5707962f), O(0), R(0.0f)},
        {"tan REAL32 reduced by its pi", TAN, R(4.0f), O(0), R(std::tan(4.0f - 3.1415925f))},
        {"tan REAL32 negative reduced", TAN, R(-4.0f), O(0), R(std::tan(-4.0f + 3.1415925f))},
        {"tan REAL64 not reduced", TAN, D(4.0), O(0), D(std::tan(4.0))},
        {"tan LONG64 of the magnitude", TAN, L(-1), O(0), R(std::tan(1.0f))},
        {"tan SINT32 not reduced", TAN, I(4), O(0), R(std::tan(4.0f))},
        {"acos LONG64 gives REAL32", ACOS, L(1), O(0), R(0.0f)},
        {"asin REAL64 in single precision", ASIN, D(0.3), O(0), D(double(std::asin(0.3f)))},
        {"atan REAL64", ATAN, D(1.0), O(0), D(std::atan(1.0))},
        {"cos text unchanged", COS, S("1"), O(0), S("1")},
    });
}

TEST_F(MathsFunctions, AbsoluteAndBitPatterns) {
    vCheck({
        {"abs SINT32", ABS, I(-5), O(0), I(5)},
        {"abs SINT32 most negative", ABS, I(INT_MIN), O(0), I(INT_MIN)},
        {"abs REAL32 -0.0", ABS, R(-0.0f), O(0), R(0.0f)},
        {"abs LONG64", ABS, L(-(int64_t(1) << 40)), O(0), L(int64_t(1) << 40)},
        {"abs text real", ABS, S("-12.5"), O(0), R(12.5f)},
        {"abs text integer", ABS, S("-12"), O(0), I(12)},
        {"abs text no number", ABS, S("abc"), O(0), I(0)},
        {"long2real SINT32", L2R, I(1065353216), O(0), R(1.0f)},
        {"long2real LONG64", L2R, L(0x3FF0000000000000), O(0), D(1.0)},
        {"long2real REAL32 unchanged", L2R, R(2.0f), O(0), R(2.0f)},
        {"real2long REAL32", R2L, R(1.0f), O(0), I(1065353216)},
        {"real2long REAL64", R2L, D(1.0), O(0), L(0x3FF0000000000000)},
        {"real2long SINT32 unchanged", R2L, I(5), O(0), I(5)},
        {"char of 65", I2A, I(0), O(65), S("A")},
        {"char of 0 empty", I2A, I(0), O(0), S("")},
        {"char low byte", I2A, I(0), O(0x142), S("B")},
        {"char REAL32 operand", I2A, R(0.0f), OR_(66.7f), S("B")},
    });
}

TEST_F(MathsFunctions, ReversalBcdAndShifts) {
    vCheck({
        {"reverse 1 width 1", REV, I(1), O(1), I(128)},
        {"reverse 1 width 4", REV, I(1), O(4), I(INT_MIN)},
        {"reverse 1 width 2", REV, I(1), O(2), I(32768)},
        {"reverse SINT32 width 8 means 2", REV, I(1), O(8), I(32768)},
        {"reverse drops high bits", REV, I(0x100), O(1), I(0)},
        {"reverse REAL32 bits", REV, R(fBits(1)), O(0), I(INT_MIN)},
        {"reverse LONG64 width 8", REV, L(1), OL(8), L(INT64_MIN)},
        {"reverse LONG64 width 4", REV, L(1), OL(4), L(int64_t(1) << 31)},
        {"bcd of -1234", I2BCD, I(0), O(-1234), I(0x1234)},
        {"bcd of 0", I2BCD, I(0), O(0), I(0)},
        {"bcd drops past 8 digits", I2BCD, I(0), O(1234567890), I(0x34567890)},
        {"bcd of most negative", I2BCD, I(0), O(INT_MIN), I(0x47483648)},
        {"bcd REAL32 unchanged", I2BCD, R(1.0f), O(12), R(1.0f)},
        {"bcd to int", BCD2I, I(0), O(0x1234), I(1234)},
        {"bcd to int face value", BCD2I, I(0), O(0x1A), I(20)},
        {"bcd to int all F", BCD2I, I(0), O(-1), I(166666665)},
        {"shift -8 by 1", SHIFT, I(-8), O(1), I(-4)},
        {"shift -8 by -1", SHIFT, I(-8), O(-1), I(-16)},
        {"shift -8 by 40 limited", SHIFT, I(-8), O(40), I(-1)},
        {"shift 1 by -40 limited", SHIFT, I(1), O(-40), I(INT_MIN)},
        {"shift by 0", SHIFT, I(5), O(0), I(5)},
        {"shift LONG64 by -63", SHIFT, L(1), OL(-63), L(INT64_MIN)},
        {"shift LONG64 by 100", SHIFT, L(-2), OL(100), L(-1)},
        {"shift text unchanged", SHIFT, S("8"), O(1), S("8")},
    });
}

// The generator is seeded once: later seeds are ignored.
TEST_F(MathsFunctions, RandomSeedsOnce) {
    lRandSeed = 0;
    std::srand(7);
    const int a = std::rand(), b = std::rand(), c = std::rand();
    vCheck({
        {"seed 7", RAND, I(0), O(7), I(a)},
        {"seed 9 ignored", RAND, I(0), O(9), I(b)},
        {"REAL32 becomes SINT32", RAND, R(3.5f), OR_(9.5f), I(c)},
        {"text unchanged", RAND, S("x"), O(9), S("x")},
    });
    EXPECT_EQ(lRandSeed, 7);
}

}  // namespace
