#include "server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune::dbm {

namespace {

// A client that keeps asking for a node this database does not hold: the
// first line for each node number, then counts.
DiagRateTable g_xNoNode;

// The control codes need no node; code 2 and everything above the scan
// scheduler's range name one in payload word 0.
bool bNeedsNode(uint32_t cmd) { return cmd > 0x200F || cmd == CMD_NODE_STAT; }

size_t uError(ModuleMessage* m, int32_t code) { return uMakeError(m, _iMyMSQID, code); }

size_t uFrom(ModuleMessage* m, DbmReply r) {
    if (r.iError != 0) m->uCmd |= MSG_ERROR;
    return uSendLen(r.uLen);
}

// The holder is gone only when its queue no longer exists; a full queue or
// a refused probe says nothing about that.
bool bQueueExists(int32_t qid) {
    msqid_ds ds;
    if (msgctl(qid, IPC_STAT, &ds) == 0) return true;
    return !bQueueGone(errno);
}

size_t uLock(DbmNode& n, ModuleMessage* m, int32_t iFrom) {
    if (n.iLockHolder == -1 || n.iLockHolder == iFrom) {
        n.iLockHolder = iFrom;
        return uSendLen(4);
    }
    // Let the holder see that somebody wants the node.
    ModuleMessage probe{};
    const size_t uProbe = control::uModStatRequest(probe, m->lType, _iMyMSQID);
    if (iMsgSend(n.iLockHolder, &probe, uProbe) != 0)
        vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Lock probe to queue %d failed: %m", n.iLockHolder);
    if (bQueueExists(n.iLockHolder)) return uError(m, ERR_BUSY);
    vVxDiagLog(n.uDiag(DIAG_STATUS), "Node %u lock taken over from vanished queue %d", n.uRtu,
               n.iLockHolder);
    n.iLockHolder = iFrom;
    return uSendLen(4);
}

[[noreturn]] void vEndDatabase(DbmTable& t) {
    t.aNodes.clear();
    t.aNodes.shrink_to_fit();
    iQueueRemove(_iMyMSQID);
    _iMyMSQID = -1;
    MSQID_Free_Buffer(_pMsg);
    _pMsg = nullptr;
    vVxDiagLog(DIAG_DISPLAY, "Exiting");
    std::exit(0);
}

size_t uServeNode(DbmTable& t, DbmNode& n, uint32_t cmd, ModuleMessage* m, ByteReader req, int32_t iFrom) {
    ByteWriter reply(m->abData, MSG_PAYLOAD_MAX);
    switch (cmd) {
        case CMD_NODE_STAT: return uFrom(m, DBM_NodeStat(n, req, reply));
        case CMD_LOCK_DB: return uLock(n, m, iFrom);
        case CMD_UNLOCK_DB:
            n.iLockHolder = -1;
            return uSendLen(4);
        case CMD_XREF: return uFrom(m, DBM_Xref(n, req, reply));
        case CMD_CHECK_RBE: return uFrom(m, DBM_CheckRbeData(n, req, reply));
        case CMD_CTRL_RBE: return uFrom(m, DBM_RbeCtrlRequest(n, req, reply));
        case CMD_GET_INFO: return uFrom(m, DBM_GetInfoRequest(n, req, reply));
        case CMD_GET_NEXT: return uFrom(m, DBM_GetNextRequest(n, req, reply));
        case CMD_READ_TYPED: return uFrom(m, DBM_ReadTypedRequest(n, req, reply));
        case CMD_READ_RBE: return uFrom(m, DBM_ReadRbeData(n, req, reply));
        case CMD_READ_RBE_TYPED: return uFrom(m, DBM_ReadRbeDataTyped(n, req, reply));
        case CMD_SET_QUALITY: return uFrom(m, DBM_QualityRequest(n, req, reply));
        case CMD_WRITE_DATA: return uFrom(m, DBM_WriteRequest(n, req, reply, uDbmLocalNow()));
        case CMD_READ_DATA: return uFrom(m, DBM_ReadRequest(n, req, reply));
        default: return uError(m, ERR_NOT_SUPPORTED);
    }
}

}  // namespace

size_t uServeDbm(DbmTable& t, ModuleMessage* m, size_t n) {
    if (m->uCmd & MSG_REPLY) return 0;  // stray replies, lock probe answers among them
    const uint32_t cmd = m->uCmd;
    const int32_t iFrom = iMakeReply(m, _iMyMSQID);
    const ByteReader req = m->received(n);

    if (bNeedsNode(cmd)) {
        ByteReader r = req;
        const int32_t iRtu = r.i32();
        DbmNode* p = DBM_GetHeader(t, iRtu);
        if (!p) {
            vDiagLogKeyed(g_xNoNode, static_cast<uint32_t>(iRtu), DIAG_ERROR, "Requested node %d not found.", iRtu);
            return uError(m, ERR_NOT_FOUND);
        }
        // A node held by another module is busy, not missing.
        if (p->iLockHolder != -1 && p->iLockHolder != iFrom && cmd != CMD_LOCK_DB) {
            vVxDiagLog(p->uDiag(DIAG_DISPLAY), "Node %d held by queue %d", iRtu, p->iLockHolder);
            return uError(m, ERR_BUSY);
        }
        return uServeNode(t, *p, cmd, m, req, iFrom);
    }

    // Module control, with the nodes as the categories: node k has bit k.
    ControlHooks h;
    h.eachCategory = [&t](const std::function<void(uint32_t)>& f) {
        for (uint32_t k = 0; k < t.uCount(); ++k) f(k);
    };
    h.categoryOf = [&t](uint16_t w) -> int32_t {
        const DbmNode* p = DBM_GetHeader(t, w);
        return p ? static_cast<int32_t>(p - t.aNodes.data()) : -1;
    };
    h.bAbsentNodeFails = true;
    h.uBadGuardLevel = DIAG_STATUS;
    h.stop = [&t](ModuleMessage*) { vEndDatabase(t); };
    return ControlService(std::move(h)).uServe(m, n, _iMyMSQID);
}

void vServeLoop(DbmTable& t) {
    for (;;) {
        const ssize_t n = lMsgRecv(_iMyMSQID, _pMsg, MSG_TEXT_MAX, 0);
        if (n < 0) {
            if (bQueueGone(errno)) std::exit(0);
            vDrainSignalLog();
            continue;
        }
        const int32_t iTo = _pMsg->iReplyId;
        const size_t len = uServeDbm(t, _pMsg, static_cast<size_t>(n));
        // A full or vanished requester loses its answer; nothing else happens.
        if (len && iTo != -1 && iMsgSend(iTo, _pMsg, len) != 0)
            vVxDiagLog(DIAG_DUMP, "Reply 0x%x to queue %d lost: %m", _pMsg->uCmd, iTo);
    }
}

}  // namespace saltrune::dbm
