// Scan clock, round-robin choice of the next due entry, sending polls and
// the up/down judgement of an RTU.
#include <cstdio>
#include <cstring>

#include "saltrune/clients/scan_client.hpp"
#include "saltrune/diag_rate.hpp"
#include "scan.hpp"

namespace saltrune::scan {

// A master that stays silent or away fails every scan of its RTUs.
saltrune::DiagRate g_xNoReply("scan.noreply");
saltrune::DiagRate g_xNoTask("scan.notask");
saltrune::DiagRate g_xWake("scan.wake");

// The one ModuleMessage behind pOut_ is shared by the wake-up, the poll and the time stamp, so
// each message must be sent before the next is built.
ScanScheduler::ScanScheduler(ScanIo& io, int32_t iOwnQid, int32_t iParentQid, ScanOptions o)
    : _iParentMSQID(iParentQid), opt(o), io_(io), iOwnQid_(iOwnQid), pOut_(new ModuleMessage{}) {}

// The scheduler posts to its own queue, so the next choice of an entry starts from message
// handling. A failed send is only logged: while no poll is open, the next vTick posts again.
void ScanScheduler::vPostWakeup() {
    ModuleMessage& m = *pOut_;
    const size_t uSend = uScanRequest(m, MT_SCAN_WAKEUP, CMD_SCAN_WAKEUP, -1);
    if (io_.iSend(iOwnQid_, m, uSend) != 0) saltrune::vDiagLogRated(g_xWake, DIAG_STATUS, "WakeUp Failed %m");
}

void ScanScheduler::Scan_Schedule_Check() {
    if (_iScanInProcess == -1) vPostWakeup();
}

void ScanScheduler::vTick(uint32_t n) {
    _lScanTime += n;
    if (_iScanInProcess >= 0) {
        // A master killed outright never answers its poll: fail it now.
        const int idx = _iScanInProcess;
        ScanEntry& e = aEntries[static_cast<size_t>(idx)];
        if (e.pRtu && io_.bTaskGone(e.pRtu->iTaskQid)) {
            vTaskGone(*e.pRtu);
            _iScanInProcess = -1;
            Scan_Record_Poll(idx, 2);
            return;  // the record posted the wake-up
        }
    }
    if (_iScanInProcess >= 0 && _lScanTime - uPollSentAt >= uPollLimit) {
        // The master never answered: count it as a time-out and go on.
        const int idx = _iScanInProcess;
        const ScanEntry& e = aEntries[static_cast<size_t>(idx)];
        saltrune::vDiagLogRated(g_xNoReply, DIAG_ERROR, "No reply to poll %d of RTU %d in %u s, counted as time-out", e.rec.uPollIndex,
                   e.rec.uRtu, uPollLimit);
        // The slot is freed before the result is recorded, since a wake-up that still found a poll
        // open would send nothing.
        _iScanInProcess = -1;
        // A master restarted by its launcher has a new queue: ask again.
        if (e.pRtu) e.pRtu->iTaskQid = -1;
        Scan_Record_Poll(idx, 3);
        return;  // the record posted the wake-up
    }
    Scan_Schedule_Check();
}

// Forgetting the queue makes the next poll look the master up by name. The logged mark keeps a
// long absence to one message; Scan_Rtu_Poll clears it once a live queue is found.
void ScanScheduler::vTaskGone(ScanRtu& rtu) {
    if (!rtu.bTaskGoneLogged)
        vVxDiagLog(uDiagCode(rtu.uCategory >> 4, DIAG_ERROR), "Master of RTU %d is gone; its polls fail",
                   rtu.rec.iRtu);
    rtu.bTaskGoneLogged = true;
    rtu.iTaskQid = -1;  // a master started anew registers a new queue
}

ScanRtu* ScanScheduler::Scan_Get_Rtu(int32_t iRtu) {
    for (auto& r : aRtus)
        if (r.rec.iRtu == iRtu) return &r;
    return nullptr;
}

// Returns 1 for up, -1 for down and 0 while undecided, from the SF_STATUS entries in list order.
// With RF_ANY_GOOD one good entry decides for up, otherwise one failed entry decides for down. The
// walk stops at the first entry without a result, so with RF_ANY_GOOD "good, none" gives 1 but
// "none, good" gives 0.
int ScanScheduler::Scan_Check_Scans(int32_t iRtu) {
    ScanRtu* rtu = Scan_Get_Rtu(iRtu & 0xFFFF);
    if (!rtu || !rtu->pFirst) return 0;
    const bool bAnyGood = rtu->rec.uFlags & RF_ANY_GOOD;
    for (const ScanEntry* e = rtu->pFirst; e; e = e->pNext) {
        if (!(e->uFlags & SF_STATUS)) continue;
        if (!(e->uFlags & SF_HAS_RESULT)) return 0;
        if (bAnyGood && !(e->uFlags & SF_FAILED)) return 1;
        if (!bAnyGood && (e->uFlags & SF_FAILED)) return -1;
    }
    return bAnyGood ? -1 : 1;
}

int ScanScheduler::iForceScanRtu(ScanRtu& rtu) {
    int n = 0;
    for (ScanEntry* e = rtu.pFirst; e; e = e->pNext) {
        if (e->uFlags & SF_NEVER_SCAN) continue;
        if (!(e->uFlags & SF_ACTIVE)) e->uFlags |= SF_ACTIVE | SF_ONE_SHOT;
        // A due time of 1 lies behind a running schedule. Scan_Next lifts it when the schedule
        // next moves: with the schedule going from 40 to 41, the entry becomes due at 41.
        e->uDue = 1;
        ++n;
    }
    return n;
}

// Returns 0 with _lScanIndex on a due entry, or -1 when nothing is due. The search resumes behind
// the last entry chosen, so an early entry cannot keep later ones from their turn.
int ScanScheduler::Scan_Next() {
    const int32_t n = static_cast<int32_t>(aEntries.size());
    if (n == 0) return -1;
    int iRoundEnds = 0;
    for (;;) {
        ++_lScanIndex;
        if (_lScanIndex >= n) {
            _lScanIndex = -1;
            for (auto& rtu : aRtus) {
                if (rtu.iRoundsUp < static_cast<int32_t>(ROUNDS_UP_MAX) &&
                    (rtu.iState == RS_UP || rtu.iState == RS_UP_SET))
                    ++rtu.iRoundsUp;
                // Due times move on only at the end of a round, by the entry's interval: due at 40
                // with interval 5 becomes 45.
                for (ScanEntry* e = rtu.pFirst; e; e = e->pNext)
                    if (e->uDue == _lScanSched) e->uDue += e->rec.uInterval;
            }
            ++iRoundEnds;
            // The schedule jumps straight to the clock, and missed times are not made up. If it
            // goes from 40 to 47, an entry due at 45 is polled once at 47 and is next due at 52.
            // The count restarts at 1, so one full pass at the new time follows before the search
            // gives up.
            if (_lScanSched < _lScanTime) {
                _lScanSched = _lScanTime;
                for (auto& e : aEntries)
                    if (e.uDue < _lScanSched) e.uDue = _lScanSched;
                iRoundEnds = 1;
            } else if (iRoundEnds >= 2) {
                return -1;
            }
            continue;
        }
        const ScanEntry& e = aEntries[static_cast<size_t>(_lScanIndex)];
        if ((e.uFlags & SF_ACTIVE) && e.pRtu && e.uDue == _lScanSched) return 0;
    }
}

int ScanScheduler::Scan_Rtu_Poll(int iIndex) {
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= aEntries.size()) return -1;
    ScanEntry& e = aEntries[static_cast<size_t>(iIndex)];
    ScanRtu* rtu = e.pRtu;
    if (!rtu) return -1;
    if (rtu->iTaskQid >= 0 && io_.bTaskGone(rtu->iTaskQid)) vTaskGone(*rtu);
    if (rtu->iTaskQid < 0) {
        char sName[24];
        std::snprintf(sName, sizeof sName, "Rtu%05d", rtu->rec.iRtu);
        rtu->iTaskQid = io_.iFindLocal(_iParentMSQID, sName);
        if (rtu->iTaskQid < 0) {
            rtu->iTaskQid = -1;
            saltrune::vDiagLogRated(g_xNoTask, DIAG_ERROR, "Could not locate RTU %d", rtu->rec.iRtu);
            return -1;
        }
        // The name may still lead to the queue of a dead master, so a queue just found is tested
        // too.
        if (io_.bTaskGone(rtu->iTaskQid)) {
            vTaskGone(*rtu);
            return -1;
        }
        rtu->bTaskGoneLogged = false;
    }
    // The DBM queue is looked up once and kept. Scan_Time_Stamp relies on it as well and writes
    // nothing while it is negative.
    if (_iDbmMSQID < 0) {
        _iDbmMSQID = io_.iFindLocal(_iParentMSQID, "DBM");
        if (_iDbmMSQID < 0) {
            _iDbmMSQID = -1;
            vVxDiagLog(uDiagCode(rtu->uCategory >> 4, DIAG_ERROR), "Could not find MSQID of the DBM");
            return -1;
        }
    }
    ModuleMessage& m = *pOut_;
    const size_t uSend = uPollRequest(m, MT_REQUEST, iOwnQid_, PollRequest{e.rec.uRtu, e.rec.uPollIndex, _iDbmMSQID});
    return io_.iSend(rtu->iTaskQid, m, uSend) == 0 ? 0 : -1;
}

void ScanScheduler::Scan_Send() {
    if (_iScanInProcess != -1) return;
    if (Scan_Next() != 0) return;
    const int idx = _lScanIndex;
    if (Scan_Rtu_Poll(idx) == 0) {
        _iScanInProcess = idx;
        // The send time is taken from the scan clock because vTick measures the time-out against
        // that same clock.
        uPollSentAt = _lScanTime;
        _ActiveTime = io_.lNow();
    } else {
        // A poll that could not be sent gets the same result code, 2, as one whose master has
        // gone. No poll is left open.
        Scan_Record_Poll(idx, 2);
    }
}

}  // namespace saltrune::scan
