/*
 * Carries out one archive transfer as a three-state machine, moving at most one step per call.
 * IDLE writes the next record number to the device, ECHO waits until the database shows that
 * number back, and DATA waits for nine words that differ from the previous record before the
 * report is made. State, target, last data and deadline live in RowState, so a pass that stops
 * early resumes where it was.
 */
#include "handlers/omni_archive.hpp"

#include <algorithm>

#include "handlers/omni_io.hpp"
#include "handlers/row_checks.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::automation {

namespace {

enum : int32_t { IDLE = 0, ECHO = 1, DATA = 2 };
constexpr size_t TRIGGERS = 3;  // Max, Curr, Reqst
constexpr size_t DATA_WORDS = 9;

void vNoValues(AutomationContext& ctx, const RowState& st) {
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get three values at STATE_%02d Row=%d", st.lState, ctx.uRowNum);
}

// Reads straight into st.alValue, so a refused read can replace the previous three values; callers
// use them on true alone.
bool bReadTriggers(AutomationContext& ctx, RowState& st, RtuEntry& e) {
    if (lOmniRead(ctx, e, ctx.pRow->lTrigReg, std::span<int32_t>(st.alValue, TRIGGERS)) !=
        static_cast<int32_t>(TRIGGERS)) {
        vNoValues(ctx, st);
        return false;
    }
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Max=%d Curr=%d Reqst=%d Row=%d", st.alValue[0], st.alValue[1],
               st.alValue[2], ctx.uRowNum);
    return true;
}

// A wait given up: the status point must not go on saying a transfer runs.
void vTimedOut(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, int32_t lNow, uint16_t uCode) {
    saltrune::vDiagLogEachOf(ctx.uRowNum, uCode, "Timed out waiting for Trigger %d vs %d Row=%d", st.lTrigger, lNow,
                             ctx.uRowNum);
    st.lState = IDLE;
    vClearStatusPoint(ctx, row, e);
}

}  // namespace

void vOmni_Archive(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    // On null the state and deadline stay as they are, and time keeps running against the
    // deadline.
    RtuEntry* e = pRowChecks(ctx, "Omni-Arch");
    if (!e) return;

    switch (st.lState) {
        case IDLE: {
            if (!bReadTriggers(ctx, st, *e)) return;
            const int32_t lMax = st.alValue[0], lCurr = st.alValue[1], lReqst = st.alValue[2];
            if (lCurr == lReqst) return;
            // With Max=10, Curr=2 and Reqst=9, successive transfers ask for 10, 1 and 2, then stop
            // because Curr equals Reqst.
            const int32_t lNext = lNextArchiveRecord(lReqst, lMax);
            st.lState = ECHO;
            st.alValue[2] = lNext;
            // ECHO overwrites alValue[2] with what it reads, so the target is kept apart in
            // lTrigger.
            st.lTrigger = lNext;
            vOmniWrite(ctx, *e, row.lTrigReg + 2, lNext);
            vRequestScan(ctx, row, *e);
            st.ulDeadline = uDeadlineIn(ctx, OMNI_WAIT_S);
            return;
        }
        case ECHO: {
            if (!bReadTriggers(ctx, st, *e)) return;
            if (st.alValue[2] == st.lTrigger) {
                st.lState = DATA;
                // The data is scanned separately from the echo and gets a full 120 s of its own.
                vRequestScan(ctx, row, *e);
                st.ulDeadline = uDeadlineIn(ctx, OMNI_WAIT_S);
            } else if (bDeadlinePassed(ctx, st)) {
                vTimedOut(ctx, row, st, *e, st.alValue[2], ctx.uRowCode(DIAG_DISPLAY));
            }
            return;
        }
        case DATA: {
            int32_t alNew[DATA_WORDS];
            // alData must stay the previous record until the comparison below, so the read goes
            // into a copy.
            std::copy_n(st.alData, DATA_WORDS, alNew);
            if (lOmniRead(ctx, *e, row.lData, alNew) != static_cast<int32_t>(DATA_WORDS)) {
                vNoValues(ctx, st);
                return;
            }
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Got 8 Values %x/%x/%x/%x/%x Row=%d", alNew[0], alNew[1], alNew[2],
                       alNew[3], alNew[4], ctx.uRowNum);
            // Nine equal words count as data not yet arrived; one differing word is enough for a
            // report.
            if (std::equal(alNew, alNew + DATA_WORDS, st.alData)) {
                if (bDeadlinePassed(ctx, st)) vTimedOut(ctx, row, st, *e, st.alValue[2], DIAG_DISPLAY);
                return;
            }
            std::copy_n(alNew, DATA_WORDS, st.alData);
            ctx.sGenerateReport(row, *e);
            vClearStatusPoint(ctx, row, *e);
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "<<< STATE_03 <%d> >>> Row=%d", ctx.uRowNum, ctx.uRowNum);
            st.lState = IDLE;
            return;
        }
        default: st.lState = IDLE; return;
    }
}

}  // namespace saltrune::automation
