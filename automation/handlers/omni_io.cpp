/*
 * Moves single values and small register blocks for the handlers and keeps the row's deadline.
 * Reads and point sets go through e.dbm to the database, device writes through e.prot, so a
 * handler learns that a write took effect by reading the register back later. eOmniMarker and
 * vOmniBatchData build the wait for changed data on these, with lTrigger as the last reported
 * marker.
 */
#include "handlers/omni_io.hpp"

#include <algorithm>

#include "handlers/row_checks.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

constexpr int32_t MAX_ADDRESS = 65535;
// The handlers read at most nine registers at a time.
constexpr size_t MAX_WORDS = 16;

// Must pass before an address is narrowed to uint16_t, where 65537 would become register 1. The
// count limit protects the 64-byte buffer in lOmniRead.
bool bAddressOk(AutomationContext& ctx, int32_t lAddress, size_t uCount, const char* sWhat) {
    if (lAddress >= 1 && lAddress <= MAX_ADDRESS && uCount <= MAX_WORDS) return true;
    saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                             "ERROR: Omni %s of register %d out of range Row=%d", sWhat, lAddress, ctx.uRowNum);
    return false;
}

uint16_t wRtuOf(AutomationContext& ctx) { return static_cast<uint16_t>(ctx.pRow->lRtu); }

}  // namespace

int32_t lOmniRead(AutomationContext& ctx, RtuEntry& e, int32_t lAddress, std::span<int32_t> alOut) {
    if (!bAddressOk(ctx, lAddress, alOut.size(), "read")) return -1;
    uint8_t ab[4 * MAX_WORDS];
    {
        // The caller's values go in first, so a buffer that no answer has touched decodes back to
        // the same values below.
        ByteWriter w(ab, sizeof ab);
        for (int32_t v : alOut) w.i32(v);
    }
    const uint16_t wCount = static_cast<uint16_t>(alOut.size());
    const int32_t n = lGetMultiple(ctx, static_cast<uint16_t>(lAddress), wCount, wRtuOf(ctx),
                                   std::span<uint8_t>(ab, 4 * alOut.size()), e.dbm.iKnown());
    ByteReader r(ab, 4 * alOut.size());
    for (int32_t& v : alOut) v = r.i32();
    return n;
}

bool bOmniRead1(AutomationContext& ctx, RtuEntry& e, int32_t lAddress, int32_t& lValue) {
    return lOmniRead(ctx, e, lAddress, std::span<int32_t>(&lValue, 1)) == 1;
}

void vOmniWrite(AutomationContext& ctx, RtuEntry& e, int32_t lAddress, int32_t lValue) {
    if (!bAddressOk(ctx, lAddress, 1, "write")) return;
    int32_t v = lValue;
    lWriteValuesToRtu(ctx, static_cast<uint16_t>(lAddress), 1, wRtuOf(ctx), std::span<int32_t>(&v, 1), e.prot.iKnown());
}

void vOmniSetPoint(AutomationContext& ctx, RtuEntry& e, int32_t lAddress, int32_t lValue) {
    if (!bAddressOk(ctx, lAddress, 1, "point")) return;
    wSaveRtuStatus(ctx, e.dbm.iKnown(), ctx.port().iOwnQid(), ctx.pRow->lRtu, lAddress, lValue);
}

// At time 1000, 120 seconds give 1120, while -5 counts as 0 and gives 1000, which bDeadlinePassed
// already takes as passed.
uint32_t uDeadlineIn(AutomationContext& ctx, int64_t lSeconds) {
    const int64_t lNow = static_cast<int64_t>(ctx.fnNow());
    return static_cast<uint32_t>(lNow + std::max<int64_t>(lSeconds, 0));
}

bool bDeadlinePassed(AutomationContext& ctx, const RowState& st) {
    return static_cast<uint32_t>(ctx.fnNow()) >= st.ulDeadline;
}

int32_t lSecondsLeft(AutomationContext& ctx, const RowState& st) {
    const uint32_t uNow = static_cast<uint32_t>(ctx.fnNow());
    // Compared before subtracting, because the unsigned difference would wrap once the deadline is
    // behind.
    return uNow >= st.ulDeadline ? 0 : static_cast<int32_t>(st.ulDeadline - uNow);
}

Marker eOmniMarker(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, const char* sSeen,
                   int32_t& lMarker) {
    lMarker = 0;
    if (!bOmniRead1(ctx, e, row.lTrigVal, lMarker)) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get one value at STATE_02 from %d Row=%d", row.lTrigVal,
                   ctx.uRowNum);
        return Marker::GaveUp;
    }
    // The format in sSeen must take the new marker, lTrigger and the row number, in that order.
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), sSeen, lMarker, st.lTrigger, ctx.uRowNum);
    // A change is tested before the deadline, so data that arrives late still counts.
    if (lMarker != st.lTrigger) return Marker::Changed;
    if (!bDeadlinePassed(ctx, st)) return Marker::Same;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Timed out waiting for Trigger %x vs %x Row=%d", st.lTrigger, lMarker,
               ctx.uRowNum);
    return Marker::GaveUp;
}

void vOmniBatchData(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, int32_t lIdleState,
                    int32_t lSettleState, uint32_t uSettleS) {
    int32_t lMarker = 0;
    switch (eOmniMarker(ctx, row, st, e, "Crc32 New=%x Prev=%x Row=%d", lMarker)) {
        case Marker::Same: return;
        case Marker::GaveUp:
            // lTrigger is left alone here, so the next wait still compares with the last reported
            // marker.
            st.lState = lIdleState;
            vClearStatusPoint(ctx, row, e);
            return;
        case Marker::Changed: break;
    }
    ctx.sGenerateReport(row, e);
    st.lState = lSettleState;
    vClearStatusPoint(ctx, row, e);
    // Without this the marker just reported would count as a change again in the next transfer.
    st.lTrigger = lMarker;
    st.ulDeadline = uDeadlineIn(ctx, uSettleS);
}

}  // namespace saltrune::automation
