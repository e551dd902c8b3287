// Pod functions: gas-flow calculations. "NX-19 Fpv" and "AGA3 Calc" read a
// block of REAL32 configuration registers of the pod's RTU; "Table-23b"
// works on the stack alone.
#include "fn_gasflow.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::pod {

namespace gasflow {

namespace {

float fl(double d) { return static_cast<float>(d); }
double sq(double x) { return x * x; }

// The AGA-3 step lines go under the first RTU's display code.
constexpr uint16_t DIAG_AGA3_STEPS = 21;

}  // namespace

// For a gas of gravity 0.6 without CO2 or N2 both factors come out at about 1: 156.47 / (160.8 -
// 4.332) here and 226.29 / (99.15 + 127.14) in f_t.
float f_p(float G, float Mc, float Mn) { return fl(156.47 / (160.8 - 7.22 * G + Mc - 0.392 * Mn)); }
float f_t(float G, float Mc, float Mn) { return fl(226.29 / (99.15 + 211.9 * G - Mc - 1.681 * Mn)); }

// The square root needs tau at or above 1.09. param_E sees to that with its region tests; a new
// caller has to make the same check or it gets NaN.
float E_1(float pi, float tau) {
    const double s = std::sqrt(static_cast<double>(tau) - 1.09);
    return fl(1.0 - 0.00075 * std::pow(pi, 2.3) * std::exp(-20.0 * (tau - 1.09)) -
              0.0011 * s * sq(pi) * sq(2.17 - pi + 1.4 * s));
}

// t is the distance of tau below 1.09. The poly term carries the factor (pi - 1.3), so it vanishes
// at pi = 1.3, where the result meets the separate formula param_E uses below that pressure.
float E3(float pi, float tau, float q) {
    const float t = fl(1.09 - tau);
    const float poly = fl(200.0 * std::pow(t, 6) - 0.03249 * t + 2.0167 * sq(t) - 18.028 * std::pow(t, 3) +
                          42.844 * std::pow(t, 4));
    return fl(1.0 - 0.00075 * std::pow(pi, 2.3) * (2.0 - std::exp(-20.0 * t)) +
              0.455 * poly * (pi - 1.3) * (1.69 * std::pow(2.0, q) - sq(pi)));
}

float fY(float pi, float tau) {
    const double t = tau;
    const float y1 = fl(1.7172 - 2.33123 * t - 1.56796 * t * t + 3.47644 * t * t * t - 1.28603 * t * t * t * t);
    const float y2 = fl(0.016299 - 0.028094 * t + 0.48782 * t * t - 0.728221 * t * t * t + 0.27839 * t * t * t * t);
    const float y3 = fl(-0.35978 + 0.51419 * t + 0.16453 * t * t - 0.52216 * t * t * t + 0.19687 * t * t * t * t);
    const float y4 = fl(0.075255 - 0.10573 * t - 0.058598 * t * t + 0.14416 * t * t * t - 0.054533 * t * t * t * t);
    // The sum has no constant term in p, so the correction starts from 0 at pi = 2, where param_E
    // begins to subtract it.
    const double p = pi - 2.0;
    return fl(y1 * p + y2 * p * p + y3 * p * p * p + y4 * p * p * p * p);
}

// The order of the tests matters, since each relies on the ones before it. Above pi = 2 the term
// is taken at pi = 2 and fY is subtracted; below, pi itself goes into the region formula. For
// example, pi = 0.5147 with tau = 1.04 passes the first three tests and ends in the formula for pi
// below 1.3.
float param_E(float pi, float tau) {
    if (tau > 1.4f || pi > 5.0f) return 1.0f;
    if (pi > 2.0f) {
        const float y = fY(pi, tau);
        // The extra term grows with the square of (tau - 1.32), so it sets in from 0 at this
        // limit.
        if (tau > 1.32f) {
            const double p = pi - 2.0;
            return fl(E_1(2.0f, tau) - y -
                      sq(tau - 1.32) * p * (3.0 - 1.483 * p - 0.1 * p * p + 0.0833 * p * p * p));
        }
        if (tau > 1.09f) return fl(E_1(2.0f, tau) - y);
        if (tau > 0.88f) return fl(E3(2.0f, tau, 1.25f) - y);
        // Below tau = 0.88 the exponent grows from 1.25 with the square of the distance: tau =
        // 0.85 gives 1.25 + 80 * 0.0009 = 1.322. At 0.88 it is 1.25 again, so the two forms agree
        // there.
        return fl(E3(2.0f, tau, fl(1.25 + 80.0 * sq(0.88 - tau))) - y);
    }
    if (tau >= 1.09f) return E_1(pi, tau);
    if (pi < 1.3f) {
        const double t = 1.09 - tau;
        return fl(1.0 - 0.00075 * std::pow(pi, 2.3) * (2.0 - std::exp(-20.0 * t)) -
                  1.317 * std::pow(t, 4) * pi * (1.69 - sq(pi)));
    }
    if (tau > 0.88f) return E3(pi, tau, 1.25f);
    if (tau >= 0.84f) return E3(pi, tau, fl(1.25 + 80.0 * sq(0.88 - tau)));
    return 1.0f;
}

float nx_19(float (&v)[NX19_REGS]) {
    const float G = v[NX_GRAVITY], Mc = v[NX_CO2], Mn = v[NX_N2];
    // Pressure is scaled as a gauge value and made absolute afterwards, while temperature is
    // scaled in absolute degrees and brought back to °F. With G = 0.6, no CO2 or N2, 500 psig and
    // 60 °F, pi is about 514.7 / 1000 = 0.5147 and tau 520 / 500 = 1.04. The offset is 460 here
    // but 459.67 in aga_3, so sharing one constant would shift results.
    const float Pa = fl(f_p(G, Mc, Mn) * static_cast<double>(v[NX_PRESS]));
    const float Ta = fl(f_t(G, Mc, Mn) * (v[NX_TEMP] + 460.0) - 460.0);
    const float pi = fl((Pa + ATMOSPHERE_PSIA) / 1000.0);
    const float tau = fl((Ta + 460.0) / 500.0);
    const double t = tau;
    const float m = fl(0.0330378 / std::pow(t, 2) - 0.0221323 / std::pow(t, 3) + 0.0161353 / std::pow(t, 5));
    const float n = fl((0.265827 / std::pow(t, 2) + 0.0457697 / std::pow(t, 4) - 0.133185 / t) / m);
    const float B = fl((3.0 - static_cast<double>(m) * n * n) / (9.0 * m * sq(pi)));
    const float E = param_E(pi, tau);
    const float b = fl((9.0 * n - 2.0 * m * std::pow(n, 3)) / (54.0 * m * std::pow(pi, 3)) - E / (2.0 * m * sq(pi)));
    // With B above 0 the square root exceeds the size of b, so the sum is positive. That matters
    // because pow returns NaN for a negative base with a fractional exponent.
    const float D = fl(std::pow(b + std::sqrt(sq(b) + std::pow(B, 3)), 0.3333333));
    const float fpv = fl(std::sqrt(static_cast<double>(B) / D - D + n / (3.0 * pi)) / (1.0 + 0.00132 / std::pow(t, 3.25)));
    // Element 0 is also NX_TEMP, so the flowing temperature is gone from the block after this;
    // whoever needs it must read it before the call.
    v[0] = fpv;
    return fpv;
}

void aga_3(float (&v)[AGA3_REGS], uint16_t wCategory) {
    const float hw = v[AGA_HW];
    // The negated test makes NaN count as no flow too. Leaving here also keeps ext, by which Fr
    // divides, from being 0.
    if (!(hw > 0.0f)) {
        v[0] = 0.0f;
        return;
    }
    const uint16_t uWarn = static_cast<uint16_t>(wCategory | DIAG_STATUS);
    const float D = v[AGA_PIPE] > 0.0f ? v[AGA_PIPE] : 8.0f;
    // The default follows the D in use, so D has to be settled first: two zero registers give D =
    // 8 and d = 4.
    const float d = v[AGA_ORIFICE] > 0.0f ? v[AGA_ORIFICE] : fl(D * 0.5);
    // Out-of-range entries are replaced, as the meters were set up to expect,
    // but never silently: a wrong gravity or static pressure moves the rate.
    float G = v[AGA_GRAVITY];
    // The negated form sends NaN into the replacement as well; the tests on k and P work the same
    // way.
    if (!(G >= 0.55f && G <= 0.75f)) {
        vVxDiagLog(uWarn, "POD_AGA3_WARN: gravity %g outside 0.55 to 0.75, 0.6 used", G);
        G = 0.6f;
    }
    float k = v[AGA_KRATIO];
    if (!(k >= 1.0f)) {
        vVxDiagLog(uWarn, "POD_AGA3_WARN: specific heat ratio %g below 1.0, 1.3 used", k);
        k = 1.3f;
    }
    float P = v[AGA_STATIC];
    if (!(P > 7.35f)) {
        vVxDiagLog(uWarn, "POD_AGA3_WARN: static pressure %g psig at or below 7.35, 7.35 used", P);
        P = 7.35f;
    }
    // A substituted static pressure is used in the sums only; its element keeps the reading.
    v[AGA_GRAVITY] = G;
    v[AGA_KRATIO] = k;
    const float Tb = v[AGA_TBASE], Pb = v[AGA_PBASE], Tf = v[AGA_TFLOW], Fpv = v[AGA_FPV];

    const float Pf = fl(ATMOSPHERE_PSIA + P);
    const float beta = fl(static_cast<double>(d) / D);
    const double b = beta, b4 = std::pow(b, 4);
    const float E = fl(d * (830.0 - 5000.0 * b + 9000.0 * b * b - 4200.0 * b * b * b + 530.0 / std::sqrt(D)));
    // x is the differential over the absolute static pressure in like units: hw = 27.707 at Pf =
    // 100 gives 0.01.
    const float x = fl(hw / (27.707 * Pf));
    double ke = 0.5993 + 0.007 / D + (0.364 + 0.076 / std::sqrt(D)) * b4;
    // This and the next two corrections raise a distance c to a fractional power, which is NaN for
    // a negative base, so each applies only where c is positive. With D = 8 and d = 4, beta is 0.5
    // and c is -0.3675, 0 and -0.2: none applies, and Ke is about 0.6246.
    if (const double c = 0.07 + 0.5 / D - b; c > 0.0) ke += 0.4 * std::pow(1.6 - 1.0 / D, 5) * std::pow(c, 2.5);
    if (const double c = 0.5 - b; c > 0.0) ke -= (0.009 + 0.034 / D) * std::pow(c, 1.5);
    if (const double c = b - 0.7; c > 0.0) ke += (65.0 / sq(D) + 3.0) * std::pow(c, 2.5);
    const float Ke = fl(ke);
    // E works twice: here it reduces Ke to K0, and in Fr below it raises the result again by an
    // amount that shrinks as ext grows.
    const float K0 = fl(Ke / (1.0 + 15.0 * E / (1000000.0 * d)));
    const float Fb = fl(338.178 * sq(d) * K0);
    const float Kbeta = fl(0.604 / std::sqrt(1.0 - b4));
    const float ext = fl(std::sqrt(static_cast<double>(hw) * Pf));
    const float Fr = fl(1.0 + (E / (12835.0 * d * Kbeta)) / ext);
    const float Y = fl(std::sqrt(1.0 + x) - (0.41 + 0.35 * b4) * x / (k * std::sqrt(1.0 + x)));
    // Each factor is 1 at its reference: Pb 14.73, Tb and Tf 60 °F, G 1, and Tf 68 °F for Fa.
    const float Fpb = fl(14.73 / Pb);
    const float Ftb = fl((Tb + 459.67) / 519.67);
    const float Ftf = fl(std::sqrt(519.67 / (Tf + 459.67)));
    const float Fgr = fl(1.0 / std::sqrt(G));
    const float Fa = fl(1.0 + 0.0000185 * (Tf - 68.0));
    const float C = fl(static_cast<double>(Fb) * Fr * Y * Fpb * Ftb * Ftf * Fgr * Fpv * Fa);
    // Element 0 held the pipe diameter until now, which is why the step lines below log the local
    // D.
    v[0] = fl(static_cast<double>(C) * ext);
    vVxDiagLog(DIAG_AGA3_STEPS, "T=%g P=%g Pip=%g Orf=%g Grv=%g Heat=%g Ext=%g", Tf, P, D, d, G, k, ext);
    vVxDiagLog(DIAG_AGA3_STEPS, "Fb=%g Fr=%g Y=%g Fpb=%g Ftb=%g Ftf=%g Fgr=%g Fa=%g", Fb, Fr, Y, Fpb, Ftb, Ftf, Fgr,
               Fa);
}

// Because the group follows the observed density and not the guess, the same alpha formula holds
// through all steps of tabl_23b. The bands join at 771, which is already transition zone, and at
// 789 and 839, which still belong to the lower band.
float rho_error(float fRhoObs, float fRho60, float fDeltaT) {
    const double r = fRho60;
    double alpha;
    if (fRhoObs < 771.0f) alpha = 192.4571 / (r * r) + 0.2438 / r;          // gasolines
    else if (fRhoObs <= 789.0f) alpha = -0.0018684 + 1489.0670 / (r * r);  // transition zone
    else if (fRhoObs <= 839.0f) alpha = 330.3010 / (r * r);                // jet fuels
    else alpha = 103.8720 / (r * r) + 0.2701 / r;                          // fuel oils
    const float a = fl(alpha);
    const double at = static_cast<double>(a) * fDeltaT;
    return fl(fRhoObs - r * std::exp(-at * (1.0 + 0.8 * at)));
}

// A secant search that starts from two guesses, the observed density and 0.5 % above it. At 60 °F
// dt is 0 and the residual is simply observed minus guess, so 850 gives r2 = 0 and comes back
// unchanged.
float tabl_23b(float fRhoObs, float fTempF) {
    const float dt = fl(fTempF - 60.0);
    float rho1 = fl(1.005 * fRhoObs);
    float r1 = rho_error(fRhoObs, rho1, dt);
    float rho2 = fRhoObs;
    float r2 = rho_error(fRhoObs, rho2, dt);
    for (int k = 0; k < 5; ++k) {
        // A residual within half a unit ends the search; otherwise the guess after five steps is
        // returned.
        if (r2 > -0.5f && r2 < 0.5f) break;
        // No slope to step along (or a density that gives none): the last guess.
        if (!(r1 != r2) || !std::isfinite(r1) || !std::isfinite(r2)) break;
        // The straight line through the last two guesses is followed to where its residual is 0.
        // The older guess is then dropped.
        const float rho = fl(rho2 + (-static_cast<double>(r2) / (r1 - r2)) * (rho1 - rho2));
        rho1 = rho2;
        r1 = r2;
        rho2 = rho;
        r2 = rho_error(fRhoObs, rho2, dt);
    }
    return rho2;
}

}  // namespace gasflow

namespace {

using namespace gasflow;

uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}

// The enable in slot 0: false when the row computes nothing (slot 0 is
// left as it is, or -99 for an enable of 0).
bool bGasEnabled() {
    if (uSlotType(0) != dbm::PT_SINT32) return false;
    if (_xStack.alStack[0] != 0) return true;
    vPutInt(0, -99);
    return false;
}

// The block at slot 41 into pfOut as REAL32 bit patterns (registers the
// answer did not bring read as 0): Store with the values read, Store with
// -2 in slot 0 for a block not of reals, or EndRun when no answer came.
PodEnd eReadBlock(PodRun& run, bool bNx19, float* pfOut, int iCount, bool& bRead) {
    // Cleared first so that the early exits report no data. Callers must go by bRead, since Store
    // is also returned when the block was refused.
    bRead = false;
    const int iRow = static_cast<int>(run.uRow);
    const ssize_t n = lPodReadTyped(run, lSlotInt(SLOT_OPERAND), iCount);
    if (n == POD_READ_SEND) {
        if (bNx19) saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR: NX-19 msgsnd(%d): %m", iRow);
        else saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR: aga-3 msgsnd(%d): %m", iRow);
        return PodEnd::EndRun;
    }
    if (n == POD_READ_RECV) {
        if (bNx19) saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR_NX19: msgrcv(%d): %m", iRow);
        else saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR_AGA3: msgrcv(%d): %m", iRow);
        return PodEnd::EndRun;
    }
    uint32_t uFirst = 0;
    int k = 0;
    // Other negative results leave k at 0 and so end in the -2 branch below.
    if (n >= 0) {
        ByteReader r = run.pMsg->received(static_cast<size_t>(n));
        r.bSkip(dbm::DbmReadRequest::SIZE);
        // The lambda does not compare k with a limit, so iCount, passed as the last argument, must
        // match the room in pfOut.
        dbm::eWalkReadTyped(r, [&](const dbm::TypedItem& it) {
            if (k == 0) uFirst = it.uType();
            // Shorter values are padded with zero octets and longer ones cut to four. The bits are
            // reinterpreted, not converted, which is why a block typed PT_UINT32 can carry reals.
            uint8_t ab[4] = {};
            std::memcpy(ab, it.value.data(), std::min<size_t>(it.value.size(), 4));
            pfOut[k++] = ByteReader(ab, 4).f32();
            return true;
        }, nullptr, static_cast<size_t>(iCount));
    }
    // An error answer brings no first register of a usable type either.
    if (k == 0 || (uFirst != dbm::PT_UINT32 && uFirst != dbm::PT_REAL32)) {
        if (bNx19) vVxDiagLog(DIAG_STATUS, "POD_NX_19(%d) CfgRegs not REALs", iRow);
        else vVxDiagLog(DIAG_STATUS, "POD_AGA3_82(%d) CfgRegs not REALs", iRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    bRead = true;
    return PodEnd::Store;
}

PodEnd eNx19(PodRun& run) {
    if (!bGasEnabled()) return PodEnd::Store;
    // The zero fill is what makes registers the answer did not bring read as 0.
    float v[NX19_REGS] = {};
    bool bRead = false;
    const PodEnd end = eReadBlock(run, true, v, NX19_REGS, bRead);
    if (!bRead) return end;
    // Logged before nx_19, which overwrites the temperature element with its result.
    vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "POD_NX_19(%u) T=%g, P=%g G=%g", run.uRow, v[NX_TEMP], v[NX_PRESS],
               v[NX_GRAVITY]);
    vPutReal(0, nx_19(v));
    return PodEnd::Store;
}

PodEnd eAga3(PodRun& run) {
    if (!bGasEnabled()) return PodEnd::Store;
    float v[AGA3_REGS] = {};
    bool bRead = false;
    const PodEnd end = eReadBlock(run, false, v, AGA3_REGS, bRead);
    if (!bRead) return end;
    vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "POD_AGA3_82(%u) Pipe=%g, Orif=%g Diff=%g", run.uRow, v[AGA_PIPE],
               v[AGA_ORIFICE], v[AGA_HW]);
    aga_3(v, run.pRtu ? run.pRtu->wCategory : 0);
    vPutReal(0, v[0]);
    return PodEnd::Store;
}

PodEnd eTable23b(PodRun&) {
    const uint8_t t = uSlotType(0);
    if (t != dbm::PT_SINT32 && t != dbm::PT_REAL32) return PodEnd::Store;
    // Slot 41 was fetched in slot 0's type.
    const float rho = t == dbm::PT_SINT32 ? static_cast<float>(_xStack.alStack[0]) : _xStack.afStack[0];
    // An integer density is converted by value, and the result is stored as a real either way.
    vPutReal(0, tabl_23b(rho, fSlotReal(SLOT_OPERAND)));
    return PodEnd::Store;
}

}  // namespace

// The index is the function number, so the table needs at least 113 entries. The 82 in the AGA-3
// log texts is not its index.
void vAddGasFlowFunctions(PodFunction* t) {
    t[78] = eNx19;
    t[79] = eAga3;
    t[112] = eTable23b;
}

}  // namespace saltrune::pod
