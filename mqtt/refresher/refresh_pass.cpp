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

saltrune::ByteWriter wBegin(ModuleMessage* m, long lType, uint32_t uCmd, int32_t iReplyId) {
    m->lType = lType;
    m->uCmd = uCmd;
    m->iReplyId = iReplyId;
    return m->writer();
}

// Sends what w wrote without waiting. A failure is logged; a queue that is
// gone is looked up again in the next pass, its owner may have been started
// anew under another id.
bool bSend(RefresherIo& io, int32_t& iQid, const ModuleMessage* m, const saltrune::ByteWriter& w, const char* sWhat,
           const char* sTo, int iChannel) {
    if (io.iSend(iQid, *m, uSendLen(w.uPos())) == 0) return true;
    const int e = errno;
    vVxDiagLog(DIAG_ERROR, "%s to %s of channel %d failed: %m", sWhat, sTo, iChannel);
    if (e == EINVAL || e == EIDRM) iQid = -1;
    return false;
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
    saltrune::ByteWriter w = wBegin(m, MT_REFRESH, CMD_CTRL_RBE, iOwnQid);
    q.bWrite(w);
    if (!bSend(io, rtu.iDbmQid, m, w, "CMD_CTRL_RBE", DBM_NAME, rtu.rec.wChannel)) return false;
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
    saltrune::ByteWriter w = wBegin(m, MT_REFRESH, CMD_WRITE_DATA, -1);
    w.i32(rtu.rec.wRtu);
    DbmWriteBlock{static_cast<int32_t>(rtu.rec.uTimeAddress), v.iCount}.bWrite(w);
    for (int k = 0; k < v.iCount; ++k) w.u32(v.auValue[k]);
    DbmWriteBlock{0, 0}.bWrite(w);
    w.bZeros(TIME_WRITE_SLACK);
    return bSend(io, rtu.iDbmQid, m, w, "Time write", DBM_NAME, rtu.rec.wChannel);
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
    saltrune::ByteWriter w = wBegin(m, MT_CONTROL, CMD_REFRESH_RTU, -1);
    w.u16(rtu.rec.wRtu);
    w.u16(0);
    return bSend(io, rtu.iRtuQid, m, w, "Refresh", sName, rtu.rec.wChannel) ? 0 : -1;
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
