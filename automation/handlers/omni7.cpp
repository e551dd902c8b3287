/*
 * Runs the Omni-7k batch, snapshot and alarm rows as state machines that take one step per call
 * and keep their place in RowState. Batch rows request missed batches one number at a time until
 * they catch up with the device; snapshot and alarm rows share one handler and start on a new time
 * stamp. All of them send a request, wait until the register in lTimeWrap reads 0, note the change
 * marker and then wait for new data to change it. lTrigger holds first the request and later that
 * marker, so the order of the states matters.
 */
#include "handlers/omni7.hpp"

#include <algorithm>

#include "handlers/omni_io.hpp"
#include "handlers/row_checks.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::automation {

namespace {

// DATA and SETTLE are 2 and 3 here but 1 and 2 in the Omni-6k rows, so these numbers must not be
// mixed between the two. Only batch rows enter INHIBIT.
enum : int32_t { IDLE = 0, READY = 1, DATA = 2, SETTLE = 3, INHIBIT = 20 };
constexpr size_t BATCH_WORDS = 9;  // Reqst ... Max at +7, Curr at +8
constexpr uint32_t BATCH_SETTLE_S = 5;
constexpr uint32_t EVENT_SETTLE_S = 1;
constexpr int COMMAND_PAUSE_MS = 10;

// Snapshot and alarm rows keep these words of alValue.
enum : size_t { TS_SEC = 0, TS_MS = 1, INHIBIT_VALUE = 3, FIRST_PASS = 4, LAST_SEC = 8, LAST_MS = 9 };

void vNoValue(AutomationContext& ctx, const RowState& st) {
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get one value at STATE_%02d Row=%d", st.lState, ctx.uRowNum);
}

// Holds the row back from looking for new work until the deadline set on entering SETTLE has
// passed: one second for snapshot and alarm rows.
void vSettle(AutomationContext& ctx, RowState& st) {
    if (!bDeadlinePassed(ctx, st)) return;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "O7K-FILE STATE_03 Elaped. Back to STATE_00 Row=%d", ctx.uRowNum);
    st.lState = IDLE;
}

// The device is ready: its change marker now is what a report must change.
// Without it nothing could tell the new data: the ready test is made again.
void vReadyForData(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    int32_t lMarker = st.lTrigger;
    if (!bOmniRead1(ctx, e, row.lTrigVal, lMarker)) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get one value at STATE_%02d from %d Row=%d", st.lState,
                   row.lTrigVal, ctx.uRowNum);
        return;
    }
    st.lState = DATA;
    // Replaces the batch number or command code that lTrigger held so far. It is done only on
    // leaving READY, because the batch READY state compares the device's echo with that number.
    st.lTrigger = lMarker;
    vRequestScan(ctx, row, e);
    st.ulDeadline = uDeadlineIn(ctx, OMNI_WAIT_S);
}

}  // namespace

// With 5 requested and 8 current the next is 6, then 7, then 8. If the current number is lower,
// say 9 requested and 3 current, the result is 3, so the row jumps to the current batch. The sum
// is made in 64 bits so that the largest int32_t does not overflow.
int32_t lNextOmni7Batch(int32_t lReqst, int32_t lCurr) {
    return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(lReqst) + 1, lCurr));
}

// ---------------------------------------------------------------- batch

void vOmni7_Batch(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* e = pRowChecks(ctx, "Omni-7k");
    if (!e) return;

    switch (st.lState) {
        case IDLE: {
            // Fills alValue[0] to alValue[8] in one read; the INHIBIT state later relies on
            // entries 0 and 8 still being there.
            if (lOmniRead(ctx, *e, row.lTrigReg, std::span<int32_t>(st.alValue, BATCH_WORDS)) !=
                static_cast<int32_t>(BATCH_WORDS)) {
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get nine values at STATE_%02d Row=%d", st.lState,
                           ctx.uRowNum);
                return;
            }
            const int32_t lReqst = st.alValue[0], lMax = st.alValue[7], lCurr = st.alValue[8];
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Reqst=%d Max=%d Curr%d Row=%d", lReqst, lMax, lCurr,
                       ctx.uRowNum);
            if (lReqst == lCurr) return;
            const int32_t lNext = lNextOmni7Batch(lReqst, lCurr);
            st.lState = INHIBIT;
            // Replaces the number just read, so that INHIBIT can tell from alValue whether the
            // batch now requested is the newest.
            st.alValue[0] = lNext;
            st.lTrigger = lNext;
            vOmniWrite(ctx, *e, row.lTrigReg, lNext);
            // The READY state takes 0 in this register as ready, so it is marked busy as soon as
            // the request is out.
            vOmniSetPoint(ctx, *e, row.lTimeWrap, OMNI7_BUSY_MARK);
            // Here lInhibit is a delay in seconds; in the snapshot and alarm rows below the same
            // field is a register number.
            if (row.lInhibit == 0) row.lInhibit = OMNI_DEFAULT_INHIBIT_S;
            st.ulDeadline = uDeadlineIn(ctx, row.lInhibit);
            return;
        }
        case INHIBIT: {
            // Older batches waiting: no delay; only the newest waits out its inhibit time.
            if (st.alValue[0] < st.alValue[8] || bDeadlinePassed(ctx, st)) {
                st.lState = READY;
                // This one deadline covers both waits of the READY state, for the echo and for the
                // ready register.
                st.ulDeadline = uDeadlineIn(ctx, OMNI_WAIT_S);
                return;
            }
            // Shortens a long delay to the cap but never extends it, so repeated passes cannot
            // push the end away.
            st.ulDeadline = std::min(st.ulDeadline, uDeadlineIn(ctx, OMNI_INHIBIT_CAP_S));
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Omni-7kBatch Inhibit Delay=%d Row=%d", lSecondsLeft(ctx, st),
                       ctx.uRowNum);
            return;
        }
        case READY: {
            int32_t lEcho = 0;
            // While the device still shows another number, say 5 after a request for 6, its ready
            // register is not looked at, since that could still concern the earlier batch.
            if (bOmniRead1(ctx, *e, row.lTrigReg, lEcho) && lEcho != st.lTrigger) {
                if (bDeadlinePassed(ctx, st)) {
                    vVxDiagLog(DIAG_DISPLAY, "Timed out Request feedback %d vs %d Row=%d", lEcho, st.lTrigger,
                               ctx.uRowNum);
                    st.lState = IDLE;
                }
                return;
            }
            int32_t lReady = 0;
            if (!bOmniRead1(ctx, *e, row.lTimeWrap, lReady)) {
                vNoValue(ctx, st);
                st.lState = IDLE;
                return;
            }
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Ready?=%d Row=%d", lReady, ctx.uRowNum);
            if (lReady == 0) {
                vReadyForData(ctx, row, st, *e);
            } else if (bDeadlinePassed(ctx, st)) {
                vVxDiagLog(DIAG_DISPLAY, "Timed out waiting for Trigger %d vs %d Row=%d", 0, lReady, ctx.uRowNum);
                // IDLE reads the requested and current numbers afresh and makes a new request if
                // they still differ.
                st.lState = IDLE;
            }
            return;
        }
        case DATA: vOmniBatchData(ctx, row, st, *e, IDLE, SETTLE, BATCH_SETTLE_S); return;
        case SETTLE: vSettle(ctx, st); return;
        default: st.lState = IDLE; return;
    }
}

// ------------------------------------------------------- snapshot, alarm

namespace {

// Holds all that differs between the two kinds of row: sBusy goes to the row checks, sTag into the
// inhibit messages, and bAlarm picks the command sequence and the start-up rule.
struct EventRow {
    const char* sBusy;     // busy label
    const char* sTag;      // "Omni7k-snap" / "Omni7k-evnt"
    bool bAlarm;
};
constexpr EventRow SNAP{"Omni-7snap", "Omni7k-snap", false};
constexpr EventRow ALARM{"Omni-7evnt", "Omni7k-evnt", true};

void vSetInhibit(AutomationContext& ctx, AutomationRow& row, RtuEntry& e, int32_t lValue) {
    if (row.lInhibit != 0) vOmniSetPoint(ctx, e, row.lInhibit, lValue);
}

// A transfer ended without a report: status and inhibit points released.
void vAbandon(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    // Batch rows just go back to IDLE, but these rows set their inhibit point when the command
    // went out, so each failed transfer has to come through here to release it.
    st.lState = IDLE;
    vClearStatusPoint(ctx, row, e);
    vSetInhibit(ctx, row, e, 0);
}

// Whether the inhibit register lets this pass go on.
bool bNotInhibited(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, const EventRow& k) {
    if (row.lInhibit == 0) return true;
    // A register that cannot be read counts as inhibited, so no command goes out while its value
    // is unknown.
    if (!bOmniRead1(ctx, e, row.lInhibit, st.alValue[INHIBIT_VALUE])) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, DIAG_STATUS, "ERROR: %s aborting bad read InibReg@%d Row=%d", k.sTag,
                                 row.lInhibit, ctx.uRowNum);
        return false;
    }
    if (st.alValue[INHIBIT_VALUE] == 0) return true;
    saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS), "%s Inhibitted@%d Row=%d", k.sTag, row.lInhibit,
                             ctx.uRowNum);
    return false;
}

void vEventIdle(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, const EventRow& k) {
    if (!bNotInhibited(ctx, row, st, e, k)) return;
    // Read into a local pair first, so alValue takes the new stamp only when both halves arrived.
    int32_t alTs[2] = {st.alValue[TS_SEC], st.alValue[TS_MS]};
    if (lOmniRead(ctx, e, row.lTrigReg, alTs) != 2) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get two values at STATE_%02d Row=%d", st.lState, ctx.uRowNum);
        return;
    }
    st.alValue[TS_SEC] = alTs[0];
    st.alValue[TS_MS] = alTs[1];
    if (k.bAlarm)
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "TimStmp=%d/Prev=%d Inhib=%d Row=%d", alTs[0], st.alValue[LAST_SEC],
                   st.alValue[INHIBIT_VALUE], ctx.uRowNum);
    else
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "TimStmp=%d.%03d Old=%d.%03d Row=%d", alTs[0], alTs[1],
                   st.alValue[LAST_SEC], st.alValue[LAST_MS], ctx.uRowNum);
    // The snapshot found at start-up (or none) is where the row starts:
    // only a later one is reported, even when the first one comes after 0.
    if (!k.bAlarm && st.alValue[FIRST_PASS] == 0) {
        st.alValue[FIRST_PASS] = 1;
        st.alValue[LAST_SEC] = alTs[0];
        st.alValue[LAST_MS] = alTs[1];
        return;
    }
    // The seconds alone decide: after 100.200, a stamp of 101.000 is new.
    if (alTs[0] == st.alValue[LAST_SEC]) return;
    // Stored before the command goes out, so a stamp starts one transfer, even if that transfer is
    // abandoned.
    st.alValue[LAST_SEC] = alTs[0];
    st.alValue[LAST_MS] = alTs[1];
    if (k.bAlarm) {
        const int32_t lCode = lOmni7AlarmCommand(row.lType);
        st.lTrigger = lCode;
        // lRun serves as a register number here and lParam2 as the value for it. It is written
        // first so that it is in place when the command arrives.
        vOmniWrite(ctx, e, row.lRun, row.lParam2);
        // Marked busy before and after the command write, so the point ends up busy whatever the
        // write leaves in it.
        vOmniSetPoint(ctx, e, row.lTimeWrap, OMNI7_BUSY_MARK);
        vOmniWrite(ctx, e, row.lTimeWrap, lCode);
        vOmniSetPoint(ctx, e, row.lTimeWrap, OMNI7_BUSY_MARK);
    } else {
        st.lTrigger = OMNI7_SNAP_COMMAND;
        vOmniWrite(ctx, e, row.lTimeWrap, OMNI7_SNAP_COMMAND);
        vOmniSetPoint(ctx, e, row.lTimeWrap, OMNI7_BUSY_MARK);
    }
    st.lState = READY;
    // Stays set through READY and DATA; vAbandon or the end of the report sets it back to 0.
    vSetInhibit(ctx, row, e, OMNI7_INHIBIT_MARK);
    st.ulDeadline = uDeadlineIn(ctx, OMNI_WAIT_S);
}

void vEventHandler(AutomationContext& ctx, const EventRow& k) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* e = pRowChecks(ctx, k.sBusy);
    if (!e) return;

    switch (st.lState) {
        case IDLE: vEventIdle(ctx, row, st, *e, k); return;
        case READY: {
            if (k.bAlarm)
                vVxDiagLog(DIAG_DISPLAY, "O7K_Evnt STATE_1 Row=%d", ctx.uRowNum);
            else
                vVxDiagLog(DIAG_DISPLAY, "O7K_Snap STATE_1 Row=%d", ctx.uRowNum);
            // Blocks the caller for 10 ms on every READY pass, before the command register is
            // read.
            ctx.port().vSleepMs(COMMAND_PAUSE_MS);
            int32_t lBusy = 0;
            if (!bOmniRead1(ctx, *e, row.lTimeWrap, lBusy)) {
                vNoValue(ctx, st);
                vAbandon(ctx, row, st, *e);
                return;
            }
            if (k.bAlarm)
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ACK-Reg-Busy?=%d Row=%d", lBusy, ctx.uRowNum);
            else
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Ready?=%d Row=%d", lBusy, ctx.uRowNum);
            if (lBusy == 0) {
                vReadyForData(ctx, row, st, *e);
            } else if (bDeadlinePassed(ctx, st)) {
                vVxDiagLog(DIAG_DISPLAY, "Timed out waiting for Trigger %d vs %d Row=%d", 0, lBusy, ctx.uRowNum);
                vAbandon(ctx, row, st, *e);
            }
            return;
        }
        case DATA: {
            int32_t lMarker = 0;
            const Marker eSeen = eOmniMarker(ctx, row, st, *e, "Got 1 Value %x/%x Row=%d", lMarker);
            if (eSeen == Marker::GaveUp) vAbandon(ctx, row, st, *e);
            // With no change yet the row stays in DATA and looks again on the next pass.
            if (eSeen != Marker::Changed) return;
            ctx.sGenerateReport(row, *e);
            st.lState = SETTLE;
            vClearStatusPoint(ctx, row, *e);
            vSetInhibit(ctx, row, *e, 0);
            // The marker has done its work; the next cycle puts its own command code here.
            st.lTrigger = 0;
            st.ulDeadline = uDeadlineIn(ctx, EVENT_SETTLE_S);
            return;
        }
        case SETTLE: vSettle(ctx, st); return;
        default: st.lState = IDLE; return;
    }
}

}  // namespace

void vOmni7_Snap(AutomationContext& ctx) { vEventHandler(ctx, SNAP); }
void vOmni7_Alarm(AutomationContext& ctx) { vEventHandler(ctx, ALARM); }

}  // namespace saltrune::automation
