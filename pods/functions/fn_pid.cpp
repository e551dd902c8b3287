// Pod functions: PID loops. "PID Loop" reads the loop's eleven registers
// and runs one step of `pid`, which times itself by the shared tick clock.
#include "fn_pid.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>

#include "fn_archive.hpp"
#include "fn_time.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::pod {

PidLoop axPidLoop[PID_LOOPS];
PidClock xPidClock;

namespace {

using namespace dbm;

constexpr int32_t US_PER_TICK = 100000;
constexpr int32_t GAP_MAX_SEC = 20;
constexpr int32_t GAIN_MAX = 10000;
constexpr int32_t RESET_DEFAULT = 10000;
constexpr int32_t PID_DISABLED = -99;
constexpr int32_t PID_NOT_INTEGERS = -2;

// Saturating, so registers at the ends of their range cannot overflow.
int64_t llAdd(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}
int64_t llMul(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t llClamp(int64_t v, int64_t lLimit) { return lLimit > 0 ? std::clamp(v, -lLimit, lLimit) : v; }

// Moves the shared tick count on by the tenths since the previous call
// (seconds taken from their low 16 bits, at most 20 of them). What is
// left below a tenth stays on the clock for the next call; a gap out of
// that span starts again from now.
uint8_t uTickNow() {
    PidClock& c = xPidClock;
    const timespec now = pfnPodClock();
    const int32_t lNowUs = static_cast<int32_t>(now.tv_nsec / 1000);
    int32_t lSec = static_cast<int16_t>(static_cast<uint16_t>(now.tv_sec) - static_cast<uint16_t>(c.llSec));
    int32_t lUs = lNowUs - c.lUsec;
    if (lUs < 0) {
        lUs += 1000000;
        --lSec;
    }
    const bool bInSpan = lSec >= 0 && lSec <= GAP_MAX_SEC;
    lSec = std::clamp(lSec, 0, GAP_MAX_SEC);
    const int32_t lTenths = lUs / US_PER_TICK;
    c.bTick = static_cast<uint8_t>(c.bTick + 10 * lSec + lTenths);
    const int32_t lLeft = bInSpan ? lUs - lTenths * US_PER_TICK : 0;
    c.llSec = now.tv_sec;
    c.lUsec = lNowUs - lLeft;
    if (c.lUsec < 0) {
        c.lUsec += 1000000;
        --c.llSec;
    }
    return c.bTick;
}

}  // namespace

void pid(int32_t (&v)[PID_REGS]) {
    const uint8_t bTick = uTickNow();
    const int32_t lLoop = v[PID_LOOP] >= 0 && v[PID_LOOP] < PID_LOOPS ? v[PID_LOOP] : PID_LOOPS - 1;
    PidLoop& l = axPidLoop[lLoop];
    const int32_t lMode = v[PID_MODE];
    const int64_t llGain = std::clamp(v[PID_GAIN], 0, GAIN_MAX);
    const int64_t llReset = v[PID_RESET] <= 0 ? RESET_DEFAULT : v[PID_RESET];
    const int64_t llManualOut = std::clamp(v[PID_MANUAL_OUT], 0, PID_OUT_MAX);
    const bool bReverse = v[PID_REVERSE] != 0;
    const int64_t llPv = v[PID_PV];
    const int64_t llLimit = v[PID_ERR_LIMIT];

    if (!l.bRunning) {
        l.wLastTick = bTick;
        l.bRunning = 1;
    }
    int32_t lDt = static_cast<int32_t>(bTick) - static_cast<int32_t>(l.wLastTick);
    if (lDt < 0) lDt += 256;
    l.wLastTick = bTick;

    const int64_t llError = llClamp(static_cast<int64_t>(v[PID_SP]) - llPv, llLimit);
    const int64_t llProp = llError * llGain / 1000;
    int64_t llDout = 0;
    if (lMode >= 2 && lDt > 0) {
        const int64_t llDerr = llClamp(lMode == 2 ? llError - l.llPrevError : l.llPrevError - llPv, llLimit);
        llDout = llMul(llMul(llDerr, llGain), v[PID_RATE]) / 1000 / lDt;
    }
    l.llPrevError = lMode == 2 ? llError : llPv;

    int64_t llOut;
    if (v[PID_MANUAL] != 0) {
        // The integral follows, so the return to automatic starts from this output.
        llOut = llManualOut;
        if (lMode != 0) l.llIntegral = (bReverse ? PID_OUT_MAX - llManualOut : llManualOut) - llProp;
    } else {
        const int64_t x = llAdd(llMul((l.llPrevProp + llProp) / 2, lDt), l.llRemainder);
        l.llPrevProp = llProp;
        const int64_t llInc = x / llReset;
        l.llRemainder = x - llInc * llReset;
        l.llIntegral = llAdd(l.llIntegral, llInc);
        if (lMode == 0) {
            llOut = llProp + llReset;
        } else {
            if (lMode == 2 || lMode == 3) l.llIntegral = llAdd(l.llIntegral, llDout);
            llOut = llAdd(l.llIntegral, llProp);
        }
        // Anti-windup: the integral takes what the output cannot.
        if (llOut < 0) {
            l.llIntegral = llAdd(l.llIntegral, -llOut);
            llOut = 0;
        } else if (llOut > PID_OUT_MAX) {
            l.llIntegral = llAdd(l.llIntegral, -(llOut - PID_OUT_MAX));
            llOut = PID_OUT_MAX;
        }
        if (bReverse) llOut = PID_OUT_MAX - llOut;
    }
    l.wOutput = static_cast<uint16_t>(llOut);
    v[0] = static_cast<int32_t>(llOut);
}

namespace {

uint16_t uRtuCode(const PodRtu* p, uint16_t uLevel) {
    return static_cast<uint16_t>((p ? p->wCategory : 0) | uLevel);
}

// The block's values; false when its first register is not an integer.
// Registers the reply did not bring read as 0 (the read clears the buffer
// behind its request), and so does an error answer's.
bool bPidBlock(const ModuleMessage& m, int32_t (&v)[PID_REGS]) {
    ByteReader r(m.abData, MSG_PAYLOAD_MAX);
    r.bSkip(DbmReadRequest::SIZE);
    uint32_t uFirstType = 0;
    size_t n = 0;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        if (n == 0) uFirstType = it.uType();
        ByteReader w(it.value.data(), it.value.size());
        const int32_t l = w.i32();
        v[n++] = w.bOk() ? l : 0;
        return true;
    }, nullptr, PID_REGS);
    for (; n < PID_REGS; ++n) v[n] = 0;
    return uFirstType >= PT_SINT16 && uFirstType <= PT_UINT32;
}

PodEnd ePidLoop(PodRun& run) {
    PodStack& s = _xStack;
    const int iRow = static_cast<int>(run.uRow);
    if (s.fLastType != PT_SINT32) return PodEnd::Store;
    if (s.alStack[0] == 0) {
        vPutInt(0, PID_DISABLED);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    const int32_t iRtu = run.pRtu ? run.pRtu->lAddress : 0;
    const int16_t r = wReadPodRtdb(_iDbmMSQID, iRtu, s.alStack[SLOT_OPERAND], PID_REGS, &m);
    // An error answer is taken as it came: only its first item is judged.
    const bool bErrorAnswer = r == -4 && bRefusedReply(m);
    if (r == -4 && !bErrorAnswer) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR: pid_loop msgrcv(%d): %m", iRow);
        return PodEnd::EndRun;
    }
    if (r != 0 && !bErrorAnswer) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR: pid_loop msgsnd(%d): %m", iRow);
        return PodEnd::EndRun;
    }
    int32_t v[PID_REGS];
    if (!bPidBlock(m, v)) {
        vVxDiagLog(DIAG_STATUS, "POD_PID_LOOP(%d) CfgRegs not INTegers", iRow);
        vPutInt(0, PID_NOT_INTEGERS);
        return PodEnd::Store;
    }
    vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "POD_PID_LOOP(%d) Evt@%d for Data@%d", iRow, s.alStack[0],
               s.alStack[SLOT_OPERAND]);
    pid(v);
    vPutInt(0, v[0]);
    return PodEnd::Store;
}

}  // namespace

void vAddPidFunctions(PodFunction* t) { t[77] = ePidLoop; }

}  // namespace saltrune::pod
