// What the scheduler does with each message taken from its queue: replies
// of masters, wake-ups, and the requests it serves.
#include <cstring>

#include "scan.hpp"

namespace saltrune::scan {

namespace {
uint16_t uCat(const ScanRtu& r, uint16_t uLevel) { return static_cast<uint16_t>(r.uCategory | uLevel); }
}  // namespace

bool ScanScheduler::bCategoryOn(const ScanRtu& rtu) const {
    const uint32_t i = rtu.uCategory >> 4;
    return _pDiagMask && i < DIAG_CATEGORIES && (_pDiagMask[i >> 3] & (1u << (i & 7)));
}

void ScanScheduler::vCategory(const ScanRtu& rtu, bool bOn) {
    const uint32_t i = rtu.uCategory >> 4;
    if (i >= DIAG_CATEGORIES) return;
    if (bOn)
        _abDiagMask[i >> 3] = static_cast<uint8_t>(_abDiagMask[i >> 3] | (1u << (i & 7)));
    else
        _abDiagMask[i >> 3] = static_cast<uint8_t>(_abDiagMask[i >> 3] & ~(1u << (i & 7)));
}

ServeResult ScanScheduler::eHandle(ModuleMessage& m, size_t uLen, size_t* pLen, int32_t* pTo) {
    *pLen = 0;
    *pTo = m.iReplyId;
    if (m.uCmd & MSG_REPLY) {
        const uint32_t uCode = m.uCmd & ~(MSG_REPLY | MSG_ERROR);
        if (uCode == CMD_POLL)
            vPollReply(m, uLen);
        else if (uCode == CMD_PASS_THRU || uCode == CMD_WRITE_DATA)
            vCommandReply(m, uCode);
        else if (uCode == CMD_PASS_THRU_DATA)
            vPassReply(m);
        else
            vVxDiagLog(DIAG_ERROR, "Unexpected response received");
        return ServeResult::None;
    }
    bool bExit = false;
    const size_t n = uServe(m, uLen, &bExit);
    if (bExit) return ServeResult::Exit;
    if (n == 0 || *pTo == -1) return ServeResult::None;
    *pLen = n;
    return ServeResult::Reply;
}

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

size_t ScanScheduler::uServe(ModuleMessage& m, size_t uLen, bool* pExit) {
    (void)uLen;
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
        if (static_cast<uint32_t>(w0) == TERMINATE_MAGIC) {
            *pExit = true;
            return 0;
        }
        vVxDiagLog(DIAG_STATUS, "BAD Magic Number 0x%x", static_cast<unsigned>(w0));
        return uMakeError(&m, iOwnQid_, ERR_BAD_MAGIC);
    case CMD_MOD_STAT: {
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
    case CMD_NODE_STAT:
        return uNodeStat(m);
    case CMD_SET_DIAG: {
        const uint8_t b12 = m.abData[0];
        const uint8_t mode = m.abData[1] & 3;
        const uint16_t uRtu = static_cast<uint16_t>(m.abData[2] | (m.abData[3] << 8));
        _lDiagLevel = uDiagClamp(b12 & 0xF);
        vVxDiagSet(static_cast<uint16_t>(_lDiagLevel));
        if (mode == 0) {
            for (const auto& r : aRtus) vCategory(r, true);
        } else if (mode == 1) {
            std::memset(_abDiagMask, 0, sizeof _abDiagMask);
        } else {
            ScanRtu* r = Scan_Get_Rtu(uRtu);
            if (!r) {
                vVxDiagLog(DIAG_DISPLAY, "Requested node %d not found.", uRtu);
                return uMakeError(&m, iOwnQid_, ERR_NOT_FOUND);
            }
            vCategory(*r, mode == 2);
        }
        return reply();
    }
    case CMD_GET_DIAG: {
        const int32_t c = lVxDiagCount(static_cast<uint32_t>(aRtus.size()));
        uint32_t v = _lDiagLevel;
        if (c == 0)
            v += 0x80000000u;
        else if (c < static_cast<int32_t>(DIAG_CATEGORIES))
            v += 0x40000000u;
        iMakeReply(&m, iOwnQid_);
        m.vSetWord0(static_cast<int32_t>(v));
        return uSendLen(4);
    }
    case CMD_GET_DIAG_NAME: {
        const char* s = _sDiagName ? _sDiagName : "";
        const size_t k = std::min(std::strlen(s), MSG_PAYLOAD_MAX - 1);
        iMakeReply(&m, iOwnQid_);
        std::memcpy(m.abData, s, k);
        m.abData[k] = 0;
        return MSG_LEN_BASE + k;
    }
    case CMD_SCAN_ENTRY: {
        _ActiveTime = io_.lNow();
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
        if (!(e.uFlags & SF_ACTIVE)) e.uFlags |= SF_ACTIVE | SF_ONE_SHOT;
        const uint32_t iv = e.rec.uInterval;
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
            if (e.uFlags & (SF_NEVER_SCAN | SF_ACTIVE)) continue;
            e.uFlags |= SF_ACTIVE;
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
        r->vClearCounters();
        vVxDiagLog(DIAG_DUMP, "Status' being cleared for RTU %d.", w0);
        return reply();
    }
    case CMD_CLEAR_ALL:
        for (auto& r : aRtus) r.vClearCounters();
        vVxDiagLog(DIAG_DUMP, "All RTU stats being cleared.");
        return reply();
    case CMD_SCAN_WAKEUP:
        Scan_Send();
        return 0;
    case CMD_SET_RTU_STATE:
        vSetRtuState(m);
        return 0;
    default:
        vVxDiagLog(DIAG_STATUS, "Cmd 0x%x not supported", uCmd);
        return uMakeError(&m, iOwnQid_, ERR_NOT_SUPPORTED);
    }
}

}  // namespace saltrune::scan
