/*
 * Runs a control loop one call at a time: FBACT_pid_loop unpacks the instance, lets vPidStep work
 * on the copy and packs it back, and FBREAD_pid_loop takes the output from the first two bytes.
 * Until the sample period has passed, vPidStep returns early and the old output stands. At a
 * sample it forms the error, the proportional and derivative terms and the integral in integers,
 * then limits the output and corrects the integral to match. xLoadPid and vStorePid must go
 * through the fields in the same order, since position alone tells them apart.
 */
#include "pid_loop.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "os_layer.hpp"

namespace saltrune::plc {

namespace {

// In tenths, as it bounds the result of lTenths: the largest effective gain is 1000.0, and a
// negative gain becomes 0.
constexpr int32_t GAIN_MAX = 10000;
constexpr int32_t TI_FLOOR = 10000;  // the integral time of a Ti below 1

int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
// A REAL travels as its bit pattern in the word, so it is reinterpreted and not converted.
float rArg(const ArgWord* pFrame, int i) { return std::bit_cast<float>(static_cast<uint32_t>(pFrame[i])); }

// Products and sums are formed wide and held at the ends of their field,
// so extreme inputs drive the output to its limit instead of wrapping
// round to the opposite one.
int32_t lSat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
int16_t wSat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }
// The integral field holds a signed 16-bit value.
int64_t lIntegral(uint16_t u) { return static_cast<int16_t>(u); }
// Keeps the bits of the signed value: -5 is stored as 65531, and lIntegral gives -5 back.
uint16_t uIntegral(int64_t v) { return static_cast<uint16_t>(wSat16(v)); }

// trunc(r x 10.0), held inside 32 bits (NaN as 0).
int32_t lTenths(float r) {
    const double v = static_cast<double>(r) * 10.0;
    // Must come first: NaN fails both comparisons below, and converting it to an integer is
    // undefined.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A limit of 0 or less switches the clamp off. With a limit of 100, 250 gives 100 and -250 gives
// -100.
int32_t lClampLimit(int32_t v, int32_t lLimit) {
    if (lLimit <= 0) return v;
    return v > lLimit ? lLimit : v < -lLimit ? -lLimit : v;
}

// Copies byte by byte because packed fields can lie at odd offsets: uIntegral starts at byte 5,
// right behind the one-byte uInitialised.
template <class T>
void vPut(uint8_t*& p, T v) {
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
}
template <class T>
void vGet(const uint8_t*& p, T& v) {
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
}

}  // namespace

PidState xLoadPid(const uint8_t* p) {
    PidState s;
    vGet(p, s.uOutput);
    vGet(p, s.uOutputCopy);
    vGet(p, s.uInitialised);
    vGet(p, s.uIntegral);
    vGet(p, s.wRemainder);
    vGet(p, s.uLastSample);
    vGet(p, s.wPrevious);
    vGet(p, s.lPrevP);
    vGet(p, s.lElapsed);
    vGet(p, s.lPrevD);
    return s;
}

void vStorePid(uint8_t* p, const PidState& s) {
    vPut(p, s.uOutput);
    vPut(p, s.uOutputCopy);
    vPut(p, s.uInitialised);
    vPut(p, s.uIntegral);
    vPut(p, s.wRemainder);
    vPut(p, s.uLastSample);
    vPut(p, s.wPrevious);
    vPut(p, s.lPrevP);
    vPut(p, s.lElapsed);
    vPut(p, s.lPrevD);
}

void vPidStep(PidState& s, const ArgWord* f, uint32_t uNow) {
    const int32_t lMode = lArg(f, PID_MODE);
    const int32_t K = std::clamp(lTenths(rArg(f, PID_GAIN)), 0, GAIN_MAX);
    int32_t Ti = lTenths(rArg(f, PID_TI));
    // Also keeps the division by Ti below away from zero.
    if (Ti < 1) Ti = TI_FLOOR;
    const int32_t Td = lTenths(rArg(f, PID_TD));
    const bool bReverse = lArg(f, PID_REVERSE) != 0;
    const int32_t PV = lArg(f, PID_PV);
    const int32_t SP = lArg(f, PID_SP);
    const bool bManual = lArg(f, PID_MANUAL) != 0;
    const int16_t wManual = static_cast<int16_t>(lArg(f, PID_MANUAL_OUT));
    const int32_t L = lArg(f, PID_LIMIT);
    const double dPeriod = static_cast<double>(rArg(f, PID_PERIOD)) * 10.0;

    // On the first call dt is 0, so with a positive period nothing is computed until one full
    // period has passed.
    if (!s.uInitialised) {
        s.uLastSample = uNow;
        s.uInitialised = 1;
    }
    s.lElapsed = static_cast<int32_t>(uNow - s.uLastSample);
    const int32_t dt = s.lElapsed;
    if (static_cast<double>(dt) < dPeriod) {
        if (dt < 0) s.uLastSample = uNow;  // the clock went back: start the period again
        return;
    }
    s.uLastSample = uNow;

    const int32_t e = lClampLimit(lSat32(int64_t{SP} - PV), L);
    // K is in tenths: gain 1.0 gives K = 10, and an error of 500 then gives P = 10 * 500 / 1000 =
    // 5.
    const int32_t P = lSat32(int64_t{K} * e / 1000);
    int32_t D = 0;
    // The tests on dt and Td guard the two divisions below.
    if (lMode >= 2 && dt >= 1 && Td != 0) {
        const int32_t d =
            lClampLimit(lSat32(lMode == 2 ? int64_t{e} - s.wPrevious : int64_t{s.wPrevious} - PV), L);
        // The mean with the previous D smooths a jump. With K = 10, d = 2000, Td = 10, dt = 1 and
        // no previous D, the new term is 200 and D is 100.
        D = lSat32((int64_t{K} * d / Td / dt / 10 + s.lPrevD) / 2);
    }
    s.wPrevious = static_cast<int16_t>(lMode == 2 ? e : PV);

    uint16_t uOut = 0;
    if (!bManual) {
        // Trapezoidal on the proportional term.
        const int64_t a = int64_t{dt} * ((int64_t{s.lPrevP} + P) / 2) + s.wRemainder;
        s.lPrevP = P;
        // Whole units go to the integral and the rest waits for the next sample, so slow growth is
        // not lost: a = 25 with Ti = 10 adds 2 and carries 5.
        const int64_t q = a / Ti;
        s.wRemainder = static_cast<int16_t>(a - q * Ti);
        s.uIntegral = uIntegral(lIntegral(s.uIntegral) + q);
        int64_t lOut = 0;
        if (lMode == 0) {
            // Proportional only: the integral-time input is the fixed bias.
            lOut = int64_t{P} + Ti;
        } else {
            // D is added to the stored integral itself, so its effect stays after this sample.
            if (lMode == 2 || lMode == 3) s.uIntegral = uIntegral(lIntegral(s.uIntegral) + D);
            lOut = lIntegral(s.uIntegral) + P;
        }
        // Anti-windup: the integral is set so that integral + P is the limit.
        if (lOut < 0) {
            lOut = 0;
            s.uIntegral = uIntegral(-int64_t{P});
        } else if (lOut > PID_OUT_MAX) {
            lOut = PID_OUT_MAX;
            // With P = 5000 the integral becomes -905, and the sum is exactly 4095.
            s.uIntegral = uIntegral(PID_OUT_MAX - int64_t{P});
        }
        // Reverse action mirrors the limited value: 1000 becomes 3095.
        uOut = static_cast<uint16_t>(bReverse ? PID_OUT_MAX - lOut : lOut);
    } else {
        const int32_t m = std::clamp<int32_t>(wManual, 0, PID_OUT_MAX);
        uOut = static_cast<uint16_t>(m);
        // Bumpless return: the next automatic output starts from m.
        if (lMode != 0) s.uIntegral = uIntegral(int64_t{bReverse ? PID_OUT_MAX - m : m} - P);
    }
    s.uOutput = uOut;
    s.uOutputCopy = uOut;
    s.lPrevD = D;
}

// Has to cover the bytes vStorePid writes; a field added there needs a larger instance.
uint32_t FBINIT_pid_loop(uint16_t) { return PID_INSTANCE; }

void FBACT_pid_loop(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    PidState s = xLoadPid(pData);
    vPidStep(s, static_cast<const ArgWord*>(pArgs), get_sys_time() / 10);
    vStorePid(pData, s);
}

// Relies on uOutput being packed first in the instance.
void FBREAD_pid_loop(uint16_t, uint8_t* pData, uint16_t, ArgWord* pResult) {
    if (!pData || !pResult) return;
    uint16_t u = 0;
    std::memcpy(&u, pData, sizeof u);
    *pResult = static_cast<uint32_t>(int32_t{static_cast<int16_t>(u)});
}

FblAction fbldef_pid_loop(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "PID_LOOP");
    *pInit = &FBINIT_pid_loop;
    *pRead = &FBREAD_pid_loop;
    return &FBACT_pid_loop;
}

}  // namespace saltrune::plc
