/*
 * Tells the RBE publisher when a device register stops changing and when it moves again. Each
 * pass, vHeartbeat_Monitor reads the register and compares it with the last value seen; the row's
 * state carries that value, the deadline and the alive flag from pass to pass. A change moves the
 * deadline on. Standing still up to the deadline clears the flag and sends a DEATH, and a change
 * found with the flag at 0 sends a BIRTH. The publisher is looked up for each message, and nothing
 * is sent when it is not found.
 */
#include "handlers/heartbeat.hpp"

#include <cerrno>

#include "handlers/row_checks.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/rbe_update.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

// The publisher as the root knows it now; it may start after us or go.
int32_t lFindPublisher(AutomationContext& ctx) {
    return ctx.fnFindChannel ? ctx.fnFindChannel(MSQID_ROOT_CHANNEL, RBE_PUBLISHER_NAME) : -1;
}

void vSendUpdate(AutomationContext& ctx, int32_t lQid, int32_t lCommand, const AutomationRow& row) {
    ModuleMessage m{};
    m.lType = MT_RBE_UPDATE;
    RbeUpdateRequest q;
    q.lCommand = lCommand;
    q.lChannel = row.lChannel;
    q.lRtu = row.lRtu;
    const size_t uLen = q.uBuild(m);
    if (iSendBounded(ctx, lQid, m, uLen) != 0)
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: HeartBeat %s for Chan/Rtu %d/%d not sent to %d %m Row=%d",
                                 lCommand == RBE_UPDATE_DEATH ? "DEATH" : "BIRTH", row.lChannel, row.lRtu, lQid,
                                 ctx.uRowNum);
}

}  // namespace

void vHeartbeat_Monitor(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    // A failed status is no reason to stop: the heartbeat itself tells.
    RtuEntry* e = pRowEntry(ctx);
    if (!e || bStrayState(ctx, "HeartBeats")) return;
    const uint32_t uNow = static_cast<uint32_t>(ctx.fnNow());
    const uint32_t uPeriod = static_cast<uint32_t>(row.lTrigVal);
    // Deadline 0 marks a row that has not run yet. The flag starts non-zero, so the first change
    // seen forces no BIRTH.
    if (st.ulDeadline == 0) {
        st.ulDeadline = uNow + uPeriod;
        st.alValue[HB_ALIVE] = HB_ALIVE_START;
    }
    uint8_t ab[4] = {};
    if (lGetMultiple(ctx, static_cast<uint16_t>(row.lTrigReg), 1, static_cast<uint16_t>(row.lRtu), ab,
                     e->dbm.iKnown()) != 1) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Did not get one value(%d) at STATE_%02d Row=%d", row.lData, 0,
                   ctx.uRowNum);
        // The deadline is left running: time without an answer counts as standing still, but a
        // DEATH still needs a read that succeeds.
        return;
    }
    const int32_t lValue = ByteReader(ab, sizeof ab).i32();
    st.alValue[HB_NOW] = lValue;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Heatbeat New/Old %u/%u Row=%d", static_cast<unsigned>(lValue),
               static_cast<unsigned>(st.alValue[HB_LAST]), ctx.uRowNum);

    if (lValue == st.alValue[HB_LAST]) {
        if (uNow < st.ulDeadline) return;
        st.alValue[HB_ALIVE] = 0;
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS), "Chan/Rtu %d/%d Bad HrtBt Row=%d",
                                 row.lChannel, row.lRtu, ctx.uRowNum);
        // Setting the deadline again repeats the DEATH once a period. With TrVal 60 and the last
        // change at 1000, it goes out at 1060 and, if nothing moves, at 1120.
        st.ulDeadline = uNow + uPeriod;
        const int32_t q = lFindPublisher(ctx);
        if (q > 0) vSendUpdate(ctx, q, RBE_UPDATE_DEATH, row);
        return;
    }
    st.ulDeadline = uNow + uPeriod;
    if (st.alValue[HB_ALIVE] == 0) {
        const int32_t q = lFindPublisher(ctx);
        if (q > 0) {
            vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "Force BIRTH for Chan/Rtu %d/%d Row=%d", row.lChannel, row.lRtu,
                       ctx.uRowNum);
            vSendUpdate(ctx, q, RBE_UPDATE_BIRTH, row);
        }
    }
    st.alValue[HB_LAST] = lValue;
    st.alValue[HB_ALIVE] = st.CommStatus;
}

}  // namespace saltrune::automation
