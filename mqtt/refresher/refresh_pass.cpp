// One pass over the RTU table: CMD_CTRL_RBE to each RTU's point database,
// then, in class-0 passes, the time write or the refresh through the RTU's
// task.
#include <cerrno>
#include <cstdio>

#include "refresher.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace refresher {

using saltrune::dbm::RbeCtrlRequest;

namespace {

constexpr int32_t RBE_MODE_ALL = 2;  // every point enabled for the class
constexpr char DBM_NAME[] = "DBM";
// The time write is sent with two words of room behind its end block.
constexpr size_t TIME_WRITE_SLACK = 8;

// Sends the message without waiting. A failure is logged; a queue that is
// gone is looked up again in the next pass, its owner may have been started
// anew under another id.
bool bSend(RefresherIo& io, saltrune::QueueRef& q, const ModuleMessage* m, size_t uLen, const char* sWhat,
           const char* sTo, int iChannel) {
    if (io.iSend(q.iKnown(), *m, uLen) == 0) return true;
    const int e = errno;
    saltrune::vDiagLogEachOf(static_cast<uint32_t>(iChannel), DIAG_ERROR, "%s to %s of channel %d failed: %m", sWhat,
                             sTo, iChannel);
    q.bForgetIfGone(e);  // found again next pass
    return false;
}

saltrune::QueueFinder xFinder(RefresherIo& io) {
    return [&io](int iChannel, const char* sName) { return io.iFindChannel(iChannel, sName); };
}

// The pass's io as the port of its CTRL_RBE exchange.
class PassPort final : public saltrune::MsgPort {
public:
    PassPort(RefresherIo& io, int32_t iOwnQid) : io_(io), iOwn_(iOwnQid) {}
    int iSend(int iQid, const ModuleMessage* m, size_t uLen, bool) override { return io_.iSend(iQid, *m, uLen); }
    ssize_t lRecvWithin(int, ModuleMessage* m, size_t, long, int iMs, bool) override {
        return io_.lRecvAnswer(*m, iMs);
    }
    // Late answers are passed over by their echo instead.
    void vDrop(int, long) override {}
    int iOwnQid() const override { return iOwn_; }

private:
    RefresherIo& io_;
    int32_t iOwn_;
};

// An answer to this request: an error answer carries its code only.
bool bIsCtrlAnswer(const ModuleMessage& m, ssize_t n, const RbeCtrlRequest& q) {
    if (!saltrune::dbm::bAnswerTo(m, CMD_CTRL_RBE)) return false;
    if (saltrune::bRefused(m)) return true;
    saltrune::ByteReader r = m.received(static_cast<size_t>(n));
    RbeCtrlRequest a;
    return a.bRead(r) && a.iRtu == q.iRtu && a.iClass == q.iClass;
}

// CMD_CTRL_RBE mode 2 for one RTU and its answer. False ends the pass.
bool bMarkPending(RtuInfo& rtu, int iClass, saltrune::dbm::RbeCollection& c) {
    const RbeCtrlRequest q{rtu.rec.wRtu, iClass, RBE_MODE_ALL};
    // Answers that come late, after a wait that gave up, belong to an
    // earlier request and are passed over.
    c.vAccept([&](const ModuleMessage& a, ssize_t n, uint32_t, int) { return bIsCtrlAnswer(a, n, q); });
    const saltrune::dbm::RbeStep s = c.xCtrl(rtu.dbm.iKnown(), MT_REFRESH, q);
    if (s.bSendFailed()) {
        const int e = c.exchange().iLastErrno();
        errno = e;
        saltrune::vDiagLogEachOf(rtu.rec.wChannel, DIAG_ERROR, "%s to %s of channel %d failed: %m", "CMD_CTRL_RBE",
                                 DBM_NAME, rtu.rec.wChannel);
        rtu.dbm.bForgetIfGone(e);
        return false;
    }
    if (s.lLen == saltrune::ASK_NO_ANSWER) {
        saltrune::vDiagLogEachOf(static_cast<uint32_t>(q.iRtu), DIAG_ERROR,
                                 "CMD_CTRL_RBE: no answer for RTU %d from DBM of channel %d", q.iRtu, rtu.rec.wChannel);
        return false;
    }
    if (s.lLen < 0) {
        errno = c.exchange().iLastErrno();
        saltrune::vDiagLogEach(DIAG_ERROR, "CMD_CTRL_RBE answer not received: %m");
        return false;
    }
    if (!s.bOk()) {
        saltrune::vDiagLogEachOf(static_cast<uint32_t>(q.iRtu), DIAG_DISPLAY, "CMD_CTRL_RBE error %d", q.iRtu);
        return false;
    }
    return true;
}

// The time write for one RTU. False ends the pass.
bool bWriteTime(RtuInfo& rtu, const LocalClock& c, RefresherIo& io, ModuleMessage* m) {
    const TimeValues v = xTimeValues(rtu.rec.wTimeFormat, c);
    saltrune::dbm::WriteRequest w(*m, MT_REFRESH, -1, rtu.rec.wRtu);
    w.bBlock(static_cast<int32_t>(rtu.rec.uTimeAddress), std::span<const uint32_t>(v.auValue, v.iCount));
    return bSend(io, rtu.dbm, m, w.uFinish(TIME_WRITE_SLACK), "Time write", DBM_NAME, rtu.rec.wChannel);
}

}  // namespace

uint32_t uPassPeriod(std::span<const RtuInfo> rtus) {
    uint32_t u = 1;
    for (const RtuInfo& r : rtus)
        if (static_cast<uint32_t>(r.rec.lPeriod) > u) u = static_cast<uint32_t>(r.rec.lPeriod);
    return u;
}

void RtuInfo::vNameQueues() {
    char sName[16];
    std::snprintf(sName, sizeof sName, "Rtu%05d", rec.wRtu);
    dbm.vName(rec.wChannel, DBM_NAME);
    task.vName(rec.wChannel, sName);
}

int Refresh_Rtu_Blobs(RtuInfo& rtu, RefresherIo& io, ModuleMessage* m) {
    const char* sName = rtu.task.sName();
    if (rtu.task.iQid(xFinder(io)) == -1) {
        saltrune::vDiagLogEachOf(uint32_t{rtu.rec.wChannel} << 16 | rtu.rec.wRtu, DIAG_STATUS, "ERR: No ID for %s",
                                 sName);
        return -1;
    }
    vVxDiagLog(DIAG_DISPLAY, "Refresh to %d %s", rtu.task.iKnown(), sName);
    saltrune::ByteWriter w = saltrune::dbm::wStartRequest(*m, MT_CONTROL, CMD_REFRESH_RTU, -1);
    w.u16(rtu.rec.wRtu);
    w.u16(0);
    return bSend(io, rtu.task, m, uSendLen(w.uPos()), "Refresh", sName, rtu.rec.wChannel) ? 0 : -1;
}

size_t Set_Rbe_Flags(std::span<RtuInfo> rtus, int iClass, RefresherIo& io, ModuleMessage* m, int32_t iOwnQid) {
    PassPort port(io, iOwnQid);
    saltrune::Exchange x(CTRL_RBE_WAIT_MS, &port);
    saltrune::dbm::RbeCollection c(x, *m);
    for (size_t i = 0; i < rtus.size(); ++i) {
        RtuInfo& rtu = rtus[i];
        if (rtu.dbm.iQid(xFinder(io)) == -1) return i;  // tried again next pass
        const uint16_t wFormat = rtu.rec.wTimeFormat;
        if (!bExemptFromRbe(wFormat)) {
            if (i == 0) vVxDiagLog(DIAG_DISPLAY, "Setting All RBE(%d) Flags", iClass);
            if (!bMarkPending(rtu, iClass, c)) return i;
        }
        if (iClass != 0 || wFormat == saltrune::REFRESH_NO_TIME) continue;
        LocalClock c;
        if (!io.bClock(c)) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Failed to get time of day for timestamp");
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
