/*
 * Polls registers of a device for one table row and generates reports from what they hold. Two of
 * the entry points share a routine that reads two values and reports when their signature changes.
 * The third is a state machine that handles one state per call: idle until enough event bytes are
 * waiting, then one event at a time, then a wait for the acknowledgement. Its place is kept in
 * RowState between calls: lTrigger is the next event's address, alValue[0] the bytes left and
 * ulDeadline the end of the wait.
 */
#include "handlers/app2.hpp"

#include "handlers/row_checks.hpp"
#include "report/report_defs.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

// Takes 64 bits so that callers can add an offset to a 32-bit address without overflow before the
// range is checked.
bool bRegister(int64_t l) { return l > 0 && l <= 0xFFFF; }

// Up to ten registers from lAddress into alOut; false when none came.
bool bRead(AutomationContext& ctx, AutomationRow& row, RtuEntry& e, int64_t lAddress, int n, int32_t* alOut) {
    // Both ends are checked before the cast to 16 bits: ten words from 65530 would end at 65539
    // and wrap.
    if (!bRegister(lAddress) || !bRegister(lAddress + n - 1)) return false;
    // Sized for one event, so n must not be larger than APP2_EVENT_WORDS.
    uint8_t ab[4 * APP2_EVENT_WORDS] = {};
    // A partial answer counts as none, and alOut then keeps its old values.
    if (lGetMultiple(ctx, static_cast<uint16_t>(lAddress), static_cast<uint16_t>(n), static_cast<uint16_t>(row.lRtu),
                     {ab, static_cast<size_t>(4 * n)}, e.dbm.iKnown()) != n)
        return false;
    ByteReader r(ab, sizeof ab);
    for (int k = 0; k < n; ++k) alOut[k] = r.i32();
    return true;
}

// A point of the database; an address that is no register is not set.
void vSetPoint(AutomationContext& ctx, AutomationRow& row, RtuEntry& e, int64_t lAddress, int32_t lValue) {
    if (!bRegister(lAddress)) return;
    wSaveRtuStatus(ctx, e.dbm.iKnown(), ctx.port().iOwnQid(), row.lRtu, static_cast<int32_t>(lAddress), lValue);
}

// Rpt+1 is no row's own report, so the row set-up did not load it: it is
// loaded at its first use and goes to the row's output.
void vLoadReport(AutomationContext& ctx, int32_t lRpt) {
    if (!ctx.pReports || lRpt < 0 || lRpt > 0xFFFF) return;
    const uint16_t w = static_cast<uint16_t>(lRpt);
    // A record that is already there is left alone, including its output.
    if (ctx.pReports->pFind(w)) return;
    ctx.pReports->vFindOpenReports(w, ctx.uRowNum);
    ReportRecord* rec = ctx.pReports->pFind(w);
    const ReportRecord* base = ctx.pState->Report;
    if (!rec || !base) return;
    rec->uOutputSlot = base->uOutputSlot;
    rec->lOutputQueue = base->lOutputQueue;
}

// The archive and quality rows alike: a report per new signature.
void vTriggerPair(AutomationContext& ctx, const char* sLabel, bool bQuality) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* e = pRowChecks(ctx, sLabel);
    if (!e) return;
    int32_t al[2];
    if (!bRead(ctx, row, *e, row.lTrigReg, 2, al)) {
        if (bQuality)
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "APP2 Quality Did not get two values at STATE_%02d Row=%d",
                       st.lState, ctx.uRowNum);
        else
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "APP2 Arch Did not get two values at STATE_%02d", st.lState);
        return;
    }
    st.alValue[0] = al[0];
    st.alValue[1] = al[1];
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Got two Values %u/%d Row=%d", static_cast<unsigned>(al[0]), al[1],
               ctx.uRowNum);
    // Two equal values give 0, which is stored but not reported. 5 and 3 give 6; if the signature
    // goes 6, 0, 6, the second 6 is reported again.
    const int32_t lSig = al[0] ^ al[1];
    st.alValue[2] = lSig;
    if (lSig == st.lTrigger) return;
    st.lTrigger = lSig;
    if (lSig != 0) ctx.sGenerateReport(row, *e);
}

// Value 0 is the count of event bytes and value 1 the acknowledgement; the third is only logged
// here.
bool bReadCounts(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    if (!bRead(ctx, row, e, row.lTrigReg, 3, st.alValue)) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get three values at STATE_%02d Row=%d", st.lState,
                   ctx.uRowNum);
        return false;
    }
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Got three Values %d/%d/%d Row=%d", st.alValue[0], st.alValue[1],
               st.alValue[2], ctx.uRowNum);
    return true;
}

uint32_t uDeadline(AutomationContext& ctx) {
    return static_cast<uint32_t>(static_cast<uint64_t>(ctx.fnNow()) + APP2_ACK_SECONDS);
}

// The buffer is read: the device is told so and the acknowledgement awaited.
void vBufferRead(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, bool bClearLeft) {
    // The old acknowledgement is zeroed before the device is signalled through lTimeWrap, so that
    // vWaitAck does not take a stale count for the new answer. bClearLeft also zeroes the byte
    // count, for a buffer given up at an event with no bits.
    st.lState = EVT_WAIT_ACK;
    vSetPoint(ctx, row, e, static_cast<int64_t>(row.lTrigReg) + 1, 0);
    if (bClearLeft) vSetPoint(ctx, row, e, row.lTrigReg, 0);
    vSetPoint(ctx, row, e, row.lTimeWrap, 1);
    st.ulDeadline = uDeadline(ctx);
}

void vIdle(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    if (!bReadCounts(ctx, row, st, e)) return;
    // The count read here is kept and counted down while reading; it is not read again until the
    // wait.
    if (st.alValue[0] > APP2_EVENTS_FROM) {
        st.lState = EVT_READING;
        vSetPoint(ctx, row, e, row.lTrigVal, 0);
        st.lTrigger = row.lData;
        st.ulDeadline = uDeadline(ctx);
    } else {
        vSetPoint(ctx, row, e, row.lTrigVal, 1);
    }
}

void vOneEvent(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    // After a failed read the state and address stand as they were, so the next call tries the
    // same event again.
    if (!bRead(ctx, row, e, st.lTrigger, APP2_EVENT_WORDS, st.alData)) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get three values at STATE_%02d Row=%d", st.lState,
                   ctx.uRowNum);
        return;
    }
    const int32_t* d = st.alData;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Got 10 Values %x/%x/%x/%x/%x Row=%d", static_cast<unsigned>(d[0]),
               static_cast<unsigned>(d[1]), static_cast<unsigned>(d[2]), static_cast<unsigned>(d[3]),
               static_cast<unsigned>(d[4]), ctx.uRowNum);
    if (d[0] == 0) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "?? No bits set in BitMask from %d Row=%d", st.lTrigger, ctx.uRowNum);
        vBufferRead(ctx, row, st, e, true);
        return;
    }
    // Later events lie further up in the buffer; copying each one down to lData gives the report
    // the same addresses every time.
    for (int k = 0; k < APP2_EVENT_WORDS; ++k) vSetPoint(ctx, row, e, static_cast<int64_t>(row.lData) + k, d[k]);
    const int32_t lRpt = row.lReport;
    // The row's report number is changed for this one report and put back below, since the next
    // event chooses again from the original.
    row.lReport = lEventReport(lRpt, st.alData, row.lRun, row.lParam1);
    if (row.lReport != lRpt) vLoadReport(ctx, row.lReport);
    ctx.sGenerateReport(row, e);
    row.lReport = lRpt;

    st.alValue[0] -= APP2_EVENT_BYTES;
    if (st.alValue[0] > APP2_EVENTS_FROM) {
        st.lTrigger += APP2_EVENT_WORDS;
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "NOT End of EVENTS BUFFER %d Bytes @-%d Row=%d", st.alValue[0],
                   st.lTrigger, ctx.uRowNum);
        ctx.port().vSleepMs(90);
        return;
    }
    // The byte count is left standing here; vWaitAck clears it once the acknowledgement has come.
    vBufferRead(ctx, row, st, e, false);
}

void vWaitAck(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "<<< STATE_03 >>> Row=%d", ctx.uRowNum);
    // A timeout clears no register, so a byte count still standing there makes the idle state read
    // the buffer again.
    if (static_cast<uint32_t>(ctx.fnNow()) > st.ulDeadline) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "STATE_03 Timeout. Back to STATE_00 Row=%d", ctx.uRowNum);
        st.lState = EVT_IDLE;
        return;
    }
    if (!bReadCounts(ctx, row, st, e)) return;
    // No acknowledgement yet: the state stays, and the next call looks again until the deadline.
    if (st.alValue[1] <= 0) return;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ACK Reply detected %d bytes. Reset for next Events Row=%d", st.alValue[1],
               ctx.uRowNum);
    ctx.port().vSleepMs(100);
    vSetPoint(ctx, row, e, row.lTimeWrap, 0);
    vSetPoint(ctx, row, e, row.lTrigReg, 0);
    vSetPoint(ctx, row, e, static_cast<int64_t>(row.lTrigReg) + 1, 0);
    vSetPoint(ctx, row, e, row.lTrigVal, 0);
    st.lState = EVT_IDLE;
    st.ulDeadline = uDeadline(ctx);
}

}  // namespace

// Picks the report for an event: with bit 3 of word 0, a first word of 0x08 turns report 20 into
// 21, and 0x04 leaves it at 20. A bit outside 0 to 31 or a word outside the event keeps the row's
// own report.
int32_t lEventReport(int32_t lRpt, const int32_t (&alEvent)[10], int32_t lBit, int32_t lWord) {
    if (lBit < 0 || lBit >= 32 || lWord < 0 || lWord >= APP2_EVENT_WORDS) return lRpt;
    return (static_cast<uint32_t>(alEvent[lWord]) >> lBit) & 1u ? lRpt + 1 : lRpt;
}

void vApp2_Archive(AutomationContext& ctx) { vTriggerPair(ctx, "APP2-Arch", false); }

void vApp2_Quality(AutomationContext& ctx) { vTriggerPair(ctx, "GasQualit", true); }

void vApp2_Events(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* e = pRowChecks(ctx, "APP2-Evnt");
    if (!e) return;
    switch (st.lState) {
        case EVT_IDLE: vIdle(ctx, row, st, *e); break;
        case EVT_READING: vOneEvent(ctx, row, st, *e); break;
        case EVT_WAIT_ACK: vWaitAck(ctx, row, st, *e); break;
        // A state that is none of the three goes back to idle, so the row starts over at its next
        // call.
        default:
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "App2Evts hit Default %d state to 00 Row=%d", st.lState,
                       ctx.uRowNum);
            st.lState = EVT_IDLE;
            ctx.port().vSleepMs(100);
            break;
    }
}

}  // namespace saltrune::automation
