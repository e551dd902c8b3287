/*
 * Writes the local time into a device's registers, on request or once in a configured minute. Each
 * handler call is one pass: it breaks down the clock, asks bClockTrusted, looks up the row's RTU,
 * reads the request point from the database and then either answers the request or goes on to the
 * daily setting. iTimeValues lays out the values by row type and vWriteTime sends them. Between
 * passes the row's alValue keeps the last request in slot 0 and the daily "done" mark in SET_FLAG,
 * which falls back to 0 on a request or on a pass outside the minute.
 */
#include "handlers/timesync.hpp"

#include <algorithm>
#include <bit>
#include <iterator>

#include "handlers/row_checks.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

constexpr int32_t SET_FLAG = 1;  // index in alValue

// Register numbers are narrowed to uint16_t at the calls, so a row value has to pass here first:
// 65536 would wrap to 0.
bool bRegister(int32_t l) { return l > 0 && l <= 0xFFFF; }

std::tm xLocal(std::time_t t) {
    std::tm x{};
    // A failed conversion gives a zeroed time, whose year reads as 1900 and so fails the date test
    // in bClockTrusted.
    if (!localtime_r(&t, &x)) x = std::tm{};
    return x;
}

// The write path carries int32_t values, so a float travels as its bit pattern. The numbers passed
// in stay at or below 235959, under 2^24, so float holds them exactly.
int32_t lFloatBits(int32_t lValue) { return std::bit_cast<int32_t>(static_cast<float>(lValue)); }

// The request register's value; false (logged) when none came.
bool bReadRequest(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, int32_t& lValue) {
    uint8_t ab[4] = {};
    if (lGetMultiple(ctx, static_cast<uint16_t>(row.lTrigReg), 1, static_cast<uint16_t>(row.lRtu), ab, e.dbm.iKnown()) !=
        1) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get one value at STATE_%02d Row=%d", st.lState, ctx.uRowNum);
        return false;
    }
    lValue = ByteReader(ab, sizeof ab).i32();
    st.alValue[0] = lValue;
    return true;
}

// The row's time values into the device from Data on.
void vWriteTime(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, const std::tm& t) {
    const int n = iTimeValues(row.lType, t, st.alData);
    if (n == 0) return;
    // The whole run has to fit: six values from 65530 end at 65535 and go out, while from 65531
    // nothing is written.
    if (!bRegister(row.lData) || row.lData + n - 1 > 0xFFFF) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: TimeSync no time registers at %d Row=%d", row.lData, ctx.uRowNum);
        return;
    }
    lWriteValuesToRtu(ctx, static_cast<uint16_t>(row.lData), static_cast<uint16_t>(n), static_cast<uint16_t>(row.lRtu),
                      std::span<int32_t>(st.alData, static_cast<size_t>(n)), e.prot.iKnown());
}

void vWriteDevice(AutomationContext& ctx, AutomationRow& row, RtuEntry& e, int32_t lAddress, int32_t lValue) {
    int32_t v = lValue;
    lWriteValuesToRtu(ctx, static_cast<uint16_t>(lAddress), 1, static_cast<uint16_t>(row.lRtu), {&v, 1},
                      e.prot.iKnown());
}

void vClearRequestPoint(AutomationContext& ctx, AutomationRow& row, RtuEntry& e) {
    wSaveRtuStatus(ctx, e.dbm.iKnown(), ctx.port().iOwnQid(), row.lRtu, row.lTrigReg, 0);
}

// Once in the first pass of the row's minute.
void vDailySetting(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, const std::tm& t) {
    if (st.alValue[SET_FLAG] != 0) return;
    // Set before the write, whose outcome is not looked at, so a refused write is not repeated on
    // the next pass.
    st.alValue[SET_FLAG] = 1;
    vWriteTime(ctx, row, st, e, t);
}

bool bInMinute(const AutomationRow& row, const std::tm& t) { return t.tm_hour == row.lRun && t.tm_min == row.lParam1; }

// lAdjust 1 to 7 picks a weekday, Sunday (tm_wday 0) being 1 and Saturday 7; 8 picks the first of
// the month. Other values let each day through.
bool bToday(const AutomationRow& row, const std::tm& t) {
    if (row.lAdjust >= 1 && row.lAdjust <= 7) return t.tm_wday == row.lAdjust - 1;
    if (row.lAdjust == 8) return t.tm_mday == 1;
    return true;
}

}  // namespace

// For 2024-03-05 13:07:09, TIME_HMS_MDY gives 13 7 9 3 5 24 and TIME_FLOAT_MMDDYY the bits of
// 30524.0 and 130709.0. Slots of alOut past the returned count keep their old contents.
int iTimeValues(int32_t lType, const std::tm& t, int32_t (&alOut)[10]) {
    const int32_t lYear = t.tm_year + 1900;
    const int32_t lMonth = t.tm_mon + 1;
    switch (lType) {
        case TIME_HMS_MDY: {
            const int32_t a[] = {t.tm_hour, t.tm_min, t.tm_sec, lMonth, t.tm_mday, lYear % 100};
            std::copy(std::begin(a), std::end(a), alOut);
            return 6;
        }
        case TIME_YMD_HMS: {
            const int32_t a[] = {lYear, lMonth, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
            std::copy(std::begin(a), std::end(a), alOut);
            return 6;
        }
        case TIME_FLOAT_MMDDYY:
            alOut[0] = lFloatBits(lMonth * 10000 + t.tm_mday * 100 + lYear % 100);
            alOut[1] = lFloatBits(t.tm_hour * 10000 + t.tm_min * 100 + t.tm_sec);
            return 2;
        case TIME_DF1: {
            const int32_t a[] = {lYear, lMonth, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 1};
            std::copy(std::begin(a), std::end(a), alOut);
            return 7;
        }
        default: return 0;
    }
}

// Negative hours shift back without a lower limit: -6 takes off 21600 seconds.
std::time_t lShiftedTime(std::time_t lNow, int32_t lMod) {
    if (lMod == 0 || lMod > 24) return lNow;
    return lNow + static_cast<std::time_t>(lMod) * 3600;
}

// With 2021 and 2 given and no gate file, January 2021 is refused, February 2021 passes, and so
// does January 2022, since the month counts only in the first year.
bool bClockTrusted(uint16_t uGate, const std::tm& t, int iFromYear, int iFromMonth) {
    if (uGate == 2) return true;
    if (uGate != 0) return false;
    const int iYear = t.tm_year + 1900;
    return iYear > iFromYear || (iYear == iFromYear && t.tm_mon + 1 >= iFromMonth);
}

void vOmni_TimeSync(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    const std::tm t = xLocal(lShiftedTime(ctx.fnNow(), row.lMode));
    if (!bClockTrusted(ctx.wTimeSyncFile, t, 2021, 2)) return;
    RtuEntry* e = pRowChecks(ctx, nullptr);
    if (!e) return;

    // Register 0 is none: such a row is only set daily.
    int32_t lRequest = 0;
    if (bRegister(row.lTrigReg)) {
        // Without an answer the pass ends, daily setting included; the flag is untouched, so a
        // later pass in the minute can still do it.
        if (!bReadRequest(ctx, row, st, *e, lRequest)) return;
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Got FC-Reset Value %d/%d Row=%d", lRequest, t.tm_hour, ctx.uRowNum);
    }
    if (lRequest != 0) {
        // Reopens the daily setting: after a request answered within the row's minute, the next
        // pass without one in that minute may set the clock again.
        st.alValue[SET_FLAG] = 0;
        vVxDiagLog(DIAG_DISPLAY, "Type=%d/%d/%d/%d", row.lType, TIME_HMS_MDY, TIME_YMD_HMS, TIME_FLOAT_MMDDYY);
        vWriteTime(ctx, row, st, *e, t);
        vWriteDevice(ctx, row, *e, row.lTrigReg, row.lTrigVal);
        // Until the next poll the database would still show the request.
        vClearRequestPoint(ctx, row, *e);
        return;
    }
    if (!bInMinute(row, t)) {
        st.alValue[SET_FLAG] = 0;
        return;
    }
    if (!bToday(row, t)) return;
    vDailySetting(ctx, row, st, *e, t);
}

// Unlike vOmni_TimeSync this neither shifts the time by lMode nor looks at lAdjust, so its daily
// setting is due every day.
void vDF1_TimeSync(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    const std::tm t = xLocal(ctx.fnNow());
    if (!bClockTrusted(ctx.wTimeSyncFile, t, 2020, 2)) return;
    RtuEntry* e = pRowChecks(ctx, nullptr);
    if (!e) return;

    // A request value of 0 is what the answered register goes back to:
    // it would set the device on every pass, so it is taken as none.
    bool bRequest = false;
    if (bRegister(row.lTrigReg) && row.lTrigVal != 0) {
        int32_t lValue = 0;
        if (!bReadRequest(ctx, row, st, *e, lValue)) return;
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Got DF1-Reset Value %d Row=%d", lValue, ctx.uRowNum);
        // Only the row's own value counts as a request: with lTrigVal 5, a reading of 3 leaves the
        // pass to the daily setting.
        bRequest = lValue == row.lTrigVal;
    }
    if (bRequest) {
        st.alValue[SET_FLAG] = 0;
        vClearRequestPoint(ctx, row, *e);
        vWriteTime(ctx, row, st, *e, t);
        vWriteDevice(ctx, row, *e, row.lTrigReg, 0);
        return;
    }
    if (bInMinute(row, t))
        vDailySetting(ctx, row, st, *e, t);
    else
        st.alValue[SET_FLAG] = 0;
}

}  // namespace saltrune::automation
