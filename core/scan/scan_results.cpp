// Poll results: counters, RTU state, marking points bad, the retry delay,
// the statistics block, and the copies of command and pass-through replies.
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/clients/exchange.hpp"
#include "scan.hpp"

namespace saltrune::scan {

namespace {
uint16_t uCat(const ScanRtu& r, uint16_t uLevel) { return static_cast<uint16_t>(r.uCategory | uLevel); }
// First multiple of the interval that is not before t: 130 with interval 60 gives 180, and 120
// stays 120. The interval must not be 0.
uint32_t uFirstMultiple(uint32_t t, uint32_t uInterval) {
    return ((t + uInterval - 1) / uInterval) * uInterval;
}
}  // namespace

void ScanScheduler::vMarkBad(const ScanRtu& rtu) {
    // pOut_ is one buffer shared by the senders here, so a message has to be built and sent before
    // the next one is begun.
    ModuleMessage& m = *pOut_;
    // The whole node, its four words counted.
    const size_t n = dbm::uQualityRequest(m, MT_DBM_WRITE, -1, dbm::QualityWrite{rtu.rec.iRtu, 0, -1, 0},
                                          uSendLen(dbm::QualityWrite::SIZE));
    if (_iDbmMSQID >= 0) io_.iSend(_iDbmMSQID, m, n);
}

// Holds back an RTU that has just gone bad. With RF_ANY_GOOD a single entry tests it while the
// others are parked; without it the entries due too early are all moved to one later time.
void ScanScheduler::vRetryDelay(ScanRtu& rtu, ScanEntry& failed) {
    const uint32_t d = rtu.rec.uRetryDelay;
    if (d == 0) return;
    if (rtu.rec.uFlags & RF_ANY_GOOD) {
        // Park the RTU's entries; one status entry probes it after the delay.
        const uint32_t t = d + _lScanTime;
        // At clock 100 with a delay of 30, t is 130: active entries due at 105 or 120 are parked,
        // one due at 200 keeps its time.
        for (ScanEntry* e = rtu.pFirst; e; e = e->pNext)
            if ((e->uFlags & SF_ACTIVE) && e->uDue < t) e->uDue = DUE_PARKED;
        ScanEntry* probe = nullptr;
        // The search begins behind the failed entry and then wraps round from the first, so
        // successive failures try different status entries in turn. If no status entry is parked,
        // the failed entry itself becomes the probe.
        for (ScanEntry* e = failed.pNext; e && !probe; e = e->pNext)
            if ((e->uFlags & SF_STATUS) && e->uDue == DUE_PARKED) probe = e;
        for (ScanEntry* e = rtu.pFirst; e && !probe; e = e->pNext)
            if ((e->uFlags & SF_STATUS) && e->uDue == DUE_PARKED) probe = e;
        (probe ? probe : &failed)->uDue = t;
        return;
    }
    // Without an interval there is no multiple to round to, and the division would be by zero.
    if (failed.rec.uInterval == 0) return;
    // At clock 100 with delay 30 and interval 60, entries due before 180 are moved to 180.
    const uint32_t t = uFirstMultiple(d + _lScanTime, failed.rec.uInterval);
    for (ScanEntry* e = rtu.pFirst; e; e = e->pNext)
        if (e->uDue < t) e->uDue = t;
}

// Books one finished poll: 0 is good, 2 failed, 3 timed out, 4 a framing error. iIndex must be a
// valid place in aEntries. Each way out runs Scan_Schedule_Check, so scanning goes on after any
// result.
void ScanScheduler::Scan_Record_Poll(int iIndex, int32_t iResult) {
    ScanEntry& e = aEntries[static_cast<size_t>(iIndex)];
    ScanRtu* pRtu = e.pRtu;
    if (!pRtu) {
        Scan_Schedule_Check();
        return;
    }
    ScanRtu& rtu = *pRtu;
    // Has to be read before the branches below change the state. A one-shot poll of a stopped RTU
    // counts as well, since vPollReply has already cleared its active flag.
    const bool bStopped = !(e.uFlags & SF_ACTIVE) && rtu.iState == RS_STOPPED;
    rtu.iLastResult = io_.lNow();
    if (iResult == 0) {
        ++rtu.uGood;
        e.uFlags = (e.uFlags | SF_HAS_RESULT) & ~SF_FAILED;
        if (rtu.iState != RS_UP) {
            // The RTU answers again, so its parked entries are released to be due at once. In
            // RS_UNCONFIRMED this is skipped.
            if (rtu.iState != RS_UNCONFIRMED && (rtu.rec.uFlags & RF_ANY_GOOD) && rtu.rec.uRetryDelay != 0)
                for (ScanEntry* x = rtu.pFirst; x; x = x->pNext)
                    if ((x->uFlags & SF_ACTIVE) && x->uDue == DUE_PARKED) x->uDue = 0;
            rtu.iState = Scan_Check_Scans(rtu.rec.iRtu) == 1 ? RS_UP : RS_UNCONFIRMED;
        }
    } else {
        // With no rounds left, uNodeStat stops reporting the RTU as up even if its stored state
        // does not change.
        if (opt.fOneScanKillsRtu) rtu.iRoundsUp = 0;
        if (iResult == 2) ++rtu.uFailed;
        if (iResult == 3) ++rtu.uTimeouts;
        if (iResult == 4) ++rtu.uFraming;
        e.uFlags |= SF_FAILED | SF_HAS_RESULT;
        // A single bad poll need not take the RTU down: its state, its points and the delay change
        // only when the check over its scans gives -1. The state then takes the value of the poll
        // result.
        if (Scan_Check_Scans(rtu.rec.iRtu) == -1) {
            rtu.iState = iResult;
            vMarkBad(rtu);
            vRetryDelay(rtu, e);
        }
    }
    if (bStopped) rtu.iState = RS_STOPPED;
    if (rtu.rec.uStatusWord & STATUS_BLOCK_BITS) vStatisticsBlock(rtu, iResult);
    Scan_Schedule_Check();
}

void ScanScheduler::vStatisticsBlock(ScanRtu& rtu, int32_t iResult) {
    // The queue is looked up once and then kept. If that fails, the cleared status word ends the
    // statistics for this RTU, because Scan_Record_Poll tests its bits before calling here.
    if (rtu.iDiagDbmQid == -1 || rtu.iDiagDbmQid == 0) {
        rtu.iDiagDbmQid = io_.iFindChannel(rtu.rec.uStatusChannel, "DBM");
        if (rtu.iDiagDbmQid < 0) {
            rtu.iDiagDbmQid = -1;
            vVxDiagLog(uCat(rtu, DIAG_ERROR), "Failed to locate diagnostic database for RTU %d", rtu.rec.iRtu);
            rtu.rec.uStatusWord = 0;
            return;
        }
    }
    const uint32_t sw = rtu.rec.uStatusWord;
    // The counters and their sum are cut to 16 bits. From 65000 on, the poll counters start again
    // before the sum can run much further; the command and pass-through counts are kept.
    uint32_t total = ((rtu.uGood & 0xFFFF) + (rtu.uFailed & 0xFFFF) + (rtu.uTimeouts & 0xFFFF) +
                      (rtu.uFraming & 0xFFFF)) & 0xFFFF;
    if (total >= 65000) {
        rtu.vClearPollCounters();
        total = 0;
    }
    // One place for each of the seven ST_ bits tested below; a further value needs a larger array.
    int32_t values[7];
    int32_t n = 0;
    if (sw & ST_STATE) {
        // A good poll gives 7, a bad one 0. If both reply bits are selected and both last replies
        // were refused, a good poll gives 7 + 8 + 16 = 31.
        int32_t code = iResult == 0 ? 7 : 0;
        if ((sw & ST_CMD_REPLIES) && _fCmdFailed) code += 8;
        if ((sw & ST_PASS_REPLIES) && _fPassFailed) code += 16;
        values[n++] = code;
    }
    // Good polls per thousand: 19 of 20 give 950. Values are packed without gaps, so a value's
    // place in the block depends on which bits before it are set.
    if (sw & ST_RATE) values[n++] = total ? static_cast<int32_t>(static_cast<uint64_t>(rtu.uGood) * 1000 / total) : 0;
    if (sw & ST_TOTAL) values[n++] = static_cast<int32_t>(total);
    if (sw & ST_FAILED) values[n++] = static_cast<int32_t>(rtu.uFailed);
    if (sw & ST_TIMEOUTS) values[n++] = static_cast<int32_t>(rtu.uTimeouts + rtu.uFraming);
    if (sw & ST_CMD_REPLIES) values[n++] = static_cast<int32_t>(rtu.uCmdReplies);
    if (sw & ST_PASS_REPLIES) values[n++] = static_cast<int32_t>(rtu.uPassReplies);
    ModuleMessage& m = *pOut_;
    dbm::WriteRequest w(m, MT_WATCHDOG, -1, rtu.rec.uStatusRtu);
    w.bBlock(static_cast<int32_t>(sw & STATUS_ADDR_MASK));
    for (int32_t k = 0; k < n; ++k) w.bValue(values[k]);
    const size_t len = w.uFinish();
    vVxDiagLog(uCat(rtu, DIAG_DISPLAY), "Send message to %d", rtu.iDiagDbmQid);
    vVxDiagHex(uCat(rtu, DIAG_DUMP), &m.uCmd, static_cast<uint16_t>(len));
    io_.iSend(rtu.iDiagDbmQid, m, len);
}

void ScanScheduler::vPollReply(ModuleMessage& m, size_t uLen) {
    ByteReader r = m.received(uLen);
    if (saltrune::bRefused(m)) {
        // No poll is outstanding, so there is nothing to charge the refusal to.
        if (_iScanInProcess < 0) return;
        const int32_t code = r.i32();
        const uint16_t uRtu = r.u16();
        const uint16_t uPoll = r.u16();
        // A late answer to a poll given up on must not settle the current one.
        if (r.bOk()) {
            const ScanEntry& cur = aEntries[static_cast<size_t>(_iScanInProcess)];
            if (uRtu != cur.rec.uRtu || uPoll != cur.rec.uPollIndex) return;
        }
        const int idx = _iScanInProcess;
        // Cleared before the result is recorded, because recording runs the schedule check, which
        // must find the channel free.
        _iScanInProcess = -1;
        Scan_Record_Poll(idx, code == ERR_DATA ? 3 : code == ERR_FRAMING ? 4 : 2);
        return;
    }
    const uint16_t uRtu = r.u16();
    const uint16_t uPoll = r.u16();
    const int32_t iResult = r.i32();
    if (!r.bOk()) return;
    int idx = -1;
    // Matched against the whole table, not just the outstanding poll, so a late answer is still
    // booked to its own entry. If two entries share RTU and poll index, the first one wins.
    for (size_t k = 0; k < aEntries.size() && idx < 0; ++k)
        if (aEntries[k].rec.uRtu == uRtu && aEntries[k].rec.uPollIndex == uPoll) idx = static_cast<int>(k);
    if (idx < 0) return;
    ScanEntry& e = aEntries[static_cast<size_t>(idx)];
    if (idx == _iScanInProcess) {
        _iScanInProcess = -1;
        // Only the outstanding poll sets a new due time; a late answer leaves the schedule as it
        // is.
        e.uDue = e.rec.uInterval + _lScanSched;
    }
    if (e.uFlags & SF_ONE_SHOT) e.uFlags &= ~(SF_ACTIVE | SF_ONE_SHOT);
    if (((e.uFlags & SF_STAMP_ON_1) && iResult == 1) ||
        ((e.uFlags & SF_STAMP_ON_GOOD) && (iResult == 0 || iResult == 1)))
        Scan_Time_Stamp(e);
    // Such an answer ends the poll but touches neither the counters nor the RTU's state.
    if (iResult == POLL_RESULT_NO_POLL) return;
    Scan_Record_Poll(idx, iResult == 1 ? 0 : iResult);
}

void ScanScheduler::vCommandReply(const ModuleMessage& m, uint32_t uCode) {
    ByteReader r(m.abData, 8);
    const int32_t w0 = r.i32();
    const int32_t w1 = r.i32();
    if (saltrune::bRefused(m)) {
        vVxDiagLog(DIAG_DISPLAY, "Cmd Failed");
        // A refusal has the RTU number in the second word, an accepted command in the first. Only
        // the low 16 bits are used.
        if (ScanRtu* rtu = Scan_Get_Rtu(w1 & 0xFFFF)) {
            ++rtu->uCmdReplies;
            // An RTU without scan entries gets no poll results, so the outcome of a write sets its
            // state.
            if (uCode == CMD_WRITE_DATA && !rtu->pFirst) {
                rtu->iState = RS_FAILED;
                vVxDiagLog(DIAG_DISPLAY, "Setting RTU %d to Status %d {%d/%d}", rtu->rec.iRtu, rtu->iState, w0, w1);
            }
        }
        _fCmdFailed = 1;
        return;
    }
    if (ScanRtu* rtu = Scan_Get_Rtu(w0 & 0xFFFF)) {
        ++rtu->uCmdReplies;
        if (uCode == CMD_WRITE_DATA && !rtu->pFirst) {
            rtu->iState = RS_UP;
            vVxDiagLog(DIAG_DISPLAY, "Setting RTU %d to Status %d", rtu->rec.iRtu, rtu->iState);
        }
    }
    _fCmdFailed = 0;
}

void ScanScheduler::vPassReply(const ModuleMessage& m) {
    if (saltrune::bRefused(m)) {
        _fPassFailed = 1;
        return;
    }
    if (ScanRtu* rtu = Scan_Get_Rtu(m.iWord0() & 0xFFFF)) ++rtu->uPassReplies;
    _fPassFailed = 0;
}

void ScanScheduler::vSetRtuState(const ModuleMessage& m) {
    ByteReader r(m.abData, 8);
    const int32_t iRtu = r.i32();
    const int32_t iState = r.i32();
    ScanRtu* p = Scan_Get_Rtu(iRtu);
    if (!p) return;
    ScanRtu& rtu = *p;
    rtu.iLastResult = io_.lNow();
    vVxDiagLog(uCat(rtu, DIAG_DUMP), "Kalvet SetOsVal=%d for RTU-%d", iState, iRtu);
    rtu.iState = iState;
    if (iState == 0 || iState == 1) {
        ++rtu.uGood;
        // Two rounds are enough for uNodeStat to report the RTU as up without waiting for more
        // polls.
        rtu.iRoundsUp = 2;
    } else if (iState == 3) {
        ++rtu.uTimeouts;
    } else if (iState == 4) {
        ++rtu.uFraming;
    } else {
        ++rtu.uFailed;
    }
    // The queue is not looked up here; until one is known, the state and counters change but no
    // block is sent.
    if (rtu.iDiagDbmQid == -1 || rtu.iDiagDbmQid == 0) return;
    const uint32_t total = rtu.uGood + rtu.uFailed + rtu.uTimeouts + rtu.uFraming;
    ModuleMessage& o = *pOut_;
    dbm::WriteRequest w(o, MT_REQUEST, -1, rtu.rec.uStatusRtu);
    w.bBlock(static_cast<int32_t>(rtu.rec.uStatusWord & STATUS_ADDR_MASK));
    // These five values are written in fixed order, whatever ST_ bits the status word has.
    w.bValue(iState <= 1 ? 7 : 0);
    w.bValue(total ? static_cast<int32_t>(static_cast<uint64_t>(rtu.uGood) * 1000 / total) : 0);
    w.bValue(static_cast<int32_t>(total));
    w.bValue(static_cast<int32_t>(rtu.uFailed));
    w.bValue(static_cast<int32_t>(rtu.uTimeouts + rtu.uFraming));
    if (const size_t n = w.uFinish()) io_.iSend(rtu.iDiagDbmQid, o, n);
    // Done after sending, so the block still carries the full counts.
    if (rtu.uGood + rtu.uFailed > 65000) rtu.vClearPollCounters();
}

}  // namespace saltrune::scan
