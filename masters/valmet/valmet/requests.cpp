// Series 5 requests: a poll record or a host write becomes the four bytes
// of a request (the check is appended when it is sent), with the reply
// length it awaits. No I/O here; the clock is the caller's.
#include <algorithm>
#include <cstdint>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "series5.hpp"

namespace valmet {

namespace {

constexpr uint8_t uAddressByte(uint8_t bRtu) { return static_cast<uint8_t>((bRtu & 0x7F) | 0x80); }

bool bIsAccumulator(uint8_t f) { return f == FN_ACCM_FRZ || f == FN_ACCM_RST || f == FN_ACCM_BOTH; }

void vSet(uint8_t* p, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    p[0] = b0;
    p[1] = b1;
    p[2] = b2;
    p[3] = b3;
}

// Highest AO value: 12 bits, the high four sharing byte 2 with the point.
constexpr int32_t AO_MAX = 0x0FFF;
// Digital outputs the one point byte of a DO frame addresses.
constexpr int32_t DO_LAST = 255;
// StatusClr bits a write from 301 reaches.
constexpr int32_t CLEAR_FIRST = 301, CLEAR_LAST = 308;
// Pulse outputs: two addresses each from 40171, four of them.
constexpr int32_t PULSE_FIRST = 40171, PULSE_LAST = 40178;
constexpr int32_t ADDRESS_MAX = 65535;

}  // namespace

int iPollReplyLength(uint8_t bFunction, uint16_t wCount, const State& st) {
    switch (bFunction) {
    case FN_SCAN_AI:
    case FN_SCAN_PI:
    case FN_AO_SCAN: return 2 * wCount + 5;
    case FN_SCAN_DI: return (wCount + 7) / 8 + 5;
    case FN_ACCM_FRZ:
    case FN_ACCM_RST:
    case FN_ACCM_BOTH: return 7;
    case FN_COS_DUMP: return 2 * st.bEventCount + 5;
    case FN_STATUS_CLR: return 10;
    case FN_CFG_RQST: return 8;
    case FN_ABE_CNT: return 6;
    case FN_ABE_READ: return 3 * st.bAbeCount + 5;
    case FN_TIME_SYNC: return 7;
    case FN_TSCOS_DUMP: return 4 * st.bEventCount + 5;
    default: return -1;
    }
}

Built eBuildPoll(State& st, uint8_t bRtu, rc::PollRecord& rec, uint32_t uNow) {
    st.bSkip = false;
    st.bSecond = false;
    st.bBroadcast = false;
    if (rec.wFunction == FUNCTION_LOG_AREA || rec.wFunction > 0xFF) return Built::NotAPoll;
    const uint8_t f = static_cast<uint8_t>(rec.wFunction);
    if (iPollReplyLength(f, rec.wCount, st) < 0) return Built::NotAPoll;

    uint8_t* b = st.abTx;
    vSet(b, uAddressByte(bRtu), f, static_cast<uint8_t>(rec.wStart), static_cast<uint8_t>(rec.wCount));
    if (st.bCosAck) b[1] = static_cast<uint8_t>((b[1] & 0x7F) | BIT_COS_ACK);
    if (st.bAbeAck) b[1] |= BIT_ABE_ACK;
    st.bTxLen = 4;
    int iExpected = iPollReplyLength(f, rec.wCount, st);

    switch (f) {
    case FN_SCAN_AI:
    case FN_SCAN_PI:
    case FN_AO_SCAN:
        // One byte carries the count, and the reply must fit the frame.
        if (iExpected > static_cast<int>(REPLY_ROOM) || rec.wCount > 0xFF) return Built::TooLarge;
        break;
    case FN_SCAN_DI:
        if (rec.wCount + 7 > 0xFF) return Built::TooLarge;
        b[2] = static_cast<uint8_t>(rec.wStart & 0xF8);
        b[3] = static_cast<uint8_t>((rec.wCount + 7) & 0xF8);
        break;
    case FN_COS_DUMP:
    case FN_TSCOS_DUMP: {
        // Never more events than one reply holds; the RTU keeps the rest
        // for the next dump.
        const uint8_t bMax = f == FN_COS_DUMP ? COS_EVENTS_MAX : TSCOS_EVENTS_MAX;
        b[2] = std::min(st.bEventCount, bMax);
        st.bGoodPolls = st.bLastPollFailed ? 0 : st.bGoodPolls < 10 ? st.bGoodPolls + 1 : st.bGoodPolls;
        if (st.bGoodPolls <= 2) b[2] = 0;
        if (b[2] == 0) st.bSkip = true;
        iExpected = (f == FN_COS_DUMP ? 2 : 4) * b[2] + 5;
        if (st.bEventCount == 255) {
            b[1] = static_cast<uint8_t>((b[1] & BIT_ABE_ACK) | FN_STATUS_CLR);
            b[2] = 1;
            b[3] = 0;
            iExpected = 10;
            st.bEventCount = 0;
        }
        break;
    }
    case FN_CFG_RQST:
        if (st.bCfgReceived) st.bSkip = true;
        break;
    case FN_ABE_READ:
        b[3] = st.bAbeCount;
        if (st.bAbeCount == 0) st.bSkip = true;
        break;
    case FN_TIME_SYNC: {
        if (rec.wStart < SYNC_INTERVAL_MIN) rec.wStart = SYNC_INTERVAL_MIN;
        const uint32_t uSince = uNow - st.uSyncTime;
        if (uSince < rec.wStart) {
            st.bSkip = true;
            return Built::Skip;
        }
        if (rec.wCount != 0) {
            b[0] = BROADCAST;
            iExpected = 0;
            st.bBroadcast = true;
        }
        const uint32_t uElapsed = std::min<uint32_t>(uSince, 300);
        const int32_t lStep = static_cast<int32_t>(TICKS_PER_S * uElapsed);
        st.lSyncTicks = (st.lSyncTicks + lStep) % TICK_CYCLE;
        st.uSyncTime = uNow;
        b[2] = static_cast<uint8_t>(st.lSyncTicks >> 8);
        b[3] = static_cast<uint8_t>(st.lSyncTicks & 0xFF);
        saltrune::vDiagLogEach(DIAG_STATUS, "NEW RUNNING Ticks=%d / %d", static_cast<int>(st.lSyncTicks), static_cast<int>(lStep));
        break;
    }
    default: break;
    }
    st.iExpected = static_cast<int16_t>(iExpected);
    return st.bSkip ? Built::Skip : Built::Send;
}

Refused eBuildCommand(State& st, uint8_t bRtu, const WriteRequest& w, const uint8_t* pPolls, size_t uPollBytes) {
    st.bSkip = false;
    st.bSecond = false;
    st.bBroadcast = false;
    const int32_t a = w.lAddress, n = w.lCount;
    if (a < 1 || a > ADDRESS_MAX) return Refused::Range;
    if (n < 1 || static_cast<size_t>(n) > w.nValues) return Refused::Count;
    const int32_t w0 = w.plValues[0];
    const int32_t w1 = n >= 2 ? w.plValues[1] : 0;

    // The first accumulator record at the address, or StatusClr record
    // whose six bits cover it.
    rc::PollRecord found;
    bool bAccm = false, bClear = false;
    saltrune::ByteReader r(pPolls, pPolls ? uPollBytes : 0);
    while (r.uLeft() >= rc::PollRecord::SIZE) {
        rc::PollRecord rec;
        if (!rec.bRead(r)) break;
        const uint16_t f = rec.wFunction;
        if (f <= 0xFF && bIsAccumulator(static_cast<uint8_t>(f)) && rec.wPointAddress == a) {
            vVxDiagLog(DIAG_DISPLAY, "Freeze Cmd=%d %d/%d", f, static_cast<int>(a), rec.wPointAddress);
            found = rec;
            bAccm = true;
            break;
        }
        if (f == FN_STATUS_CLR && rec.wPointAddress <= a && a < rec.wPointAddress + 6) {
            vVxDiagLog(DIAG_DISPLAY, "RTU Clear Cmd=%d", f);
            found = rec;
            bClear = true;
            break;
        }
    }

    const uint8_t b0 = uAddressByte(bRtu);
    uint8_t* b = st.abTx;
    uint8_t* s = st.abSecond;
    st.iExpected = 7;
    st.bTxLen = 4;
    // One request carries one value, two for the paired forms; more would
    // be lost without a word.
    auto one = [&] { return n == 1; };

    if (a > 40000) {
        if (a == 40097) {
            if (!one()) return Refused::Count;
            if (w0 < 0 || w0 > 0xFFFF) return Refused::Value;
            vSet(b, b0, FN_AI_DBAND, static_cast<uint8_t>(w0 >> 8), static_cast<uint8_t>(w0));
            return Refused::None;
        }
        if (a <= 40064) {
            const int g = (a - 40001) / 16, p = (a - 40001) % 16;
            uint8_t b2, b3;
            if (n == 1) {
                if (w0 < 0 || w0 > AO_MAX) return Refused::Value;
                b2 = static_cast<uint8_t>((p << 4) | (w0 >> 8));
                b3 = static_cast<uint8_t>(w0);
            } else if (n == 2) {
                if (w0 < 0 || w0 > 0xFF || w1 < 0 || w1 > AO_MAX) return Refused::Value;
                b2 = static_cast<uint8_t>((p << 4) | (w1 >> 8));
                b3 = static_cast<uint8_t>(w0);
            } else {
                return Refused::Count;
            }
            vSet(b, b0, static_cast<uint8_t>(FN_AO_SELECT + g), b2, b3);
            vSet(s, b0, static_cast<uint8_t>(FN_AO_EXECUTE + g), b2, b3);
            st.bSecond = true;
            return Refused::None;
        }
        if (a >= 40065 && a <= 40096) {
            if (!one()) return Refused::Count;
            if (w0 < 0 || w0 > AO_MAX) return Refused::Value;
            const int q = (a - 40065) % 16;
            vSet(b, b0, static_cast<uint8_t>(FN_AO_IMMED + (a - 40065) / 16), static_cast<uint8_t>((q << 4) | (w0 >> 8)),
                 static_cast<uint8_t>(w0));
            return Refused::None;
        }
        if (a >= PULSE_FIRST && n >= 2) {
            if (a > PULSE_LAST) return Refused::Range;
            if (n != 2) return Refused::Count;
            // Six bits of each half of the time word, two of the count.
            if (w0 < 0 || (w0 & ~0x3F3F) != 0 || w1 < 0 || w1 > 3) return Refused::Value;
            const int iPoint = (a - PULSE_FIRST) / 2;
            vSet(b, b0, FN_PULSE_ACK, static_cast<uint8_t>((iPoint << 6) | (w0 & 0x3F)),
                 static_cast<uint8_t>((w1 << 6) | ((w0 >> 8) & 0x3F)));
            return Refused::None;
        }
        return Refused::Range;
    }
    if (bClear) {
        if (!one()) return Refused::Count;
        vSet(b, b0, FN_STATUS_CLR, static_cast<uint8_t>(1u << (a - found.wPointAddress)), 0);
        st.iExpected = 10;
        return Refused::None;
    }
    if (bAccm) {
        if (!one()) return Refused::Count;
        vSet(b, b0, static_cast<uint8_t>(found.wFunction), static_cast<uint8_t>(found.wStart),
             static_cast<uint8_t>(found.wCount));
        return Refused::None;
    }
    if (a <= 300) {
        // The point byte addresses outputs 1 to 255 only; 256 and up would
        // wrap onto output 1.
        if (a > DO_LAST) return Refused::Range;
        if (!one()) return Refused::Count;
        // The value picks the operation: 1 close (the low bytes of the
        // codes), 0 trip (their high bytes, when the RTU has them).
        uint8_t bSel, bExe;
        if (w0 == 1) {
            bSel = static_cast<uint8_t>(st.extra.wDoSelect);
            bExe = static_cast<uint8_t>(st.extra.wDoExecute);
        } else if (w0 == 0) {
            bSel = static_cast<uint8_t>(st.extra.wDoSelect >> 8);
            bExe = static_cast<uint8_t>(st.extra.wDoExecute >> 8);
            if (bSel == 0) return Refused::NoTripCode;
        } else {
            return Refused::Value;
        }
        const uint8_t bPoint = static_cast<uint8_t>(a - 1);
        vSet(b, b0, FN_DO_SELECT, bSel, bPoint);
        vSet(s, b0, FN_DO_EXECUTE, bExe, bPoint);
        st.bSecond = true;
        return Refused::None;
    }
    if (a >= CLEAR_FIRST && a <= CLEAR_LAST) {
        if (!one()) return Refused::Count;
        vSet(b, b0, FN_STATUS_CLR, static_cast<uint8_t>(1u << (a - CLEAR_FIRST)), 0);
        st.iExpected = 10;
        return Refused::None;
    }
    // From 309 a clear would carry no bit at all.
    return Refused::Range;
}

}  // namespace valmet
