// PID_LOOP: the controller's steps on a clock the test moves, as tables of
// its rules, and the block through a program on the module's 10-ms clock.
#include "kernel_fixture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "os_layer.hpp"
#include "pid_loop.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;

namespace {

struct PidIn {
    int32_t mode = 1;
    float gain = 0.0f, ti = 100.0f, td = 0.0f;
    bool reverse = false;
    int32_t pv = 0, sp = 0;
    bool manual = false;
    int32_t manualOut = 0, limit = 0;
    float period = 1.0f;
};

// One controller and its clock in tenths of a second.
class Pid {
public:
    // A call at now; the output after it.
    int32_t at(uint32_t uAt, const PidIn& in) {
        ArgWord f[ARG_FRAME_WORDS] = {};
        f[PID_MODE] = uint32_t(in.mode);
        f[PID_GAIN] = std::bit_cast<uint32_t>(in.gain);
        f[PID_TI] = std::bit_cast<uint32_t>(in.ti);
        f[PID_TD] = std::bit_cast<uint32_t>(in.td);
        f[PID_REVERSE] = in.reverse;
        f[PID_PV] = uint32_t(in.pv);
        f[PID_SP] = uint32_t(in.sp);
        f[PID_MANUAL] = in.manual;
        f[PID_MANUAL_OUT] = uint32_t(in.manualOut);
        f[PID_LIMIT] = uint32_t(in.limit);
        f[PID_PERIOD] = std::bit_cast<uint32_t>(in.period);
        vPidStep(s, f, uAt);
        return int16_t(s.uOutput);
    }
    // Calls one period apart from the last time: the outputs.
    std::vector<int32_t> samples(int n, const PidIn& in, uint32_t uStep = 10) {
        std::vector<int32_t> v;
        for (int i = 0; i < n; ++i) v.push_back(at(uNow += uStep, in));
        return v;
    }
    int16_t integral() const { return int16_t(s.uIntegral); }
    PidState s;
    uint32_t uNow = 1000;
};

TEST(LibraryPid, InstanceIsTheFieldsPackedInOrder) {
    PidState s;
    s.uOutput = 0x0201, s.uOutputCopy = 0x0403, s.uInitialised = 0x05, s.uIntegral = 0x0706, s.wRemainder = 0x0908;
    s.uLastSample = 0x0D0C0B0A, s.wPrevious = 0x0F0E, s.lPrevP = 0x13121110, s.lElapsed = 0x17161514,
    s.lPrevD = 0x1B1A1918;
    uint8_t b[PID_INSTANCE + 1] = {};
    b[PID_INSTANCE] = 0xEE;
    vStorePid(b, s);
    for (uint32_t i = 0; i < PID_INSTANCE; ++i) EXPECT_EQ(b[i], i + 1) << i;
    EXPECT_EQ(b[PID_INSTANCE], 0xEE) << "nothing written past the instance";
    const PidState t = xLoadPid(b);
    EXPECT_EQ(std::memcmp(&t.lPrevD, &s.lPrevD, 4), 0);
    EXPECT_EQ(t.uLastSample, s.uLastSample);
    EXPECT_EQ(FBINIT_pid_loop(0), 27u);
}

TEST(LibraryPid, ComputesOnlyOncePerSamplePeriodAndHoldsBetween) {
    Pid p;
    PidIn in;
    in.mode = 0;  // the output is the integral-time bias: easy to watch
    EXPECT_EQ(p.at(1000, in), 0) << "the first call starts the period";
    EXPECT_EQ(p.at(1009, in), 0);
    EXPECT_EQ(p.at(1010, in), 1000);
    in.ti = 50.0f;
    EXPECT_EQ(p.at(1015, in), 1000) << "held: new inputs wait for the next sample";
    EXPECT_EQ(p.at(1019, in), 1000);
    EXPECT_EQ(p.at(1020, in), 500);
    // A clock that went back starts the period again from there.
    in.ti = 20.0f;
    EXPECT_EQ(p.at(900, in), 500);
    EXPECT_EQ(p.at(905, in), 500);
    EXPECT_EQ(p.at(910, in), 200);
    // A period of 0 computes on every call.
    in.period = 0.0f;
    in.ti = 30.0f;
    EXPECT_EQ(p.at(910, in), 300);
}

TEST(LibraryPid, OneSampleOfProportionalModeByGainErrorLimitAndAction) {
    struct Case {
        const char* sName;
        float gain;
        int32_t sp, pv, limit;
        bool reverse;
        int32_t out;
    } const cases[] = {
        {"gain 0: the bias alone", 0.0f, 900, 100, 0, false, 1000},
        {"K 100, e 500: P 50", 10.0f, 600, 100, 0, false, 1050},
        {"the error limited to 100", 10.0f, 600, 100, 100, false, 1010},
        {"the negative error limited", 10.0f, 100, 600, 100, false, 990},
        {"reverse action", 0.0f, 0, 0, 0, true, 3095},
        {"reverse of a computed output", 10.0f, 600, 100, 0, true, 3045},
        {"below 0 gives 0", 1000.0f, 0, 2000, 0, false, 0},
        {"above 4095 gives 4095", 1000.0f, 1000, 0, 0, false, 4095},
        {"gain held at K 10000", 5000.0f, 1000, 0, 0, false, 4095},
        {"a negative gain is K 0", -3.0f, 1000, 0, 0, false, 1000},
        {"K 0.05 truncates to 0", 0.05f, 1000, 0, 0, false, 1000},
        // Past 16 bits the sum is held, never wrapped round to 0.
        {"an extreme error drives the output to the top", 1000.0f, 10000, 0, 0, false, 4095},
        {"and to the bottom", 1000.0f, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0,
         false, 0},
    };
    for (const Case& c : cases) {
        Pid p;
        PidIn in;
        in.mode = 0;
        in.gain = c.gain, in.sp = c.sp, in.pv = c.pv, in.limit = c.limit, in.reverse = c.reverse;
        p.at(p.uNow, in);
        EXPECT_EQ(p.samples(1, in)[0], c.out) << c.sName;
    }
}

TEST(LibraryPid, IntegralActionRisesToTheTopAndHoldsTheIntegralThere) {
    Pid p;
    PidIn in;
    in.gain = 1.0f;  // K 10
    in.ti = 1.0f;    // Ti 10
    in.sp = 600, in.pv = 100;  // P 5
    p.at(p.uNow, in);
    const std::vector<int32_t> first = p.samples(3, in);
    // Trapezoidal: the first sample averages P with the 0 before it.
    EXPECT_EQ(first, (std::vector<int32_t>{2 + 5, 7 + 5, 12 + 5}));
    int32_t last = first.back();
    int n = 0;
    for (; last < PID_OUT_MAX && n < 2000; ++n) {
        const int32_t out = p.samples(1, in)[0];
        ASSERT_EQ(out, std::min(last + 5, PID_OUT_MAX)) << "a steady rise at sample " << n;
        last = out;
    }
    ASSERT_EQ(last, PID_OUT_MAX);
    for (int32_t out : p.samples(5, in)) EXPECT_EQ(out, PID_OUT_MAX);
    EXPECT_EQ(p.integral(), PID_OUT_MAX - 5) << "anti-windup: integral + P is the top";
    // A negative error winds it down at once: no wound-up integral to lose first.
    in.sp = 100, in.pv = 600;
    EXPECT_LT(p.samples(1, in)[0], PID_OUT_MAX);

    // Mode values other than 0, 2 and 3 form the output as mode 1.
    for (int32_t mode : {1, 7, -4}) {
        Pid q;
        PidIn m = in;
        m.sp = 600, m.pv = 100, m.mode = mode;
        q.at(q.uNow, m);
        EXPECT_EQ(q.samples(3, m), first) << "mode " << mode;
    }
}

TEST(LibraryPid, AnIntegralTimeBelowOneTenthIntegratesAsTenThousand) {
    auto run = [](float ti) {
        Pid p;
        PidIn in;
        in.gain = 10.0f;  // K 100
        in.ti = ti;
        in.sp = 1000;  // P 100
        p.at(p.uNow, in);
        return p.samples(30, in);
    };
    const std::vector<int32_t> floor = run(1000.0f);
    EXPECT_EQ(run(0.05f), floor);
    EXPECT_EQ(run(0.0f), floor);
    EXPECT_EQ(run(-2.0f), floor);
    EXPECT_EQ(run(std::nanf("")), floor);
    EXPECT_NE(run(0.1f), floor) << "Ti 1 is a real integral time";
    // 1000 of P x 10 tenths a sample over 10000: one count every tenth sample.
    EXPECT_EQ(floor[9], 100);
    EXPECT_EQ(floor[10], 101);
}

TEST(LibraryPid, ManualOutputIsClampedAndTheReturnIsBumpless) {
    struct Case {
        int32_t manual, out;
    } const clamps[] = {{5000, 4095}, {-3, 0}, {2000, 2000}, {0, 0}, {4095, 4095}, {70000, 4095}, {-70000, 0}};
    for (const Case& c : clamps) {
        Pid p;
        PidIn in;
        in.manual = true, in.manualOut = c.manual;
        p.at(p.uNow, in);
        EXPECT_EQ(p.samples(1, in)[0], c.out) << c.manual;
    }
    for (bool bReverse : {false, true}) {
        for (int32_t mode : {1, 2, 3}) {
            SCOPED_TRACE(std::string(bReverse ? "reverse " : "direct ") + std::to_string(mode));
            Pid p;
            PidIn in;
            in.mode = mode, in.gain = 2.0f, in.ti = 10000.0f, in.td = 1.0f, in.reverse = bReverse;
            in.sp = 700, in.pv = 200;
            p.at(p.uNow, in);
            p.samples(20, in);
            in.manual = true, in.manualOut = 1500;
            EXPECT_EQ(p.samples(3, in), (std::vector<int32_t>{1500, 1500, 1500}));
            // Back to automatic under the same error: the output goes on
            // from where the operator put it.
            in.manual = false;
            EXPECT_EQ(p.samples(3, in), (std::vector<int32_t>{1500, 1500, 1500}));
        }
    }
    // Proportional mode has no integral to carry the manual value.
    Pid p;
    PidIn in;
    in.mode = 0, in.manual = true, in.manualOut = 1500;
    p.at(p.uNow, in);
    EXPECT_EQ(p.samples(1, in)[0], 1500);
    in.manual = false;
    EXPECT_EQ(p.samples(1, in)[0], 1000);
}

// K 1000 (gain 100), Td 1 (0.1 s), 10 tenths a sample, Ti 100000 (no
// integral to speak of): D = (1000 d / 1 / 10 / 10 + D before) / 2, added
// to the integral in modes 2 and 3.
std::vector<int32_t> vDerivative(int32_t lMode, int32_t lLimit, int32_t lSp, int32_t lPv) {
    Pid p;
    PidIn in;
    in.mode = lMode, in.gain = 100.0f, in.ti = 10000.0f, in.td = 0.1f, in.limit = lLimit;
    in.sp = 2000, in.pv = 2000;
    p.at(p.uNow, in);
    p.samples(20, in);  // the start's kick (PV from 0) has died away
    in.sp = lSp, in.pv = lPv;
    return p.samples(3, in);
}

TEST(LibraryPid, DerivativeActsOnTheErrorOrTheProcessValueAveragedWithTheLast) {
    struct Case {
        const char* sName;
        int32_t mode, limit, sp, pv;
        std::vector<int32_t> outs;
    } const cases[] = {
        {"PI: P alone", 1, 0, 2000, 1990, {10, 10, 10}},
        // d 10 at the step, then 0: D 50, 25, 12 into the integral, + P 10.
        {"on the error, PV step", 2, 0, 2000, 1990, {60, 85, 97}},
        {"on the process value, PV step", 3, 0, 2000, 1990, {60, 85, 97}},
        // e and d held at 5: P 5, D 25, 12, 6.
        {"error and difference limited", 2, 5, 2000, 1990, {30, 42, 48}},
        // A setpoint step moves the error but not the process value.
        {"on the error, SP step", 2, 0, 2010, 2000, {60, 85, 97}},
        {"on the process value, SP step", 3, 0, 2010, 2000, {10, 10, 10}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vDerivative(c.mode, c.limit, c.sp, c.pv), c.outs) << c.sName;
    }
    // Without a derivative time the mode-2 step is P alone.
    Pid p;
    PidIn in;
    in.mode = 2, in.gain = 100.0f, in.ti = 10000.0f, in.td = 0.0f, in.sp = 2000, in.pv = 2000;
    p.at(p.uNow, in);
    p.samples(20, in);
    in.sp = 2010;
    EXPECT_EQ(p.samples(3, in), (std::vector<int32_t>{10, 10, 10}));
}

// ---- through a program on the module's clock ----

timeval g_now{1700000000, 0};
void vFakeNow(timeval* p) { *p = g_now; }
void vAdvanceMs(long lMs) {
    g_now.tv_usec += lMs * 1000;
    g_now.tv_sec += g_now.tv_usec / 1000000;
    g_now.tv_usec %= 1000000;
}

class LibraryPidProgram : public KernelFixture {
protected:
    void SetUp() override {
        xOsHooks().vNow = vFakeNow;
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("library_scans.img"), 0);
    }
    void TearDown() override {
        KernelFixture::TearDown();
        xOsHooks().vNow = nullptr;
    }
    void setR(uint16_t n, float v) { k->vSetAna(n, std::bit_cast<uint32_t>(v)); }
    int32_t cycle() {
        k->interp.tic_dec(k->blocks.blk_seq(5));
        return k->lAna(10);
    }
};

TEST_F(LibraryPidProgram, ProportionalModeWithGainZeroOutputsTheIntegralTime) {
    k->vSetAna(1, 0);  // mode 0
    setR(11, 0.0f);    // gain
    setR(12, 100.0f);  // integral time
    setR(14, 1.0f);    // period 1 s
    k->vSetAna(2, 300), k->vSetAna(3, 800);
    EXPECT_EQ(cycle(), 0) << "the first call only starts the period";
    vAdvanceMs(500);
    EXPECT_EQ(cycle(), 0);
    vAdvanceMs(500);
    EXPECT_EQ(cycle(), 1000);
    // Manual through the program's booleans, the output read sign-extended.
    k->vSetBoo(2, 1);
    k->vSetAna(4, uint32_t(-3));
    vAdvanceMs(1000);
    EXPECT_EQ(cycle(), 0);
    k->vSetAna(4, 5000);
    vAdvanceMs(1000);
    EXPECT_EQ(cycle(), 4095);
    k->vSetBoo(2, 0);
    k->vSetBoo(1, 1);  // reverse
    vAdvanceMs(1000);
    EXPECT_EQ(cycle(), 3095);
}

}  // namespace
