// One pass over the RTU table: CMD_CTRL_RBE to each RTU's point database,
// then, in class-0 passes, the time write or the refresh through the RTU's
// task.
#include <cerrno>
#include <cstdio>

#include "refresher.hpp"
#include "saltrune/dbm_records.hpp"
#include "saltrune/diag.hpp"

namespace refresher {

using saltrune::dbm::DbmWriteBlock;
using saltrune::dbm::RbeCtrlRequest;

namespace {

constexpr int32_t RBE_MODE_ALL = 2;  // every point enabled for the class
constexpr char DBM_NAME[] = "DBM";
// The time write is sent with two words of room behind its end block.
constexpr size_t TIME_WRITE_SLACK = 8;

// A queue that is gone is looked up again in the next pass: its owner may
// have been started anew under another id.
void vForgetIfGone(int iErr, int32_t& iQid) {
    if (iErr == EINVAL || iErr == EIDRM) iQid = -1;
}

bool bIsCtrlAnswer(const ModuleMessage& m, size_t uLen, const RbeCtrlRequest& q) {
    if ((m.uCmd & ~(MSG_ERROR | MSG_REPLY)) != CMD_CTRL_RBE || !(m.uCmd & MSG_REPLY)) return false;
    if (m.uCmd & MSG_ERROR) return true;  // an error answer carries its code only
    saltrune::ByteReader r = m.received(uLen);
    RbeCtrlRequest a;
    return a.bRead(r) && a.iRtu == q.iRtu && a.iClass == q.iClass;
}

// CMD_CTRL_RBE mode 2 for one RTU and its answer. False ends the pass.
bool bMarkPending(RtuInfo& rtu, int iClass, RefresherIo& io, ModuleMessage* m, int32_t iOwnQid) {
    const RbeCtrlRequest q{rtu.rec.wRtu, iClass, RBE_MODE_ALL};
    m->lType = MT_REFRESH;
    m->uCmd = CMD_CTRL_RBE;
    m->iReplyId = iOwnQid;
    saltrune::ByteWriter w = m->writer();
    q.bWrite(w);
    if (io.iSend(rtu.iDbmQid, *m, uSendLen(w.uPos())) != 0) {
        const int e = errno;
        vVxDiagLog(DIAG_ERROR, "CMD_CTRL_RBE to DBM of channel %d failed: %m", rtu.rec.wChannel);
        vForgetIfGone(e, rtu.iDbmQid);
        return false;
    }
    // Answers that come late, after a wait that gave up, belong to an
    // earlier request and are passed over.
    for (;;) {
        const ssize_t n = io.lRecvAnswer(*m, CTRL_RBE_WAIT_MS);
        if (n < 0) {
            if (errno == ETIMEDOUT)
                vVxDiagLog(DIAG_ERROR, "CMD_CTRL_RBE: no answer for RTU %d from DBM of channel %d", q.iRtu,
                           rtu.rec.wChannel);
            else
                vVxDiagLog(DIAG_ERROR, "CMD_CTRL_RBE answer not received: %m");
            return false;
        }
        if (!bIsCtrlAnswer(*m, static_cast<size_t>(n), q)) continue;
        if (m->uCmd & MSG_ERROR) {
            vVxDiagLog(DIAG_DISPLAY, "CMD_CTRL_RBE error %d", q.iRtu);
            return false;
        }
        return true;
    }
}

// The time write for one RTU. False ends the pass.
bool bWriteTime(RtuInfo& rtu, const LocalClock& c, RefresherIo& io, ModuleMessage* m) {
    const TimeValues v = xTimeValues(rtu.rec.wTimeFormat, c);
    m->lType = MT_REFRESH;
    m->uCmd = CMD_WRITE_DATA;
    m->iReplyId = -1;
    saltrune::ByteWriter w = m->writer();
    w.i32(rtu.rec.wRtu);
    DbmWriteBlock{static_cast<int32_t>(rtu.rec.uTimeAddress), v.iCount}.bWrite(w);
    for (int k = 0; k < v.iCount; ++k) w.u32(v.auValue[k]);
    DbmWriteBlock{0, 0}.bWrite(w);
    w.bZeros(TIME_WRITE_SLACK);
    if (io.iSend(rtu.iDbmQid, *m, uSendLen(w.uPos())) != 0) {
        const int e = errno;
        vVxDiagLog(DIAG_ERROR, "Time write to DBM of channel %d failed: %m", rtu.rec.wChannel);
        vForgetIfGone(e, rtu.iDbmQid);
        return false;
    }
    return true;
}

}  // namespace

uint32_t uPassPeriod(std::span<const RtuInfo> rtus) {
    uint32_t u = 1;
    for (const RtuInfo& r : rtus)
        if (static_cast<uint32_t>(r.rec.lPeriod) > u) u = static_cast<uint32_t>(r.rec.lPeriod);
    return u;
}

int Refresh_Rtu_Blobs(RtuInfo& rtu, RefresherIo& io, ModuleMessage* m) {
    char sName[16];
    std::snprintf(sName, sizeof sName, "Rtu%05d", rtu.rec.wRtu);
    if (rtu.iRtuQid == -1) rtu.iRtuQid = io.iFindChannel(rtu.rec.wChannel, sName);
    if (rtu.iRtuQid == -1) {
        vVxDiagLog(DIAG_STATUS, "ERR: No ID for %s", sName);
        return -1;
    }
    vVxDiagLog(DIAG_DISPLAY, "Refresh to %d %s", rtu.iRtuQid, sName);
    m->lType = MT_CONTROL;
    m->uCmd = CMD_REFRESH_RTU;
    m->iReplyId = -1;
    saltrune::ByteWriter w = m->writer();
    w.u16(rtu.rec.wRtu);
    w.u16(0);
    if (io.iSend(rtu.iRtuQid, *m, uSendLen(w.uPos())) != 0) {
        const int e = errno;
        vVxDiagLog(DIAG_ERROR, "Refresh to %s failed: %m", sName);
        vForgetIfGone(e, rtu.iRtuQid);
        return -1;
    }
    return 0;
}

size_t Set_Rbe_Flags(std::span<RtuInfo> rtus, int iClass, RefresherIo& io, ModuleMessage* m, int32_t iOwnQid) {
    for (size_t i = 0; i < rtus.size(); ++i) {
        RtuInfo& rtu = rtus[i];
        if (rtu.iDbmQid == -1) rtu.iDbmQid = io.iFindChannel(rtu.rec.wChannel, DBM_NAME);
        if (rtu.iDbmQid == -1) return i;  // tried again next pass
        const uint16_t wFormat = rtu.rec.wTimeFormat;
        if (!bExemptFromRbe(wFormat)) {
            if (i == 0) vVxDiagLog(DIAG_DISPLAY, "Setting All RBE(%d) Flags", iClass);
            if (!bMarkPending(rtu, iClass, io, m, iOwnQid)) return i;
        }
        if (iClass != 0 || wFormat == saltrune::REFRESH_NO_TIME) continue;
        LocalClock c;
        if (!io.bClock(c)) {
            vVxDiagLog(DIAG_ERROR, "Failed to get time of day for timestamp");
            return i;
        }
        if (bRefreshViaRtu(wFormat)) {
            Refresh_Rtu_Blobs(rtu, io, m);
            continue;
        }
        if (!bWriteTime(rtu, c, io, m)) return i;
    }
    return rtus.size();
}

}  // namespace refresher
