// Pod functions: diagnostics, shell, alarm and scaling.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/paths.hpp"

namespace saltrune::pod {
namespace {

using namespace dbm;

// The handlers work on the value in slot 0, in the type _xStack.fLastType names, with their
// parameter in SLOT_OPERAND, and end with PodEnd::Store on every path. Formatting, shell, logging
// and edge detection need only the stack and process state. eEngScale and eMinMaxAlarm fetch a
// block of four registers from the database through the run's message buffer, and the alarm then
// writes its new state back through the same buffer. Failures show up as log lines or marker
// values, not as a different return. vAddDiagFunctions enters the handlers in the function table.
bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }
// A null pRtu is allowed and adds no category bits.
uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}

// ------------------------------------------------------------- FormtPrnt

// Width and precision a format may ask for: the text holds 255 at most.
constexpr int FORMAT_FIELD_MAX = 255;

// The pod's format rebuilt for the value of type t: exactly one
// conversion of that type's kind, its length modifier the one the value
// is handed over with. False for anything else ("%n", "*", positional
// arguments, a second conversion, an oversized field).
bool bCheckFormat(const char* f, uint8_t t, std::string& out) {
    out.clear();
    // snprintf is handed exactly one value, so the count has to end at exactly one.
    int iConversions = 0;
    for (const char* p = f; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            // The pair stays doubled because out is itself used as a format later. It takes no
            // argument and is not counted.
            out += "%%";
            ++p;
            continue;
        }
        std::string spec = "%";
        ++p;
        while (*p && std::strchr("-+ #0", *p)) spec += *p++;
        // Copies the digits of a width or precision into spec. Giving up at the fourth digit keeps
        // v from overflowing; no digits at all count as 0 and pass, since both fields are
        // optional. "%255s" is accepted and "%256s" is not.
        auto number = [&]() {
            int v = 0, k = 0;
            while (*p >= '0' && *p <= '9') {
                v = v * 10 + (*p - '0');
                spec += *p++;
                if (++k > 3) return false;
            }
            return v <= FORMAT_FIELD_MAX;
        };
        if (!number()) return false;
        if (*p == '.') {
            spec += *p++;
            if (!number()) return false;
        }
        // Length modifiers the pod may have written; the value's own is put in.
        while (*p && std::strchr("hlLqjzt", *p)) ++p;
        // A "*" was not taken by any step above, so it arrives here as the conversion character
        // and is refused by the switch.
        const char c = *p;
        // This must come before the switch: strchr also finds the terminating zero, so a format
        // that ends in the middle of a conversion would otherwise count as valid.
        if (!c) return false;
        switch (t) {
        case PT_SINT32:
            // "c" is allowed here because it takes an int; the 64-bit case leaves it out, as its
            // value is passed as long long.
            if (!std::strchr("diouxXc", c)) return false;
            break;
        case PT_LONG64:
            if (!std::strchr("diouxX", c)) return false;
            // Matches the long long cast in eFormtPrnt: "%5ld" has lost its own "l" above and
            // leaves as "%5lld".
            spec += "ll";
            break;
        case PT_REAL32:
        case PT_REAL64:
            if (!std::strchr("fFeEgGaA", c)) return false;
            break;
        case PT_STRING256:
            if (c != 's') return false;
            break;
        default: return false;
        }
        spec += c;
        out += spec;
        if (++iConversions > 1) return false;
    }
    // A text without a conversion is refused as well, so plain text cannot be used as a format.
    return iConversions == 1;
}

PodEnd eFormtPrnt(PodRun& run) {
    const uint8_t t = _xStack.fLastType;
    if (!bStackType(t)) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): LastType = %d? ", run.uRow, t);
        return PodEnd::Store;
    }
    char sFormat[TEXT_SIZE];
    // The scan in bCheckFormat runs to the terminator, so the copy gets one by force.
    std::memcpy(sFormat, _xStack.aSStack[SLOT_OPERAND], TEXT_SIZE);
    sFormat[TEXT_SIZE - 1] = 0;
    std::string f;
    char s[TEXT_SIZE] = {};
    if (!bCheckFormat(sFormat, t, f)) {
        // s is still empty here, so a refused format leaves an empty text in slot 0, not the old
        // value.
        vVxDiagLog(DIAG_STATUS, "POD_FORMAT(%u): format refused for type %d: %s", run.uRow, t, sFormat);
    } else {
        // The format was checked above: one conversion of the value's type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        switch (t) {
        case PT_SINT32: std::snprintf(s, sizeof s, f.c_str(), _xStack.alStack[0]); break;
        case PT_REAL32: std::snprintf(s, sizeof s, f.c_str(), static_cast<double>(_xStack.afStack[0])); break;
        case PT_REAL64: std::snprintf(s, sizeof s, f.c_str(), _xStack.aFStack[0]); break;
        case PT_LONG64: std::snprintf(s, sizeof s, f.c_str(), static_cast<long long>(_xStack.aLStack[0])); break;
        // This is the text case, since bCheckFormat has refused types other than the five it
        // knows. The copy makes sure the text ends inside the buffer.
        default: {
            char v[TEXT_SIZE];
            std::memcpy(v, _xStack.aSStack[0], TEXT_SIZE);
            v[TEXT_SIZE - 1] = 0;
            std::snprintf(s, sizeof s, f.c_str(), v);
            break;
        }
        }
#pragma GCC diagnostic pop
    }
    // The result is text whatever type came in, and snprintf has already cut it to a slot.
    vPutText(0, s);
    return PodEnd::Store;
}

// -------------------------------------------------------------- RunShell

PodEnd eRunShell(PodRun& run) {
    // Slot 0 has to hold the command as text. With a number there nothing is started and the value
    // stays.
    switch (_xStack.fLastType) {
    case PT_STRING256: break;
    case PT_SINT32: vVxDiagLog(DIAG_STATUS, "POD_BASH_SH(%u): system() with INTEGER?", run.uRow); return PodEnd::Store;
    case PT_REAL32: vVxDiagLog(DIAG_STATUS, "POD_BASH_SH(%u): system() with REAL?", run.uRow); return PodEnd::Store;
    default:
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): LastType = %d? ", run.uRow, _xStack.fLastType);
        return PodEnd::Store;
    }
    const std::string sCmd(_xStack.aSStack[0], strnlen(_xStack.aSStack[0], TEXT_SIZE - 1));
    const std::string sArg(_xStack.aSStack[SLOT_OPERAND], strnlen(_xStack.aSStack[SLOT_OPERAND], TEXT_SIZE - 1));
    // The source is the command; the operand may come from a register a
    // host wrote, so it goes to the shell as one word.
    const std::string sLine = sCmd + " " + sShellQuote(sArg);
    if (bPaced(run)) vVxDiagLog(DIAG_DISPLAY, "SysCmd--> %s %s 3xx=%d", sCmd.c_str(), sArg.c_str(), _fLinux3xx);
    const int rc = iRunShell(sLine);
    // The status as the wait gives it: exit code x 256, -1 for no normal end.
    const int32_t lStatus = rc < 0 ? -1 : rc * 256;
    // The command in slot 0 is replaced by an integer: an exit code of 2 is stored as 512.
    vPutInt(0, lStatus);
    if (bPaced(run)) vVxDiagLog(DIAG_DISPLAY, "SysCmd Code--> %d", lStatus);
    // This line shows the command with the quoted operand as the shell got it, while the trace
    // before the run shows the bare operand.
    if (run.pPod && run.pPod->wPace > 9)
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Shell( %s )=%d", sLine.c_str(), lStatus);
    return PodEnd::Store;
}

// --------------------------------------------------------------- DIAGLOG

PodEnd eDiagLog(PodRun& run) {
    // The handler only reads slot 0, so the logged value passes through unchanged.
    char sLabel[13];
    vOperandText(run.row, sLabel);
    const unsigned uPod = run.uPodNumber, uRow = run.uRow;
    const int32_t lSrc = run.row.lSrc();
    switch (_xStack.fLastType) {
    case PT_SINT32:
        vVxDiagLog(DIAG_STATUS, "POD[%u] %s SrcInt(%d)=%d Row=%u", uPod, sLabel, lSrc, _xStack.alStack[0], uRow);
        break;
    case PT_REAL32:
        vVxDiagLog(DIAG_STATUS, "POD[%u] %s SrcIEEE(%d)=%g Row=%u", uPod, sLabel, lSrc,
                   static_cast<double>(_xStack.afStack[0]), uRow);
        break;
    case PT_STRING256:
        // The precision bounds how far the text is read.
        vVxDiagLog(DIAG_STATUS, "POD[%u] %s SrcString(%d)=%.255s Row=%u", uPod, sLabel, lSrc, _xStack.aSStack[0],
                   uRow);
        break;
    case PT_REAL64:
        vVxDiagLog(DIAG_STATUS, "POD[%u] %s SrcDOUBLE(%d)=%g Row=%u", uPod, sLabel, lSrc, _xStack.aFStack[0], uRow);
        break;
    case PT_LONG64:
        vVxDiagLog(DIAG_STATUS, "POD[%u] %s SrcSINT64(%d)=%lld Row=%u", uPod, sLabel, lSrc,
                   static_cast<long long>(_xStack.aLStack[0]), uRow);
        break;
    default: vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): Unsupport DiagLog Type=%d", uRow, _xStack.fLastType); break;
    }
    return PodEnd::Store;
}

// ------------------------------------------------------------- EdgeDetct

// Whether the value seen by each cell's last run was non-zero; shared by
// every pod and RTU for the life of the process.
constexpr int EDGE_CELLS = 110;
// Cells start at zero, so a non-zero value on the first run already counts as a rising edge.
uint8_t _abEdges[EDGE_CELLS + 1] = {};

// The operand's size picks the cell and its sign the direction, rising for 0 and above, falling
// below 0. Values 0, 7, 7, 0 give 0, -1, 0, 0 with operand 3 and 0, 0, 0, -1 with operand -3.
PodEnd eEdgeDetct(PodRun&) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    const int32_t k = _xStack.alStack[SLOT_OPERAND];
    // Widened first because the lowest 32-bit value has no positive counterpart.
    const int64_t c = k < 0 ? -static_cast<int64_t>(k) : k;
    // A number without a cell reports no edge and stores nothing.
    if (c >= EDGE_CELLS) {
        vPutInt(0, 0);
        return PodEnd::Store;
    }
    // The old state must be read before the cell is overwritten. Operands 5 and -5 use the same
    // cell, so a second row on it compares with what the first has just stored.
    const bool bOld = _abEdges[c] != 0, bNow = _xStack.alStack[0] != 0;
    _abEdges[c] = bNow;
    const bool bEdge = k >= 0 ? (!bOld && bNow) : (bOld && !bNow);
    vPutInt(0, bEdge ? -1 : 0);
    return PodEnd::Store;
}

// -------------------------------------------------------------- EngScale

// Marker values of a scaling that could not be done.
constexpr float ENG_NOT_SENT = -999.998f;
// The request went out but no complete, good answer came back.
constexpr float ENG_NO_DATA = -999.999f;
// Slot 0 held neither a 32-bit integer nor a 32-bit real.
constexpr float ENG_BAD_TYPE = -999.997f;
// The block holds offset, gain, bias and numerator, in that order.
constexpr int32_t SCALE_REGS = 4;

PodEnd eEngScale(PodRun& run) {
    const uint8_t t = _xStack.fLastType;
    if (t != PT_SINT32 && t != PT_REAL32) {
        vPutReal(0, ENG_BAD_TYPE);
        return PodEnd::Store;
    }
    // Integers are scaled as float, which is exact up to 16777216 in size; 16777217 is already
    // rounded.
    const float v0 = t == PT_SINT32 ? static_cast<float>(_xStack.alStack[0]) : _xStack.afStack[0];
    const int32_t lAddress =
        uSlotType(SLOT_OPERAND) == PT_REAL32 ? lTrunc32(_xStack.afStack[SLOT_OPERAND]) : _xStack.alStack[SLOT_OPERAND];
    ModuleMessage& m = *run.pMsg;
    Exchange& ex = xPodExchange();
    const DbmReadRequest q{run.pRtu ? run.pRtu->lAddress : 0, lAddress, SCALE_REGS};
    const size_t uSend = uReadRequest(m, MT_POD_DBM, ex.port().iOwnQid(), q, false);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = ex.lAskMatching(m, _iDbmMSQID, uSend, MSG_TEXT_MAX, [&](const ModuleMessage& a, ssize_t len) {
        // Decides which message ends the wait. A refusal to a read is taken without looking at its
        // address, and an answer whose echo cannot be read is left for eJudge. A readable echo
        // must name our address, so an answer for a different address is passed over.
        if (!bAnswerTo(a, CMD_READ_DATA)) return false;
        if (bRefused(a)) return true;
        ByteReader r = a.received(static_cast<size_t>(len));
        DbmReadRequest echo;
        return !echo.bRead(r) || echo.iAddress == lAddress;
    }, o);
    // A failed send is sorted out before eJudge so that it gets its own marker.
    if (n == ASK_SEND_FAILED) {
        vPutReal(0, ENG_NOT_SENT);
        return PodEnd::Store;
    }
    // All four values must have come: a shorter answer is no data.
    if (eJudge(m, n, DbmReadRequest::SIZE + 4 * SCALE_REGS) != Answer::Good) {
        vPutReal(0, ENG_NO_DATA);
        return PodEnd::Store;
    }
    ByteReader r = m.received(static_cast<size_t>(n));
    r.bSkip(DbmReadRequest::SIZE);
    const float fOffset = r.f32(), fGain = r.f32(), fBias = r.f32();
    // Taken as raw bits because only the all-zero pattern means that there is no numerator.
    const uint32_t uNumerator = r.u32();
    float v = v0;
    if (uNumerator != 0) {
        float fNumerator;
        std::memcpy(&fNumerator, &uNumerator, 4);
        // With a numerator the value is inverted first: 4 with a numerator of 100 becomes 25. A
        // value of 0 stays 0 instead of being a divisor.
        v = v == 0.0f ? 0.0f : fNumerator / v;
    }
    // The offset is added before the gain and the bias after it: 25 with offset -5, gain 2 and
    // bias 1 gives 41.
    vPutReal(0, (v + fOffset) * fGain + fBias);
    return PodEnd::Store;
}

// ----------------------------------------------------------- MinMaxAlarm

constexpr int32_t ALARM_REGS = 4;
// The numbers are stored in the block's third register and tested there as bits 1 and 2, so they
// cannot be changed freely.
enum AlarmState : int32_t { ALARM_NONE = 0, ALARM_LOW = 1, ALARM_HIGH = 2 };

// 64-bit integers are left out because the block's registers are read as 32-bit words.
bool bIntegerType(uint32_t t) {
    return t == PT_BOOLEAN || t == PT_SINT8 || t == PT_UINT8 || t == PT_SINT16 || t == PT_UINT16 ||
           t == PT_SINT32 || t == PT_UINT32;
}

// The new state of v against the block, clamping v to the limit it
// passed; old low and high are the block's state as it read.
template <class T>
int32_t lAlarmState(T& v, T tMin, T tMax, T tHst, bool bWasLow, bool bWasHigh) {
    // The limits are tested before the old state, so a value can go straight from low to high
    // alarm.
    if (v < tMin) {
        v = tMin;
        return ALARM_LOW;
    }
    if (v > tMax) {
        v = tMax;
        return ALARM_HIGH;
    }
    // Back inside the limits, an alarm holds until the value has moved away by the hysteresis.
    // With a minimum of 10 and a hysteresis of 2, 11 stays low and 12 clears it; v is not clamped
    // then. If both old bits are set, low decides.
    if (bWasLow) return v < tMin + tHst ? ALARM_LOW : ALARM_NONE;
    if (bWasHigh) return v > tMax - tHst ? ALARM_HIGH : ALARM_NONE;
    return ALARM_NONE;
}

PodEnd eMinMaxAlarm(PodRun& run) {
    const uint8_t t = _xStack.fLastType;
    if (t == PT_STRING256) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): TEXT MIN_MAX %.255s", run.uRow, _xStack.aSStack[SLOT_OPERAND]);
        return PodEnd::Store;
    }
    if (t != PT_SINT32 && t != PT_REAL32) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR: MIN_MAX LastType = %d? ", t);
        return PodEnd::Store;
    }
    const int32_t lAddress = lSlotInt(SLOT_OPERAND);
    ModuleMessage& m = *run.pMsg;
    const ssize_t n = lPodReadTyped(run, lAddress, ALARM_REGS);
    TypedItem reg[ALARM_REGS];
    // k stays 0 when the read fails, so the one test below covers failed and short answers alike.
    size_t k = 0;
    if (n >= 0) {
        ByteReader r = m.received(static_cast<size_t>(n));
        r.bSkip(DbmReadRequest::SIZE);
        eWalkReadTyped(r, [&](const TypedItem& it) {
            reg[k++] = it;
            return true;
        }, nullptr, ALARM_REGS);
    }
    if (k < ALARM_REGS) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "ERROR-%u: Min/Max Get Params 0x%x bytes", run.uRow, m.uCmd);
        vVxDiagHex(DIAG_DUMP, &m, 64);
        return PodEnd::Store;
    }
    // The first register decides for the whole block whether it is real or integer.
    const uint32_t uType = reg[0].uType();
    const bool bRealBlock = uType == PT_REAL32;
    if (!bRealBlock && !bIntegerType(uType)) {
        vVxDiagLog(DIAG_STATUS, "Min/Max(%u) Unsupported type %u", run.uRow, uType);
        return PodEnd::Store;
    }
    // Every register of the block is read as the first one's type.
    int32_t l[ALARM_REGS];
    // Each register is kept as an integer and as a float, because the comparison may run in
    // either, depending on slot 0 and the block.
    float f[ALARM_REGS];
    for (int i = 0; i < ALARM_REGS; ++i) {
        ByteReader r(reg[i].value.data(), reg[i].value.size());
        const uint32_t w = r.u32();
        l[i] = static_cast<int32_t>(w);
        std::memcpy(&f[i], &w, 4);
        // In an integer block the float is the converted number, not the same bits. The detour
        // through double keeps large unsigned values positive.
        if (!bRealBlock) f[i] = static_cast<float>(uType == PT_UINT32 ? static_cast<double>(w) : l[i]);
    }
    enum { MIN = 0, MAX = 1, MSK = 2, HST = 3 };
    // A real block holds the state as the number 1.0 or 2.0, an integer block as bits.
    const bool bWasLow = bRealBlock ? f[MSK] == 1.0f : (l[MSK] & 1) != 0;
    const bool bWasHigh = bRealBlock ? f[MSK] == 2.0f : (l[MSK] & 2) != 0;
    int32_t lState;
    if (t == PT_REAL32) {
        if (bPaced(run))
            vVxDiagLog(DIAG_STATUS, "Stk=%g Min=%g Max=%g Msk=%g Hst=%g", static_cast<double>(_xStack.afStack[0]),
                       static_cast<double>(f[MIN]), static_cast<double>(f[MAX]), static_cast<double>(f[MSK]),
                       static_cast<double>(f[HST]));
        float v = _xStack.afStack[0];
        lState = lAlarmState(v, f[MIN], f[MAX], f[HST], bWasLow, bWasHigh);
        vPutReal(0, v);
    } else if (bRealBlock) {
        const float fSrc = static_cast<float>(_xStack.alStack[0]);
        float v = fSrc;
        lState = lAlarmState(v, f[MIN], f[MAX], f[HST], bWasLow, bWasHigh);
        // Unclamped values are not written back, so a large integer does not lose digits on its
        // way through float.
        if (v != fSrc) vPutInt(0, lTrunc32(v));  // clamped: the limit as an integer
    } else {
        // 64 bits hold unsigned limits up to 4294967295 as well as negative values, and leave room
        // for adding the hysteresis.
        int64_t v = _xStack.alStack[0];
        const int64_t lMin = uType == PT_UINT32 ? static_cast<uint32_t>(l[MIN]) : l[MIN];
        const int64_t lMax = uType == PT_UINT32 ? static_cast<uint32_t>(l[MAX]) : l[MAX];
        lState = lAlarmState<int64_t>(v, lMin, lMax, l[HST], bWasLow, bWasHigh);
        vPutInt(0, static_cast<int32_t>(v));
    }
    // The state goes back without waiting; a failed send is not told.
    WriteRequest w(m, MT_POD_DBM, -1, run.pRtu ? run.pRtu->lAddress : 0);
    // The request is built in the buffer that held the answer, which is possible because the
    // limits were already copied out. Only the state register is written.
    w.bBlock(lAddress + MSK);
    // The state is written in the block's own type, so the next run reads it back as the same
    // state.
    if (bRealBlock) {
        const float fState = static_cast<float>(lState);
        uint32_t uBits;
        std::memcpy(&uBits, &fState, 4);
        w.bValue(uBits);
    } else {
        w.bValue(lState);
    }
    const size_t uLen = w.uFinish();
    if (uLen != 0) xPodExchange().iTell(m, _iDbmMSQID, uLen);
    return PodEnd::Store;
}

}  // namespace

// The table must reach at least index 150. Only the entries named here are set.
void vAddDiagFunctions(PodFunction* t) {
    t[17] = eFormtPrnt;
    t[20] = eRunShell;
    t[27] = eDiagLog;
    t[118] = eEdgeDetct;
    t[138] = eEngScale;
    t[150] = eMinMaxAlarm;
}

}  // namespace saltrune::pod
