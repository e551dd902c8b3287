#include "pid_loop.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "os_layer.hpp"

namespace saltrune::plc {

namespace {

constexpr int32_t GAIN_MAX = 10000;
constexpr int32_t TI_FLOOR = 10000;  // the integral time of a Ti below 1

int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
float rArg(const ArgWord* pFrame, int i) { return std::bit_cast<float>(static_cast<uint32_t>(pFrame[i])); }

// The products and sums wrap at 32 bits as the controller's integer
// arithmetic does; extreme inputs give wrapped numbers, never a fault.
int32_t lAdd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t lSub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t lMul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
// Truncated toward zero; the one quotient that does not fit wraps.
int32_t lDiv(int32_t a, int32_t b) {
    if (b == 0) return 0;
    if (b == -1) return lSub(0, a);
    return a / b;
}

// trunc(r x 10.0), held inside 32 bits (NaN as 0).
int32_t lTenths(float r) {
    const double v = static_cast<double>(r) * 10.0;
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t lClampLimit(int32_t v, int32_t lLimit) {
    if (lLimit <= 0) return v;
    return v > lLimit ? lLimit : v < -lLimit ? -lLimit : v;
}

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
    if (Ti < 1) Ti = TI_FLOOR;
    const int32_t Td = lTenths(rArg(f, PID_TD));
    const bool bReverse = lArg(f, PID_REVERSE) != 0;
    const int32_t PV = lArg(f, PID_PV);
    const int32_t SP = lArg(f, PID_SP);
    const bool bManual = lArg(f, PID_MANUAL) != 0;
    const int16_t wManual = static_cast<int16_t>(lArg(f, PID_MANUAL_OUT));
    const int32_t L = lArg(f, PID_LIMIT);
    const double dPeriod = static_cast<double>(rArg(f, PID_PERIOD)) * 10.0;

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

    const int32_t e = lClampLimit(lSub(SP, PV), L);
    const int32_t P = lMul(K, e) / 1000;
    int32_t D = 0;
    if (lMode >= 2 && dt >= 1 && Td != 0) {
        const int32_t d = lClampLimit(lMode == 2 ? lSub(e, s.wPrevious) : lSub(s.wPrevious, PV), L);
        D = lDiv(lAdd(lDiv(lDiv(lDiv(lMul(K, d), Td), dt), 10), s.lPrevD), 2);
    }
    s.wPrevious = static_cast<int16_t>(lMode == 2 ? e : PV);

    uint16_t uOut = 0;
    if (!bManual) {
        // Trapezoidal on the proportional term.
        const int32_t a = lAdd(lMul(dt, lDiv(lAdd(s.lPrevP, P), 2)), s.wRemainder);
        s.lPrevP = P;
        const int32_t q = lDiv(a, Ti);
        s.wRemainder = static_cast<int16_t>(lSub(a, lMul(q, Ti)));
        s.uIntegral = static_cast<uint16_t>(lAdd(s.uIntegral, q));
        if (lMode == 0) {
            // Proportional only: the integral-time input is the fixed bias.
            uOut = static_cast<uint16_t>(lAdd(P, Ti));
        } else {
            if (lMode == 2 || lMode == 3) s.uIntegral = static_cast<uint16_t>(lAdd(s.uIntegral, D));
            uOut = static_cast<uint16_t>(lAdd(s.uIntegral, P));
        }
        const int16_t wOut = static_cast<int16_t>(uOut);
        if (wOut < 0) {
            uOut = 0;
            s.uIntegral = static_cast<uint16_t>(lSub(0, P));
        } else if (wOut > PID_OUT_MAX) {
            uOut = PID_OUT_MAX;
            s.uIntegral = static_cast<uint16_t>(lSub(PID_OUT_MAX, P));
        }
        if (bReverse) uOut = static_cast<uint16_t>(PID_OUT_MAX - uOut);
    } else {
        const int32_t m = std::clamp<int32_t>(wManual, 0, PID_OUT_MAX);
        uOut = static_cast<uint16_t>(m);
        // Bumpless return: the next automatic output starts from m.
        if (lMode != 0) s.uIntegral = static_cast<uint16_t>(lSub(bReverse ? PID_OUT_MAX - m : m, P));
    }
    s.uOutput = uOut;
    s.uOutputCopy = uOut;
    s.lPrevD = D;
}

uint32_t FBINIT_pid_loop(uint16_t) { return PID_INSTANCE; }

void FBACT_pid_loop(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    PidState s = xLoadPid(pData);
    vPidStep(s, static_cast<const ArgWord*>(pArgs), get_sys_time() / 10);
    vStorePid(pData, s);
}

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
