/*
 * Runs the Omni-6k report rows as state machines that take one step per call and keep their place
 * in RowState. A batch row notices a trigger change, waits out an inhibit time and hands over to
 * the shared batch data step. A miscellaneous row sends a command, waits for the device to clear
 * it, then waits for the change marker to move before it generates the report. Fresh triggers sit
 * at the front of alValue and the remembered ones further back, so the two index ranges must not
 * overlap.
 */
#include "handlers/omni6.hpp"

#include <algorithm>

#include "handlers/omni7.hpp"
#include "handlers/omni_io.hpp"
#include "handlers/row_checks.hpp"
#include "saltrune/diag.hpp"

namespace saltrune::automation {

namespace {

// COMMAND belongs to the miscellaneous rows and INHIBIT to the batch rows; either handler sends a
// state it has no case for back to IDLE.
enum : int32_t { IDLE = 0, DATA = 1, SETTLE = 2, COMMAND = 4, INHIBIT = 20 };
constexpr size_t TRIGGERS = 5;
constexpr uint32_t SETTLE_S = 1;
// alValue: the five triggers, then these.
enum : size_t { LAST_TIME = 5, LAST_TIME2 = 6, LAST_WORD = 8, LAST_INHIBIT = 9 };

// The read covers alValue[0] to alValue[4] only, so the remembered values from index 5 on survive
// it. On false the callers return with the state unchanged, and a later pass reads again.
bool bReadTriggers(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    if (lOmniRead(ctx, e, row.lTrigReg, std::span<int32_t>(st.alValue, TRIGGERS)) == static_cast<int32_t>(TRIGGERS))
        return true;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get five values at STATE_%02d Row=%d", st.lState, ctx.uRowNum);
    return false;
}

bool bBitsVariant(const AutomationRow& row) { return row.lTrigReg < OMNI6_REGISTER_FROM; }

// Triggers 0, 7, 0, 0, 1 set bits 1 and 4 and give 0x12; only whether a value is 0 matters, not
// its size.
int32_t lWordNow(const RowState& st) { return lChangeWord(std::span<const int32_t, 5>(st.alValue, 5)); }

// Must follow a successful bReadTriggers, because it copies what that call left in alValue.
void vRemember(const AutomationRow& row, RowState& st) {
    if (bBitsVariant(row)) {
        st.alValue[LAST_WORD] = lWordNow(st);
    } else {
        st.alValue[LAST_TIME] = st.alValue[0];
        st.alValue[LAST_TIME2] = st.alValue[1];
    }
}

// In miscellaneous rows lInhibit is a register number; 0 or less means the row has none.
void vSetInhibit(AutomationContext& ctx, AutomationRow& row, RtuEntry& e, int32_t lValue) {
    if (row.lInhibit > 0) vOmniSetPoint(ctx, e, row.lInhibit, lValue);
}

}  // namespace

// ---------------------------------------------------------------- batch

void vOmni6_Batch(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* e = pRowChecks(ctx, "Omni-6k");
    if (!e) return;

    switch (st.lState) {
        case IDLE: {
            if (!bReadTriggers(ctx, row, st, *e)) return;
            if (bBitsVariant(row)) {
                const int32_t w = lWordNow(st);
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "BatchChangeBits=0x%x Prev=0x%x Row=%d", w,
                           st.alValue[LAST_WORD], ctx.uRowNum);
                // A cleared bit counts as a change just like a new one: 0x12 before and 0x02 now
                // starts a cycle.
                if (w == st.alValue[LAST_WORD]) return;
            } else {
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "CurrSec=%d Prev=%d Row=%d", st.alValue[0],
                           st.alValue[LAST_TIME], ctx.uRowNum);
                if (st.alValue[0] == st.alValue[LAST_TIME]) return;
                if (row.lTimeWrap != 0) {
                    st.lTrigger = 1;
                    vOmniWrite(ctx, *e, row.lTimeWrap, 1);
                }
            }
            // Remembered when the cycle starts, not when the report is done, so one change starts
            // one cycle.
            vRemember(row, st);
            st.lState = INHIBIT;
            vRequestScan(ctx, row, *e);
            // For a batch row lInhibit is a delay in seconds, not a register number. The default
            // is stored in the row itself, so later cycles of that row use it too.
            if (row.lInhibit == 0) row.lInhibit = OMNI_DEFAULT_INHIBIT_S;
            st.ulDeadline = uDeadlineIn(ctx, row.lInhibit);
            return;
        }
        case INHIBIT: {
            if (bDeadlinePassed(ctx, st)) {
                st.lState = DATA;
                st.ulDeadline = uDeadlineIn(ctx, OMNI_WAIT_S);
                return;
            }
            // Can only bring the deadline nearer. Were the cap 60 and 500 seconds left, this pass
            // would cut the wait to 60; the next pass would find less than 60 left and keep it, so
            // the wait does end.
            st.ulDeadline = std::min(st.ulDeadline, uDeadlineIn(ctx, OMNI_INHIBIT_CAP_S));
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Omni-6kBatch Inhibit Delay=%d Row=%d", lSecondsLeft(ctx, st),
                       ctx.uRowNum);
            return;
        }
        // The state numbers are passed in because the Omni-7k batch rows share this step and
        // number their SETTLE state differently.
        case DATA: vOmniBatchData(ctx, row, st, *e, IDLE, SETTLE, SETTLE_S); return;
        case SETTLE:
            if (!bDeadlinePassed(ctx, st)) return;
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "O6K-FILE STATE_02 Elaped. Back to STATE_00 Row=%d", ctx.uRowNum);
            st.lState = IDLE;
            return;
        default: st.lState = IDLE; return;
    }
}

// -------------------------------------------------------- miscellaneous

namespace {

// Undoes what vMiscIdle set up. The remembered triggers stay as they are, so the abandoned report
// is not asked for again until the triggers change once more.
void vMiscAbandon(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    st.lState = IDLE;
    vClearStatusPoint(ctx, row, e);
    vSetInhibit(ctx, row, e, 0);
}

void vMiscIdle(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    // The count is not judged: a refusal reads 0, a missing answer the last value.
    if (row.lInhibit > 0) {
        lOmniRead(ctx, e, row.lInhibit, std::span<int32_t>(&st.alValue[LAST_INHIBIT], 1));
        // Leaves before the triggers are compared, so a change that comes while the row is
        // inhibited is still found once the register reads 0.
        if (st.alValue[LAST_INHIBIT] != 0) return;
    }
    if (!bReadTriggers(ctx, row, st, e)) return;
    if (bBitsVariant(row)) {
        const int32_t w = lWordNow(st);
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "MiscChangeBits=0x%x Prev=0x%x Row=%d", w, st.alValue[LAST_WORD],
                   ctx.uRowNum);
        if (w == st.alValue[LAST_WORD]) return;
    } else {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "CurrSec=%d Prev=%d Row=%d", st.alValue[0], st.alValue[LAST_TIME],
                   ctx.uRowNum);
        if (st.alValue[0] == st.alValue[LAST_TIME]) return;
    }
    // The marker before the command is what the new data must change;
    // without it the report is asked for on a later pass.
    int32_t lMarker = 0;
    if (!bOmniRead1(ctx, e, row.lTrigVal, lMarker)) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get one value at STATE_%02d from %d Row=%d", st.lState,
                   row.lTrigVal, ctx.uRowNum);
        return;
    }
    // Type 24 gives 0x200000. The five codes together make up exactly OMNI6_COMMAND_BITS, the mask
    // the COMMAND state tests.
    const int32_t lCode = lOmni6MiscCode(row.lType);
    st.lTrigger = lCode;
    vOmniWrite(ctx, e, row.lTimeWrap, lCode);
    st.lState = COMMAND;
    vRemember(row, st);
    vRequestScan(ctx, row, e);
    st.ulDeadline = uDeadlineIn(ctx, OMNI_WAIT_S);
    // Either busy value keeps bits inside OMNI6_COMMAND_BITS, so it cannot pass for a cleared
    // command in the COMMAND state.
    vOmniSetPoint(ctx, e, row.lTimeWrap, bBitsVariant(row) ? OMNI6_BITS_BUSY : OMNI6_REGISTER_BUSY);
    vSetInhibit(ctx, row, e, 1);
    // lTrigger held the command code during the writes; from here on it holds the marker read
    // before the command, which the DATA state needs.
    st.lTrigger = lMarker;
}

}  // namespace

void vOmni6_Misc(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* e = pRowChecks(ctx, "Omni-6k");
    if (!e) return;

    switch (st.lState) {
        case IDLE: vMiscIdle(ctx, row, st, *e); return;
        case COMMAND: {
            int32_t lAck = 0;
            const bool bRead = bOmniRead1(ctx, *e, row.lTimeWrap, lAck);
            const int32_t lMasked = lAck & OMNI6_COMMAND_BITS;
            // lAck starts at 0, which would look like a cleared command, so the value counts only
            // after a good read. For example 0x200003 masks to 0x200000 and is still pending,
            // while 0x000003 masks to 0 and is done.
            if (bRead) {
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ACK Reg=%x == 0x0F00000? OldCRC=%x Row=%d", lMasked,
                           st.lTrigger, ctx.uRowNum);
                if (lMasked == 0) {
                    st.lState = DATA;
                    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Jump to STATE_01!!! Row=%d", ctx.uRowNum);
                    return;
                }
            }
            // A register that cannot be read still ends the wait at its deadline.
            if (bDeadlinePassed(ctx, st)) {
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Timed out waiting for TrigACK %x vs 0x00 Row=%d", lMasked,
                           ctx.uRowNum);
                vMiscAbandon(ctx, row, st, *e);
            }
            return;
        }
        case DATA: {
            int32_t lMarker = 0;
            const Marker eSeen = eOmniMarker(ctx, row, st, *e, "Crc32 New=%x Prev=%x Row=%d", lMarker);
            if (eSeen == Marker::GaveUp) vMiscAbandon(ctx, row, st, *e);
            if (eSeen != Marker::Changed) return;
            vVxDiagLog(DIAG_STATUS, "Generate the Report of Row=%d", ctx.uRowNum);
            // The inhibit point is released only after the report has been generated.
            ctx.sGenerateReport(row, *e);
            st.lState = SETTLE;
            vClearStatusPoint(ctx, row, *e);
            st.lTrigger = lMarker;
            st.ulDeadline = uDeadlineIn(ctx, SETTLE_S);
            vSetInhibit(ctx, row, *e, 0);
            return;
        }
        case SETTLE:
            if (!bDeadlinePassed(ctx, st)) return;
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "O6K-MISCELLANEOUS STATE_02 Elaped. Back to STATE_00 Row=%d",
                       ctx.uRowNum);
            st.lState = IDLE;
            return;
        default: st.lState = IDLE; return;
    }
}

}  // namespace saltrune::automation
