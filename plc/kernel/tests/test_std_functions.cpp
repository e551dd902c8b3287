// The standard functions: through assembled programs (stdfn_images.py:
// program n calls function n on a2.., b2.., m2.. into a1, b1 or m1), with
// the results read back by the debugger's object read; edge cases by
// direct calls.
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kernel_fixture.hpp"
#include "arrays.hpp"
#include "interpreter.hpp"
#include "services.hpp"
#include "std_functions.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::xTakeErrors;

namespace {

using Errors = std::vector<std::pair<uint16_t, uint16_t>>;
using namespace std::string_literals;

uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }

// One parameter or result: kind B, I, R or M and its value.
struct Val {
    char kind;
    int32_t i = 0;
    float f = 0;
    std::string s;
};
Val B(bool v) { return {'B', v ? 1 : 0, 0, {}}; }
Val I(int32_t v) { return {'I', v, 0, {}}; }
Val R(float v) { return {'R', 0, v, {}}; }
Val M(std::string v) { return {'M', 0, 0, std::move(v)}; }

// The text of a message result by the kernel's text-result rule.
std::string sRet(ArgWord w) {
    const auto* p = reinterpret_cast<const uint8_t*>(w);
    size_t n = p[-3] == 0 ? strnlen(reinterpret_cast<const char*>(p), 255) : p[-1];
    return std::string(reinterpret_cast<const char*>(p), n);
}

class StdFn : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("stdfn.img"), 0);
        xTakeErrors();
    }
    int32_t run(uint16_t uProgram) { return k->interp.tic_dec(k->blocks.blk_seq(uProgram)); }

    // Parameters into a2.., b2.., m2.. in the image's order.
    void setArgs(const std::vector<Val>& args) {
        uint16_t a = 2, b = 2, m = 2;
        for (const Val& v : args) {
            if (v.kind == 'B') k->vSetBoo(b++, uint8_t(v.i));
            if (v.kind == 'I') k->vSetAna(a++, uint32_t(v.i));
            if (v.kind == 'R') k->vSetAna(a++, F(v.f));
            if (v.kind == 'M') k->messages.msg_write(m++, v.s.size(), v.s.data());
        }
    }

    // Variable n of a kind as the workbench reads it (service 85).
    std::vector<uint8_t> read85(uint8_t uKind, uint16_t n) {
        std::vector<uint8_t> req = {0x55, 1, uint8_t(n >> 8), uint8_t(n), 0, uKind};
        std::array<uint8_t, LINK_BUFFER> a{};
        size_t uLen = srv_dsp(*k, req, a);
        std::vector<uint8_t> head = {0x55, 0, 0, 0xAB, 0xCD, 1, uKind};
        EXPECT_GE(uLen, head.size());
        if (uLen < head.size()) return {};
        EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + head.size()), head);
        return {a.begin() + head.size(), a.begin() + uLen};
    }
    // The result variable of a kind, read from outside.
    Val result(char kind) {
        if (kind == 'B') {
            auto v = read85(OBJ_BOO, 1);
            return B(!v.empty() && v[0]);
        }
        if (kind == 'M') {
            auto v = read85(OBJ_MSG, 1);
            if (v.empty() || v.size() < size_t(v[0]) + 2u) return M("<bad answer>");
            return M(std::string(v.begin() + 1, v.begin() + 1 + v[0]));
        }
        auto v = read85(OBJ_ANA, 1);
        if (v.size() != 4) return I(INT32_MIN);
        uint32_t u = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
        return kind == 'R' ? R(std::bit_cast<float>(u)) : I(int32_t(u));
    }
};

// ---- through the programs

struct ProgCase {
    const char* what;
    uint16_t fn;
    std::vector<Val> args;
    Val want;
};
void PrintTo(const ProgCase& c, std::ostream* os) { *os << c.what; }

class StdFnPrograms : public StdFn, public ::testing::WithParamInterface<ProgCase> {};

TEST_P(StdFnPrograms, ResultReachesTheDestination) {
    const ProgCase& c = GetParam();
    setArgs(c.args);
    k->messages.msg_write(1, "old");
    k->vSetAna(1, 0x5A5A5A5A);
    run(c.fn);
    Val got = result(c.want.kind);
    if (c.want.kind == 'R')
        EXPECT_FLOAT_EQ(got.f, c.want.f);
    else if (c.want.kind == 'M')
        EXPECT_EQ(got.s, c.want.s);
    else
        EXPECT_EQ(got.i, c.want.i);
    EXPECT_EQ(xTakeErrors(), Errors{});
}

INSTANTIATE_TEST_SUITE_P(
    Numeric, StdFnPrograms,
    ::testing::Values(
        ProgCase{"rol by 1", 30, {I(int32_t(0x80000001u)), I(1)}, I(3)},
        ProgCase{"rol by 33 as by 1", 30, {I(int32_t(0x80000001u)), I(33)}, I(3)},
        ProgCase{"rol by -1 unchanged", 30, {I(int32_t(0x80000001u)), I(-1)}, I(int32_t(0x80000001u))},
        ProgCase{"ror by 1", 31, {I(3), I(1)}, I(int32_t(0x80000001u))},
        ProgCase{"shr keeps the sign", 34, {I(-8), I(2)}, I(-2)},
        ProgCase{"shl by 32", 33, {I(1), I(32)}, I(0)},
        ProgCase{"and", 20, {I(0x0F0F), I(0x00FF)}, I(0x000F)},
        ProgCase{"or", 28, {I(0x0F00), I(0x00F0)}, I(0x0FF0)},
        ProgCase{"xor", 35, {I(0x0FF0), I(0x00FF)}, I(0x0F0F)},
        ProgCase{"not", 27, {I(0)}, I(-1)},
        ProgCase{"odd", 36, {I(-3)}, I(1)},
        ProgCase{"limit above the maximum", 21, {I(10), I(15), I(5)}, I(5)},
        ProgCase{"limit below the minimum", 21, {I(10), I(7), I(5)}, I(10)},
        ProgCase{"max signed", 22, {I(-5), I(3)}, I(3)},
        ProgCase{"min signed", 23, {I(-5), I(3)}, I(-5)},
        ProgCase{"mod of a negative", 24, {I(-7), I(3)}, I(-1)},
        ProgCase{"mod by 0", 24, {I(7), I(0)}, I(-1)},
        ProgCase{"mux4 selector 2", 25, {I(2), I(10), I(20), I(30), I(40)}, I(30)},
        ProgCase{"mux8 selector 7", 26, {I(7), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8)}, I(8)},
        ProgCase{"mux8 selector 8", 26, {I(8), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8)}, I(0)},
        ProgCase{"sel TRUE takes the third", 32, {B(true), I(1), I(2)}, I(2)},
        ProgCase{"sel FALSE takes the second", 32, {B(false), I(1), I(2)}, I(1)},
        ProgCase{"rand 1", 29, {I(1)}, I(0)},
        ProgCase{"expt 2^10", 6, {R(2.0f), I(10)}, R(1024.0f)},
        ProgCase{"expt 0^-1", 6, {R(0.0f), I(-1)}, R(1.0E35f)},
        ProgCase{"expt 10^40", 6, {R(10.0f), I(40)}, R(1.0E35f)},
        ProgCase{"pow", 12, {R(4.0f), R(0.5f)}, R(2.0f)},
        ProgCase{"log 100", 7, {R(100.0f)}, R(2.0f)},
        ProgCase{"sqrt -4", 9, {R(-4.0f)}, R(0.0f)},
        ProgCase{"trunc -2.7", 11, {R(-2.7f)}, R(-2.0f)},
        ProgCase{"abs", 1, {R(-1.5f)}, R(1.5f)},
        ProgCase{"acos 1", 2, {R(1.0f)}, R(0.0f)},
        ProgCase{"asin out of range", 3, {R(1.5f)}, R(0.0f)},
        ProgCase{"atan 1", 4, {R(1.0f)}, R(float(M_PI / 4))},
        ProgCase{"cos 0", 5, {R(0.0f)}, R(1.0f)},
        ProgCase{"sin 0", 8, {R(0.0f)}, R(0.0f)},
        ProgCase{"tan 1", 10, {R(1.0f)}, R(float(std::tan(1.0)))}));

INSTANTIATE_TEST_SUITE_P(
    Texts, StdFnPrograms,
    ::testing::Values(
        ProgCase{"replace inside", 48, {M("ABCDE"), M("xy"), I(2), I(2)}, M("AxyDE")},
        ProgCase{"replace behind the end", 48, {M("ABCDE"), M("xy"), I(2), I(9)}, M("ABCDExy")},
        ProgCase{"delete", 42, {M("ABCDE"), I(2), I(2)}, M("ADE")},
        ProgCase{"insert", 44, {M("ABC"), M("xy"), I(2)}, M("AxyBC")},
        ProgCase{"mid", 46, {M("ABCDE"), I(2), I(4)}, M("DE")},
        ProgCase{"find", 43, {M("ABCABC"), M("CA")}, I(3)},
        ProgCase{"left", 45, {M("ABCDE"), I(2)}, M("AB")},
        ProgCase{"right", 49, {M("ABCDE"), I(2)}, M("DE")},
        ProgCase{"mlen", 47, {M("ABC")}, I(3)},
        ProgCase{"ascii", 40, {M("AB"), I(2)}, I('B')},
        ProgCase{"char", 41, {I('A')}, M("A")},
        ProgCase{"char 0 is empty", 41, {I(0)}, M("")},
        ProgCase{"day time stays", 63, {}, M("<not implemented>")}));

INSTANTIATE_TEST_SUITE_P(
    Binary, StdFnPrograms,
    ::testing::Values(
        ProgCase{"binary length counts zero bytes", 50, {M("\x01\x00\x02"s)}, I(3)},
        ProgCase{"text length stops at the zero", 47, {M("\x01\x00\x02"s)}, I(1)},
        ProgCase{"word read, low byte first", 51, {M("\x34\x12\xFF"s), I(0), I(0xFFFF)}, I(0x1234)},
        ProgCase{"word read sign-extended", 51, {M("\x34\x12\xFF"s), I(1), I(0xFFFF)}, I(int16_t(0xFF12))},
        ProgCase{"word read masked", 51, {M("\x34\x12"s), I(0), I(0x0FF0)}, I(0x0230)},
        ProgCase{"word write", 52, {I(0xABCD), I(1), I(0xFFFF), M("\0\0\0"s)}, M("\0\xCD\xAB"s)},
        ProgCase{"word write over the end leaves the copy", 52, {I(0xABCD), I(2), I(0xFFFF), M("\0\0\0"s)},
                 M("\0\0\0"s)},
        ProgCase{"bit read", 53, {M("\0\x08"s), I(1), I(3)}, B(true)},
        ProgCase{"bit read at the length", 53, {M("\xFF"s), I(1), I(0)}, B(false)},
        ProgCase{"bit set", 54, {B(true), I(1), I(3), M("\0\0\0"s)}, M("\0\x08\0"s)},
        ProgCase{"bit clear", 54, {B(false), I(0), I(0), M("\xFF\xFF"s)}, M("\xFE\xFF"s)},
        ProgCase{"bit set at the length leaves the copy", 54, {B(true), I(2), I(0), M("\0\0"s)}, M("\0\0"s)},
        ProgCase{"eight bits into a byte", 55,
                 {M("\x01"s), M("\x00"s), M("\x01"s), M(""), M("\x01"s), M("\x01"s), M("\x00"s), M("\x01"s),
                  I(0), I(0)},
                 I(0b10110101)},
        ProgCase{"or of eight", 56,
                 {M("\0"s), M("\0"s), M("\0"s), M("\0"s), M("\0"s), M("\0"s), M("\0"s), M("\x04"s), I(0), I(2)},
                 B(true)},
        ProgCase{"and of eight, one missing", 57,
                 {M("\x04"s), M("\x04"s), M("\x04"s), M("\x04"s), M("\x04"s), M("\x04"s), M("\x04"s), M("\0"s),
                  I(0), I(2)},
                 B(false)},
        ProgCase{"and of eight", 57,
                 {M("\x04"s), M("\x04"s), M("\x04"s), M("\x04"s), M("\x04"s), M("\x04"s), M("\x04"s), M("\x04"s),
                  I(0), I(2)},
                 B(true)}));

TEST_F(StdFn, UnknownNumbersRecordError67AndGiveZero) {
    struct {
        uint16_t uProgram, uFunction;
    } cases[] = {{13, 13}, {19, 19}, {37, 37}, {58, 58}, {59, 59}, {64, 0}, {65, 64}};
    for (auto c : cases) {
        k->vSetAna(1, 99);
        run(c.uProgram);
        EXPECT_EQ(k->lAna(1), 0) << c.uFunction;
        EXPECT_EQ(xTakeErrors(), (Errors{{KER_STD_FUNCTION, c.uFunction}})) << c.uFunction;
    }
}

// Typed pushes give the same arguments as the compiler's untyped ones.
TEST_F(StdFn, TypedParametersReadAsUntyped) {
    setArgs({M("\x01"s), M("\0"s), M("\x01"s), M("\x01"s), M("\0"s), M("\x01"s), M("\x01"s), M("\x01"s),
             I(0), I(0)});
    run(55);
    EXPECT_EQ(k->lAna(1), 0b11101101);
    k->vSetAna(1, 0);
    run(66);
    EXPECT_EQ(k->lAna(1), 0b11101101);
    EXPECT_EQ(xTakeErrors(), Errors{});
}

// Parameters that name no variable read 0 and the empty text.
TEST_F(StdFn, ParametersBeyondTheCountsReadEmpty) {
    uint16_t anNum[PARAM_SLOTS] = {};
    uint8_t anTyp[PARAM_SLOTS] = {};
    anNum[0] = 999;  // no such message
    anNum[1] = 999;  // no such analog
    EXPECT_EQ(sRet(usf_std(*k, 45, anNum, anTyp)), "");
    EXPECT_EQ(usf_std(*k, 22, anNum, anTyp), ArgWord(0));
    anNum[0] = 2;
    k->vSetAna(2, 7);
    EXPECT_EQ(usf_std(*k, 22, anNum, anTyp), ArgWord(7));  // max(7, nothing)
    EXPECT_EQ(usf_std(*k, 36, nullptr, nullptr), ArgWord(0));
    EXPECT_EQ(xTakeErrors(), Errors{});
}

// A 255-byte message written at positions at and behind its end: the
// result is the copy, and the buffer's last byte (the NUL) stays.
TEST_F(StdFn, BinaryWritesNeverPassTheResultBuffer) {
    std::string s(255, '\x11');
    for (int32_t p : {253, 254, 255}) {
        setArgs({I(0xFFFF), I(p), I(0xFFFF), M(s)});
        run(52);
        std::string want = s;
        if (p == 253) want[253] = want[254] = '\xFF';
        EXPECT_EQ(k->messages.sText(1), want) << p;
        EXPECT_EQ(RET_MSG[TEXT_RESULT_SIZE - 1], 0) << p;
        setArgs({B(true), I(p), I(7), M(s)});
        run(54);
        want = s;
        if (p != 255) want[size_t(p)] = '\x91';
        EXPECT_EQ(k->messages.sText(1), want) << p;
        EXPECT_EQ(RET_MSG[TEXT_RESULT_SIZE - 1], 0) << p;
    }
}

// ---- direct calls

TEST(StdBits, RotationsAndShifts) {
    struct {
        int32_t (*f)(int32_t, int32_t);
        const char* what;
        uint32_t v;
        int32_t n;
        uint32_t want;
    } cases[] = {
        {USP_rol, "rol 32", 0x80000001u, 32, 0x80000001u},
        {USP_rol, "rol 0", 0x12345678u, 0, 0x12345678u},
        {USP_rol, "rol 4", 0x12345678u, 4, 0x23456781u},
        {USP_rol, "rol INT_MAX", 1u, INT32_MAX, 0x80000000u},
        {USP_ror, "ror 33", 3u, 33, 0x80000001u},
        {USP_ror, "ror -5", 3u, -5, 3u},
        {USP_shl, "shl -1", 1u, -1, 1u},
        {USP_shl, "shl 31", 1u, 31, 0x80000000u},
        {USP_shl, "shl INT_MAX", 1u, INT32_MAX, 0u},
        {USP_shr, "shr 31 negative", 0x80000000u, 31, 0xFFFFFFFFu},
        {USP_shr, "shr 31 positive", 0x7FFFFFFFu, 31, 0u},
        {USP_shr, "shr 100 negative", 0xFFFFFFF0u, 100, 0xFFFFFFFFu},
        {USP_shr, "shr 30", 0x80000000u, 30, 0xFFFFFFFEu},
        {USP_shr, "shr -2", 0x80000000u, -2, 0x80000000u},
    };
    for (auto& c : cases) EXPECT_EQ(uint32_t(c.f(int32_t(c.v), c.n)), c.want) << c.what;
}

TEST(StdSelection, SignedComparisons) {
    EXPECT_EQ(USP_limit(10, 12, 5), 5);  // mn > mx, in above mn
    EXPECT_EQ(USP_limit(0, 5, 10), 5);
    EXPECT_EQ(USP_limit(0, 10, 10), 10);
    EXPECT_EQ(USP_limit(-10, INT32_MIN, 10), -10);
    // REAL values compare as their signed bits: -1.0 is below 1.0, and
    // -2.0 above -1.0 as integers.
    EXPECT_EQ(USP_max(int32_t(F(-1.0f)), int32_t(F(1.0f))), int32_t(F(1.0f)));
    EXPECT_EQ(USP_max(int32_t(F(-2.0f)), int32_t(F(-1.0f))), int32_t(F(-2.0f)));
    EXPECT_EQ(USP_min(INT32_MIN, INT32_MAX), INT32_MIN);
    int32_t in[4] = {10, 20, 30, 40};
    EXPECT_EQ(USP_mux(uint32_t(-1), in, 4), 0);
    EXPECT_EQ(USP_mux(0, in, 4), 10);
    EXPECT_EQ(USP_mux(4, in, 4), 0);
}

TEST(StdInteger, ModAndRand) {
    EXPECT_EQ(USP_mod(7, -3), -1);
    EXPECT_EQ(USP_mod(7, 3), 1);
    EXPECT_EQ(USP_mod(INT32_MIN, 1), 0);
    EXPECT_EQ(USP_mod(INT32_MIN, INT32_MAX), -1);

    StdRandom& x = std_random();
    x = StdRandom{};
    EXPECT_EQ(USP_rand(0, 1000), 0);
    EXPECT_EQ(USP_rand(-5, 1000), 0);
    EXPECT_EQ(x.SEEDED, 0);  // no draw yet: the seed waits for the first
    uint32_t uSeed = 1000u * 1664525u + 907612489u;
    EXPECT_EQ(USP_rand(1000, 1000), int32_t((uSeed >> 1) % 1000u));
    EXPECT_EQ(x.SEEDED, 1);
    EXPECT_EQ(x.SEED, uSeed);
    uSeed = uSeed * 1664525u + 907612489u;
    EXPECT_EQ(USP_rand(INT32_MAX, 5), int32_t((uSeed >> 1) % uint32_t(INT32_MAX)));  // date no longer read
    EXPECT_EQ(USP_rand(0, 5), 0);
    EXPECT_EQ(x.SEED, uSeed);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(USP_rand(1, 0), 0);
}

TEST(StdReal, SpecialCases) {
    struct {
        const char* what;
        float got, want;
    } cases[] = {
        {"acos -1.5", USP_acos(-1.5f), 0.0f},
        {"acos -1", USP_acos(-1.0f), float(M_PI)},
        {"asin 1", USP_asin(1.0f), float(M_PI / 2)},
        {"log 0", USP_log(0.0f), -1.0E35f},
        {"log -1", USP_log(-1.0f), -1.0E35f},
        {"sqrt 2.25", USP_sqrt(2.25f), 1.5f},
        {"trunc 2.7", USP_trunc(2.7f), 2.0f},
        {"trunc -0.5", USP_trunc(-0.5f), 0.0f},
        {"tan pi/2", USP_tan(float(M_PI / 2)), float(std::sin(double(float(M_PI / 2))) /
                                                     std::cos(double(float(M_PI / 2))))},
        {"pow 0^0", USP_pow(0.0f, 0.0f), 0.0f},
        {"pow 2^-1", USP_pow(2.0f, -1.0f), 0.5f},
        {"pow 0^2", USP_pow(0.0f, 2.0f), 0.0f},
        {"expt 0.5^-2", USP_expt(0.5f, -2), 4.0f},
        {"expt 2^-3", USP_expt(2.0f, -3), 0.125f},
        {"expt -10^37", USP_expt(-10.0f, 37), -1.0E35f},
        {"expt -2^3", USP_expt(-2.0f, 3), -8.0f},
        {"expt x^0", USP_expt(123.0f, 0), 1.0f},
        {"expt 0^0", USP_expt(0.0f, 0), 1.0f},
        {"expt 0^5", USP_expt(0.0f, 5), 0.0f},
        {"expt 10^-40 stops below the limit", USP_expt(10.0f, -40), float(1.0E-36)},
        {"expt 1e30^2 overflows", USP_expt(1.0E30f, 2), 1.0E35f},
        {"expt inf", USP_expt(INFINITY, 3), 1.0E35f},
        {"expt -inf", USP_expt(-INFINITY, 2), -1.0E35f},  // stops after the first step
    };
    for (auto& c : cases) EXPECT_FLOAT_EQ(c.got, c.want) << c.what;
    EXPECT_TRUE(std::isnan(USP_expt(NAN, 5)));
    EXPECT_TRUE(std::isnan(USP_log(NAN)));
    // Far beyond single precision: an infinity, not a wrapped value.
    EXPECT_EQ(USP_expt(0.5f, -200), INFINITY);
}

// The steps as they stand, for comparison with the closed form that long
// exponents take.
float fExptSteps(float fx, int64_t n) {
    double x = fx, r = 1.0;
    if (n == 0) return 1.0f;
    if (n > 0) {
        for (int64_t i = 0; i < n && r > -1.0E35 && r < 1.0E35; ++i) r *= x;
        return float(r > 1.0E35 ? 1.0E35 : r < -1.0E35 ? -1.0E35 : r);
    }
    if (x == 0.0) return 1.0E35f;
    for (int64_t i = 0; i < -n && (r < -1.0E-35 || r > 1.0E-35); ++i) r /= x;
    return float(r);
}

TEST(StdReal, LongExponentsAgreeWithTheSteps) {
    struct {
        float x;
        int32_t n;
    } cases[] = {{1.0001f, 100000},  {-1.0001f, 100001}, {-1.0001f, 1000001}, {1.0001f, 5000},
                 {0.9999f, 200000},  {-0.9999f, 20001},  {1.0001f, -900000}, {-1.0001f, -900001},
                 {-1.0001f, -4097},  {0.9999f, -300000}, {1.001f, -100000},  {-1.001f, 99999},
                 {1.01f, 8000},      {1.0f, 10000},      {-1.0f, 10001},     {-1.0f, -10000}};
    for (auto& c : cases) EXPECT_FLOAT_EQ(USP_expt(c.x, c.n), fExptSteps(c.x, c.n)) << c.x << "^" << c.n;
}

TEST(StdReal, HugeExponentsFinish) {
    EXPECT_FLOAT_EQ(USP_expt(1.0f, INT32_MAX), 1.0f);
    EXPECT_FLOAT_EQ(USP_expt(-1.0f, INT32_MAX), -1.0f);
    EXPECT_FLOAT_EQ(USP_expt(-1.0f, INT32_MIN), 1.0f);
    EXPECT_FLOAT_EQ(USP_expt(0.5f, INT32_MAX), 0.0f);
    EXPECT_FLOAT_EQ(USP_expt(std::nextafter(1.0f, 2.0f), INT32_MAX), 1.0E35f);
    EXPECT_FLOAT_EQ(USP_expt(std::nextafter(1.0f, 0.0f), INT32_MAX), 0.0f);
    float fBelow = USP_expt(std::nextafter(1.0f, 2.0f), INT32_MIN);
    EXPECT_LE(fBelow, 1.0E-35f);
    EXPECT_GT(fBelow, 0.9E-35f);
}

TEST(StdText, Results) {
    // Each call overwrites the buffer: take the text at once.
    auto t = [](ArgWord w) { return sRet(w); };
    const std::string s255(255, 'a');
    struct {
        const char* what;
        std::string got, want;
    } cases[] = {
        {"replace at 1", t(USP_replace("ABCDE", "xy", 2, 1)), "xyCDE"},
        {"replace at 0", t(USP_replace("ABCDE", "xy", 2, 0)), ""},
        {"replace past the end", t(USP_replace("ABCDE", "xy", 9, 4)), "ABCxy"},
        {"replace length 0 inserts", t(USP_replace("ABCDE", "xy", 0, 3)), "ABxyCDE"},
        {"replace length mod 256", t(USP_replace("ABCDE", "xy", 257, 2)), "AxyCDE"},
        {"replace position as its low byte", t(USP_replace("ABCDE", "xy", 1, 0x102)), "AxyCDE"},
        {"replace, sum beyond 8 bits", t(USP_replace("ABCDE", "xy", 255, 2)), "Axy"},
        {"replace cut at 255", t(USP_replace(s255, "xy", 0, 255)), s255.substr(0, 254) + "x"},
        {"delete at the end", t(USP_delete("ABCDE", 2, 5)), "ABCD"},
        {"delete past the end", t(USP_delete("ABCDE", 9, 2)), "A"},
        {"delete at 0", t(USP_delete("ABCDE", 1, 0)), ""},
        {"delete beyond the text", t(USP_delete("ABCDE", 1, 200)), "ABCDE"},
        {"insert at 1", t(USP_insert("ABC", "xy", 1)), "xyABC"},
        {"insert behind the end", t(USP_insert("ABC", "xy", 77)), "ABCxy"},
        {"insert at 0", t(USP_insert("ABC", "xy", 0)), ""},
        {"insert into 255 is cut", t(USP_insert(s255, "xy", 1)), "xy" + s255.substr(0, 253)},
        {"left longer than the text", t(USP_left("ABC", 9)), "ABC"},
        {"left as its low byte", t(USP_left("ABC", 0x101)), "A"},
        {"right negative", t(USP_right("ABC", -1)), ""},
        {"right longer than the text", t(USP_right("ABC", 300)), "ABC"},
        {"mid at 1", t(USP_mid("ABCDE", 3, 1)), "ABC"},
        {"mid at 0", t(USP_mid("ABCDE", 3, 0)), ""},
        {"mid behind the end", t(USP_mid("ABCDE", 3, 6)), ""},
        {"char 0x141", t(USP_char(0x141)), "A"},
        {"char 255", t(USP_char(255)), "\xFF"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(RET_MSG[0], RET_TEXT);

    EXPECT_EQ(USP_find("ABCABC", ""), 0);
    EXPECT_EQ(USP_find("AB", "ABC"), 0);
    EXPECT_EQ(USP_find("ABCABC", "CB"), 0);
    EXPECT_EQ(USP_find("ABC", "ABC"), 1);
    EXPECT_EQ(USP_ascii("AB", 0), 0);
    EXPECT_EQ(USP_ascii("AB", 3), 0);
    EXPECT_EQ(USP_ascii("A\xFF", 0x102), 255);
    EXPECT_EQ(USP_mlen(""), 0);
}

// Positions at and behind the binary length are outside the message,
// also where the bytes behind it in memory are set.
TEST(StdBinary, BytesBehindTheLengthAreOutside) {
    const char buf[] = "\x00\x11\x22\xFF\xFF";
    std::string_view m(buf, 3);
    EXPECT_EQ(USP_msg_boo(m, 3, 0), 0);
    EXPECT_EQ(USP_msg_boo(m, 2, 1), 1);
    EXPECT_EQ(USP_msg_boo(m, 1, 8), 0);
    EXPECT_EQ(USP_msg_boo(m, 1, -1), 0);
    EXPECT_EQ(USP_msg_boo(m, 0x101, 0), 1);  // the position's low byte
    EXPECT_EQ(USP_msg_alg(m, 2, 0xFFFF), 0x22);
    EXPECT_EQ(USP_msg_alg(m, 3, 0xFFFF), 0);
    EXPECT_EQ(USP_msg_alg(m, 1, 0x1FFFF), 0x2211);

    std::string_view eight[8];
    for (auto& e : eight) e = m;
    EXPECT_EQ(USP_mult_m_a(eight, 3, 0), 0);
    EXPECT_EQ(USP_or_msg(eight, 3, 0), 0);
    EXPECT_EQ(USP_mult_m_a(eight, 1, 4), 0xFF);
    EXPECT_EQ(USP_and_msg(eight, 1, 4), 1);
    EXPECT_EQ(USP_and_msg(eight, 1, 8), 0);
    EXPECT_EQ(USP_mlen_bin(m), 3);

    // Writes: the copy keeps its length, the NUL behind it stays; each
    // call overwrites the buffer, so one at a time.
    std::string got;
    got = sRet(USP_alg_msg(0xFFFF, 2, 0xFFFF, m));
    EXPECT_EQ(got, "\x00\x11\x22"s);
    EXPECT_EQ(RET_MSG[6], 0);
    got = sRet(USP_alg_msg(0xFFFF, 3, 0xFFFF, m));
    EXPECT_EQ(got, "\x00\x11\x22"s);
    EXPECT_EQ(RET_MSG[6], 0);
    EXPECT_EQ(sRet(USP_alg_msg(0x1234, 0, 0xFF0F, m)), "\x04\x12\x22"s);
    got = sRet(USP_boo_msg(true, 3, 0, m));
    EXPECT_EQ(got, "\x00\x11\x22"s);
    EXPECT_EQ(RET_MSG[6], 0);
    EXPECT_EQ(sRet(USP_boo_msg(true, 0, 8, m)), "\x00\x11\x22"s);
    EXPECT_EQ(sRet(USP_boo_msg(false, 1, 4, m)), "\x00\x01\x22"s);
    EXPECT_EQ(RET_MSG[0], RET_BINARY);
    EXPECT_EQ(sRet(USP_boo_msg(true, 0, 0, {})), "");
}

}  // namespace
