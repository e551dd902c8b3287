// What the scheduler does with each message taken from its queue: replies
// of masters, wake-ups, and the requests it serves.
#include <cstring>
#include <functional>

#include "saltrune/control.hpp"
#include "saltrune/diag_rate.hpp"

#include "scan.hpp"

namespace saltrune::scan {

namespace {

// As often as another module sends them.
saltrune::DiagRate g_xStray("scan.stray");
saltrune::DiagRate g_xUnknown("scan.unknown");
// The category number sits above the low four bits of uCategory and the level goes into those
// bits: 0x30 is category 3, hence the shifts by 4 below.
uint16_t uCat(const ScanRtu& r, uint16_t uLevel) { return static_cast<uint16_t>(r.uCategory | uLevel); }
}  // namespace

bool ScanScheduler::bCategoryOn(const ScanRtu& rtu) const { return bDiagCategoryOn(rtu.uCategory >> 4); }

void ScanScheduler::vCategory(const ScanRtu& rtu, bool bOn) { vDiagCategorySet(rtu.uCategory >> 4, bOn); }

// The requester's queue is taken from the message first, because the answer is built in the same
// message.
ServeResult ScanScheduler::eHandle(ModuleMessage& m, size_t uLen, size_t* pLen, int32_t* pTo) {
    *pLen = 0;
    *pTo = m.iReplyId;
    if (m.uCmd & MSG_REPLY) {
        // Both marker bits are removed to get the plain command code; each handler tests for a
        // refusal itself.
        const uint32_t uCode = m.uCmd & ~(MSG_REPLY | MSG_ERROR);
        if (uCode == CMD_POLL)
            vPollReply(m, uLen);
        else if (uCode == CMD_PASS_THRU || uCode == CMD_WRITE_DATA)
            vCommandReply(m, uCode);
        else if (uCode == CMD_PASS_THRU_DATA)
            vPassReply(m);
        else
            saltrune::vDiagLogRated(g_xStray, DIAG_ERROR, "Unexpected response received");
        return ServeResult::None;
    }
    bool bExit = false;
    const size_t n = uServe(m, uLen, &bExit);
    if (bExit) return ServeResult::Exit;
    // A request whose sender gave -1 as its queue has been carried out by now; only the answer is
    // dropped.
    if (n == 0 || *pTo == -1) return ServeResult::None;
    *pLen = n;
    return ServeResult::Reply;
}

// Reports one RTU without changing its stored state. An RTU that is up counts as confirmed only
// when iRoundsUp is above 1; with 0 or 1 the answer says RS_UNCONFIRMED. A query in any other
// state sets the rounds back to 0, so the RTU has to earn them again.
size_t ScanScheduler::uNodeStat(ModuleMessage& m) {
    const int32_t iRtu = m.iWord0();
    ScanRtu* rtu = Scan_Get_Rtu(iRtu);
    if (!rtu) {
        vVxDiagLog(DIAG_DISPLAY, "Requested node not found.");
        return uMakeError(&m, iOwnQid_, ERR_NOT_FOUND);
    }
    int32_t iState = rtu->iState;
    if (iState == RS_UP || iState == RS_UP_SET) {
        if (rtu->iRoundsUp <= 1) iState = RS_UNCONFIRMED;
    } else {
        rtu->iRoundsUp = 0;
    }
    if (iState == RS_UNCONFIRMED && iRtu == 65530) vVxDiagLog(DIAG_STATUS, "REAL RTU STAT=%d/%d", iState, iRtu);
    // The first word carries the RTU number with flags added to it. The two failure flags belong
    // to the module, not the RTU, so they read the same whichever RTU is asked for.
    uint32_t uWord = static_cast<uint32_t>(iRtu);
    if (bCategoryOn(*rtu)) uWord |= NS_CATEGORY_ON;
    if (_fCmdFailed) uWord |= NS_CMD_FAILED;
    if (_fPassFailed) uWord |= NS_PASS_FAILED;
    ScanRtuStatus st{static_cast<int32_t>(uWord), iState, rtu->iLastResult, rtu->uGood, rtu->uFailed,
                     rtu->uTimeouts, rtu->uFraming, rtu->uCmdReplies, rtu->uPassReplies};
    iMakeReply(&m, iOwnQid_);
    ByteWriter w = m.writer();
    st.bWrite(w);
    return uSendLen(ScanRtuStatus::SIZE);
}

// Answers 1 when every RTU is stopped or never polled (also when there are none), 2 when the sum
// of failures differs from the one last reported, else 0. With sums of 5, 5 and 7 after a start at
// 0, the answers are 2, 0, 2. Clearing the counters changes the sum too, and so also gives 2 once.
// The idle answer leaves the remembered sum alone.
size_t ScanScheduler::uModStat(ModuleMessage& m) {
    bool bAllIdle = true;
    uint32_t uSum = 0;
    for (const auto& r : aRtus) {
        if (r.iState != RS_STOPPED && r.iState != RS_NEVER_POLLED) bAllIdle = false;
        uSum += r.uFailed + r.uTimeouts + r.uFraming;
    }
    int32_t v = 0;
    if (bAllIdle) {
        v = 1;
    } else if (uSum != uRememberedFailures_) {
        uRememberedFailures_ = uSum;
        v = 2;
    }
    vVxDiagLog(DIAG_DUMP, "Module status of %d being returned.", v);
    iMakeReply(&m, iOwnQid_);
    ByteWriter w = m.writer();
    w.i32(v);
    w.i32(_ActiveTime);
    return uSendLen(8);
}

// Module control, with the RTUs as the categories.
size_t ScanScheduler::uControl(ModuleMessage& m, size_t uLen, bool* pExit) {
    ControlHooks h;
    h.modStat = [this](ModuleMessage* p) { return uModStat(*p); };
    h.eachCategory = [this](const std::function<void(uint32_t)>& f) {
        for (const auto& r : aRtus) f(r.uCategory >> 4);
    };
    // -1 stands for an RTU that is not in the table.
    h.categoryOf = [this](uint16_t w) -> int32_t {
        const ScanRtu* r = Scan_Get_Rtu(w);
        return r ? static_cast<int32_t>(r->uCategory >> 4) : -1;
    };
    h.bAbsentNodeFails = true;
    h.uBadGuardLevel = DIAG_STATUS;
    return ControlService(std::move(h)).uServe(&m, uLen, iOwnQid_, pExit);
}

// Returns the length of the answer, or 0 when none is to be sent. The answer overwrites the
// request in m, so the command and its first word are copied out beforehand.
size_t ScanScheduler::uServe(ModuleMessage& m, size_t uLen, bool* pExit) {
    const uint32_t uCmd = m.uCmd;
    const int32_t w0 = m.iWord0();
    auto reply = [&]() -> size_t {
        iMakeReply(&m, iOwnQid_);
        return uSendLen(4);
    };
    auto notFound = [&]() -> size_t {
        vVxDiagLog(DIAG_DISPLAY, "Requested node not found.");
        return uMakeError(&m, iOwnQid_, ERR_NOT_FOUND);
    };
    switch (uCmd) {
    case CMD_TERMINATE:
    case CMD_MOD_STAT:
    case CMD_SET_DIAG:
    case CMD_GET_DIAG:
    case CMD_GET_DIAG_NAME:
        return uControl(m, uLen, pExit);
    case CMD_NODE_STAT:
        return uNodeStat(m);
    case CMD_SCAN_ENTRY: {
        // Noted before the index is checked, so even a request that is then refused shows up as
        // the second word of uModStat's answer.
        _ActiveTime = io_.lNow();
        // As an unsigned number a negative index becomes huge, so the one comparison below rejects
        // it as well.
        const uint32_t idx = static_cast<uint32_t>(w0);
        if (idx >= aEntries.size()) {
            vVxDiagLog(DIAG_DISPLAY, "Requested scan not found.");
            return uMakeError(&m, iOwnQid_, ERR_NOT_FOUND);
        }
        ScanEntry& e = aEntries[idx];
        if (e.uFlags & SF_NEVER_SCAN) {
            vVxDiagLog(DIAG_DISPLAY, "Request to scan 'NEVER SCAN' entry ignored");
            return reply();
        }
        // A stopped entry is switched on for one poll only: vPollReply clears both flags when the
        // answer comes. An entry that is already active stays in its cycle.
        if (!(e.uFlags & SF_ACTIVE)) e.uFlags |= SF_ACTIVE | SF_ONE_SHOT;
        const uint32_t iv = e.rec.uInterval;
        // With a retry delay the entry keeps to multiples of its interval: at clock 125 with
        // interval 60 it falls due at 180, at clock 120 at once. Otherwise it gets 0, the earliest
        // due time. The test for a zero interval also guards the division.
        if (e.pRtu && e.pRtu->rec.uRetryDelay != 0 && iv != 0)
            e.uDue = ((_lScanTime + iv - 1) / iv) * iv;
        else
            e.uDue = 0;
        return reply();
    }
    case CMD_SCAN_RTU: {
        _ActiveTime = io_.lNow();
        ScanRtu* r = Scan_Get_Rtu(w0);
        if (!r) return notFound();
        if (iForceScanRtu(*r) > 0)
            vVxDiagLog(uCat(*r, DIAG_STATUS), "Forced scan RTU %d", w0);
        else
            vVxDiagLog(DIAG_ERROR, "Forced scan RTU %d failed, no scans", w0);
        return reply();
    }
    case CMD_SCAN_ALL: {
        _ActiveTime = io_.lNow();
        int n = 0;
        for (auto& r : aRtus) n += iForceScanRtu(r);
        if (n > 0)
            vVxDiagLog(DIAG_STATUS, "Forced scan all");
        else
            vVxDiagLog(DIAG_ERROR, "Forced scan all failed, no scans");
        return reply();
    }
    case CMD_RESTART_STOPPED:
    case CMD_RESTART_ALL: {
        _ActiveTime = io_.lNow();
        int n = 0;
        for (auto& e : aEntries) {
            // Active entries keep their due time, and entries marked never to be scanned stay off.
            if (e.uFlags & (SF_NEVER_SCAN | SF_ACTIVE)) continue;
            e.uFlags |= SF_ACTIVE;
            // The delayed restart waits one full interval: at clock 100 with interval 60 the entry
            // is due at 160.
            e.uDue = uCmd == CMD_RESTART_ALL ? _lScanSched : e.rec.uInterval + _lScanTime;
            ++n;
        }
        if (n == 0)
            vVxDiagLog(DIAG_ERROR, "Failed restarting scans, no scans started");
        else if (uCmd == CMD_RESTART_ALL)
            vVxDiagLog(DIAG_STATUS, "All stopped scans restarted, no delay");
        else
            vVxDiagLog(DIAG_STATUS, "All stopped scans restarted with delay");
        return reply();
    }
    case CMD_RESTART_RTU: {
        _ActiveTime = io_.lNow();
        ScanRtu* r = Scan_Get_Rtu(w0);
        if (!r) return notFound();
        vVxDiagLog(uCat(*r, DIAG_DISPLAY), "About to check %d scans for RTU %d", static_cast<int>(aEntries.size()), w0);
        int n = 0;
        for (auto& e : aEntries) {
            // Compared by table pointer, so the RTU records must not move while entries refer to
            // them.
            if (e.pRtu != r) {
                vVxDiagLog(uCat(*r, DIAG_DISPLAY), "Scan RTU %d does not match", e.rec.uRtu);
                continue;
            }
            vVxDiagLog(uCat(*r, DIAG_DISPLAY), "Match found, flags is: 0x%x", e.uFlags);
            if (e.uFlags & (SF_NEVER_SCAN | SF_ACTIVE)) continue;
            e.uFlags |= SF_ACTIVE;
            e.uDue = _lScanSched;
            ++n;
        }
        if (n > 0)
            vVxDiagLog(DIAG_STATUS, "Restart scan RTU %d", w0);
        else
            vVxDiagLog(DIAG_ERROR, "Restart scan RTU %d failed, no scans started", w0);
        return reply();
    }
    case CMD_STOP_RTU: {
        _ActiveTime = io_.lNow();
        ScanRtu* r = Scan_Get_Rtu(w0);
        if (!r) return notFound();
        r->iRoundsUp = 0;
        for (ScanEntry* e = r->pFirst; e; e = e->pNext) e->uFlags &= ~SF_ACTIVE;
        // A poll still under way may be answered after this. Scan_Record_Poll then finds the entry
        // inactive and the RTU stopped, and keeps this state.
        r->iState = RS_STOPPED;
        vVxDiagLog(DIAG_STATUS, "Stopped scans for RTU %d", w0);
        return reply();
    }
    case CMD_STOP_ALL:
        _ActiveTime = io_.lNow();
        for (auto& e : aEntries) e.uFlags &= ~SF_ACTIVE;
        for (auto& r : aRtus) r.iState = RS_STOPPED;
        vVxDiagLog(DIAG_STATUS, "All scans stopped");
        return reply();
    case CMD_CLEAR_STATS: {
        ScanRtu* r = Scan_Get_Rtu(w0);
        if (!r) return notFound();
        // Only the counters go; the RTU's state and its entries' result flags stay.
        r->vClearCounters();
        vVxDiagLog(DIAG_DUMP, "Status' being cleared for RTU %d.", w0);
        return reply();
    }
    case CMD_CLEAR_ALL:
        for (auto& r : aRtus) r.vClearCounters();
        vVxDiagLog(DIAG_DUMP, "All RTU stats being cleared.");
        return reply();
    case CMD_SCAN_WAKEUP:
        // The wake-up and the state message are one-way: returning 0 makes eHandle send nothing
        // back.
        Scan_Send();
        return 0;
    case CMD_SET_RTU_STATE:
        vSetRtuState(m);
        return 0;
    default:
        saltrune::vDiagLogRated(g_xUnknown, DIAG_STATUS, "Cmd 0x%x not supported", uCmd);
        return uMakeError(&m, iOwnQid_, ERR_NOT_SUPPORTED);
    }
}

}  // namespace saltrune::scan
