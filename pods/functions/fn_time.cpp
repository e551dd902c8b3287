// Pod functions: time. "Get Time" and "Epoc2Date" also write the values
// after the destination themselves, without waiting for the database.
#include "fn_time.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "fn_archive.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::pod {

namespace {
timespec xSystemClock() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}
}  // namespace

// "Get Time" and the centisecond counter read the clock through this pointer, so replacing it
// changes the time for both.
PodClock pfnPodClock = xSystemClock;
// These four carry the centisecond counter from one call to the next.
timeval xNewTimeVal = {};
timeval xOldTimeVal = {};
uint32_t ul_Delta = 0;
uint32_t ul_cSecond = 0;

namespace {

using namespace dbm;

constexpr int32_t GET_TIME_64 = 64;
constexpr uint8_t USE64_REAL = 1;
constexpr uint8_t USE64_MILLIS = 0x41;
constexpr int PACK_REGS = 6;  // year in the century, month, day, hour, minute, second

// Values of one width for the registers from lFirst on, sent without a
// reply: false when the send failed.
bool bWriteAfter(PodRun& run, int32_t lFirst, const void* pValues, size_t uWidth, int iCount) {
    ModuleMessage& m = *run.pMsg;
    WriteRequest q(m, MT_POD_DBM, -1, run.pRtu ? run.pRtu->lAddress : 0);
    q.bBlock(lFirst);
    const auto* p = static_cast<const uint8_t*>(pValues);
    for (int k = 0; k < iCount; ++k) q.bPoint(p + k * uWidth, uWidth);
    const size_t uLen = q.uFinish();
    return uLen != 0 && xPodExchange().iTellWithin(m, _iDbmMSQID, uLen) == 0;
}

// Writes 4 bytes per value, so p needs room for 4 * n.
void vIntsLE(uint8_t* p, const int32_t* v, int n) {
    for (int k = 0; k < n; ++k) ByteWriter(p + 4 * k, 4).i32(v[k]);
}

// Slot 0 enables the pause and the operand gives the milliseconds, both read in the type of the
// last value. A zero or negative operand means no pause.
PodEnd eDelay(PodRun& run) {
    PodStack& s = _xStack;
    const int iRow = static_cast<int>(run.uRow);
    double dUs = 0;  // the sleep in microseconds
    switch (s.fLastType) {
    case PT_SINT32:
        if (s.alStack[0] != 0 && s.alStack[SLOT_OPERAND] > 0) {
            if (run.pPod && run.pPod->wPace) vVxDiagLog(DIAG_STATUS, "Sleeping %d mSecs", s.alStack[SLOT_OPERAND]);
            // The product is unsigned, so a large count wraps instead of overflowing a signed
            // integer: 4294968 ms becomes 704 microseconds.
            dUs = static_cast<double>(static_cast<uint32_t>(s.alStack[SLOT_OPERAND]) * 1000u);
        }
        break;
    // Fractions survive here: 1.5 becomes 1500 microseconds and is rounded up to a pause of 2 ms.
    case PT_REAL32:
        if (s.afStack[0] != 0.0f && s.afStack[SLOT_OPERAND] > 0.0f)
            dUs = static_cast<double>(s.afStack[SLOT_OPERAND] * 1000.0f);
        break;
    case PT_LONG64:
        if (s.aLStack[0] != 0 && s.aLStack[SLOT_OPERAND] >= 1)
            dUs = static_cast<double>(static_cast<uint32_t>(static_cast<uint32_t>(s.aLStack[SLOT_OPERAND]) * 1000u));
        break;
    // Unlike REAL32, the operand is cut to whole milliseconds first, so 1.5 pauses 1 ms and 0.5
    // not at all.
    case PT_REAL64:
        if (s.aFStack[0] != 0.0 && s.aFStack[SLOT_OPERAND] > 0.0)
            dUs = static_cast<double>(static_cast<uint32_t>(llTrunc64(s.aFStack[SLOT_OPERAND])) * 1000u);
        break;
    case PT_STRING256: vVxDiagLog(DIAG_STATUS, "POD_ERR(%d): DELAY_MS Strings?", iRow); break;
    default: vVxDiagLog(DIAG_STATUS, "POD_ERR(%d): LastType = %d? ", iRow, s.fLastType); break;
    }
    // The pause is an unsigned 32-bit count of microseconds, taken in whole
    // milliseconds through the pod port; a fraction counts as one more.
    if (dUs > 4294967295.0) dUs = 4294967295.0;
    if (dUs > 0) vPodPause(static_cast<int>(std::ceil(dUs / 1000.0)));
    return PodEnd::Store;
}

// The type the row casts to selects the format: a text, date and time as two numbers, epoch
// seconds, or the year followed by its parts. Slot 0 gets the first value, and the rest is sent to
// the registers after a positive destination. A destination of 0 gets no further values.
PodEnd eGetTime(PodRun& run) {
    PodStack& s = _xStack;
    const timespec now = pfnPodClock();
    const time_t t = now.tv_sec;
    tm lt{};
    localtime_r(&t, &lt);
    // 987654321 ns gives 987 milliseconds and 9 tenths.
    const int32_t lMillis = static_cast<int32_t>(now.tv_nsec / 1000000);
    const int32_t lTenths = static_cast<int32_t>(now.tv_nsec / 100000000);
    // Set ahead of the format choice, so a cast that no branch handles still returns the seconds.
    s.alStack[0] = static_cast<int32_t>(t);

    const uint8_t uCast = run.row.bCastAs();
    const int32_t lDst = run.row.lResult();
    const bool bRegister = lDst > 0;
    // Worked out before the SINT32 branch reuses the operand slot for the milliseconds.
    const bool b64 = s.alStack[SLOT_OPERAND] == GET_TIME_64 && bRegister;
    const int iRow = static_cast<int>(run.uRow);
    bool bSent = true;

    // The branches compare type codes by order, so this test has to come before the lower ones.
    if (uCast >= PT_STRING32) {
        char sText[TEXT_SIZE];
        std::snprintf(sText, sizeof sText, "%04d%02d%02d-%02d%02d%02d.%d", lt.tm_year + 1900, lt.tm_mon + 1,
                      lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, lTenths);
        vPutText(0, sText);
    } else if (uCast == PT_REAL32) {
        // 15 March 2024 gives 240315 and 13:05:09 gives 130509. Six digits stay below 2^24, so a
        // float holds them exactly.
        const float fDate = (static_cast<float>((lt.tm_year + 1900) % 100) * 100.0f + static_cast<float>(lt.tm_mon + 1)) * 100.0f +
                            static_cast<float>(lt.tm_mday);
        const float fTime = (static_cast<float>(lt.tm_hour) * 100.0f + static_cast<float>(lt.tm_min)) * 100.0f +
                            static_cast<float>(lt.tm_sec);
        vPutReal(0, fDate);
        if (b64) {
            uint8_t b[8];
            ByteWriter(b, 8).f64(fTime);
            bSent = bWriteAfter(run, lDst + 1, b, 8, 1);
            fUse64Bits = USE64_REAL;
        } else if (bRegister) {
            uint8_t b[4];
            ByteWriter(b, 4).f32(fTime);
            bSent = bWriteAfter(run, lDst + 1, b, 4, 1);
        } else if (lDst < 0 && lDst >= -USER_SLOTS) {
            vPutReal(-lDst + 1, fTime);
        }
    } else if (uCast == PT_SINT32) {
        vPutInt(0, static_cast<int32_t>(t));
        if (bRegister) {
            uint8_t b[4];
            vIntsLE(b, &lMillis, 1);
            bSent = bWriteAfter(run, lDst + 1, b, 4, 1);
            if (b64) {
                s.alStack[SLOT_OPERAND] = lMillis;
                fUse64Bits = USE64_MILLIS;
            }
        }
    } else if (uCast == PT_UINT32) {
        vPutInt(0, static_cast<int32_t>(t));
    } else if (uCast >= PT_SINT16) {
        // The year stays in slot 0; month, day, hour, minute, second and milliseconds fill the
        // next six registers, 4 bytes each.
        vPutInt(0, lt.tm_year + 1900);
        if (bRegister) {
            const int32_t v[6] = {lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, lMillis};
            uint8_t b[24];
            vIntsLE(b, v, 6);
            bSent = bWriteAfter(run, lDst + 1, b, 4, 6);
        }
    } else {
        vVxDiagLog(DIAG_STATUS, "POD_ERR: LastType = %d? ", s.fLastType);
    }
    // %m prints errno, so nothing that could change it belongs between the send and this line.
    if (!bSent) saltrune::vDiagLogEach(DIAG_STATUS, "POD_GET_TIME(%d) msgsnd() %m", iRow);
    return PodEnd::Store;
}

// Adds the hundredths of a second since the last call to a running total and returns the total.
PodEnd eCentiSec(PodRun&) {
    const timespec now = pfnPodClock();
    xNewTimeVal.tv_sec = now.tv_sec;
    xNewTimeVal.tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    // Borrows a second when the microseconds are smaller. From 5.95 s to 7.05 s the new time
    // becomes 6 s and 1050000 us, giving 1 * 100 + 100000 / 10000 = 110.
    if (xNewTimeVal.tv_usec < xOldTimeVal.tv_usec) {
        xNewTimeVal.tv_usec += 1000000;
        xNewTimeVal.tv_sec -= 1;
    }
    const int64_t lSec = static_cast<int64_t>(xNewTimeVal.tv_sec) - xOldTimeVal.tv_sec;
    const int64_t lUs = static_cast<int64_t>(xNewTimeVal.tv_usec) - xOldTimeVal.tv_usec;
    // A clock set back gives a negative difference, which turns into a large unsigned number: -1
    // becomes 4294967295. The limit below is there to count such jumps as 0.
    ul_Delta = static_cast<uint32_t>(lSec * 100 + lUs / 10000);
    if (ul_Delta > CENTI_GAP_MAX) ul_Delta = 0;
    ul_cSecond += ul_Delta;
    // After a borrow the stored microseconds can exceed a million; the signed differences above
    // still come out right.
    xOldTimeVal = xNewTimeVal;
    vPutInt(0, static_cast<int32_t>(ul_cSecond));
    return PodEnd::Store;
}

// Six registers as integers, or as REAL32 with the year and month moved
// to their broken-down forms before the cut.
// The read clears the buffer behind its request: a short reply ends at a
// zero word.
bool bPackFields(PodRun& run, const ModuleMessage& m, tm& out) {
    ByteReader r(m.abData, MSG_PAYLOAD_MAX);
    r.bSkip(DbmReadRequest::SIZE);
    TypedItem items[PACK_REGS];
    size_t n = 0;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        items[n++] = it;
        return true;
    }, nullptr, PACK_REGS);
    if (n < PACK_REGS) return false;
    // The first register's type is applied to all six, so they must share one type.
    const uint32_t uType = items[0].uType();
    int32_t v[6];
    if (uType == PT_REAL32) {
        float f[6];
        for (int k = 0; k < 6; ++k) f[k] = ByteReader(items[k].value.data(), items[k].value.size()).f32();
        // Registers hold the year within the century and the month from 1, while tm counts years
        // from 1900 and months from 0: 24 and 3 become 124 and 2.
        f[0] += 100.0f;
        f[1] -= 1.0f;
        for (int k = 0; k < 6; ++k) v[k] = lTrunc32(f[k]);
    } else if ((uType >= PT_BOOLEAN && uType <= PT_UINT16) || uType == PT_SINT32 || uType == PT_UINT32) {
        for (int k = 0; k < 6; ++k) v[k] = ByteReader(items[k].value.data(), items[k].value.size()).i32();
        v[0] += 100;
        v[1] -= 1;
    } else {
        vVxDiagLog(DIAG_STATUS, "PACKTIME(%d) Unsupported type %d", run.uRow, uType);
        return false;
    }
    out = tm{};
    out.tm_year = v[0];
    out.tm_mon = v[1];
    out.tm_mday = v[2];
    out.tm_hour = v[3];
    out.tm_min = v[4];
    out.tm_sec = v[5];
    // mktime therefore reads the fields as standard time all year round.
    out.tm_isdst = 0;
    return true;
}

// The operand is the number of the first of six consecutive registers. If the read or the
// unpacking fails, slot 0 keeps the value it came with.
PodEnd ePackTime(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32 || s.alStack[0] == 0) return PodEnd::Store;
    ModuleMessage& m = *run.pMsg;
    const int32_t iRtu = run.pRtu ? run.pRtu->lAddress : 0;
    if (wReadPodRtdb(_iDbmMSQID, iRtu, s.alStack[SLOT_OPERAND], PACK_REGS, &m) != 0) return PodEnd::Store;
    tm x{};
    if (!bPackFields(run, m, x)) return PodEnd::Store;
    // mktime reads local time and carries fields that are out of range, so 75 seconds become one
    // minute and 15 seconds.
    vPutInt(0, static_cast<int32_t>(mktime(&x)));
    return PodEnd::Store;
}

PodEnd eEpochToDate(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    // Taken before slot 0 is overwritten with the result.
    const time_t t = s.alStack[0];
    tm x{};
    // A non-zero operand selects UTC, zero the local time zone.
    if (s.alStack[SLOT_OPERAND] != 0) gmtime_r(&t, &x);
    else localtime_r(&t, &x);
    if (run.row.bCastAs() > PT_REAL32) {
        char sText[TEXT_SIZE];
        std::snprintf(sText, sizeof sText, "%d-%02d-%02d-%02d:%02d:%02d", x.tm_year + 1900, x.tm_mon + 1, x.tm_mday,
                      x.tm_hour, x.tm_min, x.tm_sec);
        vPutText(0, sText);
        return PodEnd::Store;
    }
    // Without a positive destination the year is all that is returned; otherwise month to second
    // fill the next five registers.
    vPutInt(0, x.tm_year + 1900);
    const int32_t lDst = run.row.lResult();
    if (lDst > 0) {
        const int32_t v[5] = {x.tm_mon + 1, x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec};
        uint8_t b[20];
        vIntsLE(b, v, 5);
        bWriteAfter(run, lDst + 1, b, 4, 5);  // a failed send is not reported
    }
    return PodEnd::Store;
}

}  // namespace

// The table passed in must reach at least index 142.
void vAddTimeFunctions(PodFunction* t) {
    t[16] = eDelay;
    t[65] = eGetTime;
    t[92] = eCentiSec;
    t[100] = ePackTime;
    t[142] = eEpochToDate;
}

}  // namespace saltrune::pod
