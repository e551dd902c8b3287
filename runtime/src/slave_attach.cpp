// Slave attachments: the table, the RTU task and 32-bit boundaries of an
// attachment, the range check and the register bases.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/slave_engine.hpp"

using namespace saltrune;

int32_t _alModOffset[17] = {0, 1, 10001, 40001, 30001, 1, 40001, 0, 0, 0, 0, 0, 0, 0, 0, 1, 40001};
int32_t _alExtOffset[17] = {0, 1, 100001, 400001, 300001, 1, 400001, 0, 0, 0, 0, 0, 0, 0, 0, 1, 400001};

int32_t _lHoldRegBase = 0;
int32_t lErrIfRtuDead = 0;
int32_t alScanMSQID[SLAVE_SCAN_CACHE] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
namespace saltrune::slave {

namespace {
Exchange g_exchange;
SlaveIo g_queues;
SlaveIo* g_io = &g_queues;
}  // namespace

SlaveIo& xIo() { return *g_io; }
void vSetIo(SlaveIo* pIo) { g_io = pIo ? pIo : &g_queues; }

int32_t SlaveIo::iFindChannel(uint16_t wChannel, const char* sName) { return MSQID_Find_Channel(wChannel, sName); }
int32_t SlaveIo::iFindRoot(const char* sName) { return MSQID_Find_Root(sName); }

ssize_t lExchange(int32_t qid, ModuleMessage* m, size_t uLen, bool bWaitRoom, size_t limit, int iWaitMs) {
    return g_io->lExchange(qid, m, uLen, bWaitRoom, limit, iWaitMs);
}

ssize_t SlaveIo::lExchange(int32_t qid, ModuleMessage* m, size_t uLen, bool bWaitRoom, size_t limit, int iWaitMs) {
    const uint32_t cmd = m->uCmd & 0x3FFF;
    m->iReplyId = _iMyMSQID;
    AskOptions o;
    o.lWaitMs = iWaitMs;
    o.eFull = bWaitRoom ? FullQueue::Block : FullQueue::Fail;
    o.bTruncate = false;
    const ssize_t n = g_exchange.lAskMatching(
        *m, qid, uLen, limit,
        [cmd](const ModuleMessage& a, ssize_t) {
            if ((a.uCmd & 0x3FFF) == cmd && (a.uCmd & MSG_REPLY)) return true;
            vVxDiagLog(DIAG_STATUS, "Dropped reply 0x%x while waiting for 0x%x", a.uCmd, cmd);
            return false;
        },
        o);
    if (n == ASK_SEND_FAILED) return -2;
    return n < 0 ? -1 : n;
}

size_t uRequest(ModuleMessage* m, long type, uint32_t cmd, std::initializer_list<int32_t> words) {
    m->lType = type;
    m->uCmd = cmd;
    m->iReplyId = _iMyMSQID;
    auto w = m->writer();
    for (int32_t v : words) w.i32(v);
    return uSendLen(words.size() * 4);
}

}  // namespace saltrune::slave

namespace {

using slave::lExchange;

int32_t iFindDbm(uint16_t wChannel) {
    const int32_t q = slave::xIo().iFindChannel(wChannel, "DBM");
    if (q < 0) {
        if (wChannel == SLAVE_GLOBAL_CHANNEL)
            vVxDiagLog(DIAG_ERROR, "Cannot locate GDBM");
        else
            vVxDiagLog(DIAG_ERROR, "Cannot locate DBM in chan %d", wChannel);
    }
    return q;
}

}  // namespace

bool bReadAttachList(ByteReader& r, std::vector<SlaveAttach>& out) {
    out.clear();
    const uint32_t bytes = r.u32();
    if (!r.bOk() || bytes % SlaveAttach::STORED_SIZE != 0 || bytes > r.uLeft()) {
        out.push_back(SlaveAttach{});
        return false;
    }
    for (uint32_t k = 0; k < bytes / SlaveAttach::STORED_SIZE; ++k) {
        SlaveAttach a;
        a.bRead(r);
        out.push_back(a);
    }
    out.push_back(SlaveAttach{});  // end entry, address -1
    return r.bOk();
}

int iAttGetAdr(const SlaveAttach* pTable, uint8_t bAddr) {
    if (!pTable) return -1;
    for (int k = 0; pTable[k].lSlaveAddr != -1; ++k)
        if (pTable[k].lSlaveAddr == static_cast<int32_t>(bAddr)) return k;
    return -1;
}

int GetAttachRtu(SlaveAttach* pAtt, int32_t lPoint) {
    if (pAtt->iRtuMSQID >= 0) return 0;
    uint16_t wChan = pAtt->wChannel;
    uint16_t wRtu = pAtt->wRtu;
    if (pAtt->wChannel == SLAVE_GLOBAL_CHANNEL) {
        if (pAtt->iDbmMSQID < 0) {
            pAtt->iDbmMSQID = slave::xIo().iFindRoot("DBM");
            if (pAtt->iDbmMSQID < 0) {
                vVxDiagLog(DIAG_ERROR, "Cannot locate GDBM");
                return -1;
            }
        }
        const size_t len = dbm::uXrefRequest(*_pMsg, MT_REQUEST, _iMyMSQID, pAtt->wRtu, lPoint);
        const ssize_t n = lExchange(pAtt->iDbmMSQID, _pMsg, len, false, 16);
        if (n < 0) {
            vVxDiagLog(DIAG_ERROR, "Cannot talk to global dbm");
            pAtt->iDbmMSQID = -1;
            return -1;
        }
        // An error reply means the point is attached to no task; its code
        // words are no channel and RTU.
        if (bRefused(*_pMsg)) {
            vVxDiagLog(DIAG_ERROR, "No attachment for node %d @ %d: error %d", pAtt->wRtu, lPoint, _pMsg->iWord0());
            return -2;
        }
        auto r = _pMsg->reader();
        wChan = r.u16();
        wRtu = r.u16();
    }
    char sName[MSQID_NAME_SIZE];
    std::snprintf(sName, sizeof sName, "Rtu%05u", static_cast<unsigned>(wRtu));
    pAtt->iRtuMSQID = slave::xIo().iFindChannel(wChan, sName);
    if (pAtt->iRtuMSQID < 0) {
        pAtt->iRtuMSQID = -1;
        vVxDiagLog(DIAG_ERROR, "Cannot locate rtu %d, in chan %d", wRtu, wChan);
        return -1;
    }
    return 0;
}

namespace {

// One CMD_GET_NEXT: 1 found (address in *pAddr), 0 none, -1 failure.
int iGetNext(SlaveAttach* pAtt, int32_t lType, int32_t* pAddr, bool bReal) {
    const size_t len = dbm::uGetNextRequest(*_pMsg, MT_REQUEST, _iMyMSQID, pAtt->wRtu, _lHoldRegBase, lType);
    if (lExchange(pAtt->iDbmMSQID, _pMsg, len, false, 40) < 0) {
        if (pAtt->wChannel == SLAVE_GLOBAL_CHANNEL)
            vVxDiagLog(DIAG_ERROR, bReal ? "Cannot talk to global DBM" : "Cannot talk to global dbm");
        else
            vVxDiagLog(DIAG_ERROR, bReal ? "Cannot talk to channel %d DBM: %m" : "Cannot talk to channel %d dbm: %m",
                       pAtt->wChannel);
        pAtt->iDbmMSQID = -1;
        return -1;
    }
    if (bRefused(*_pMsg)) return _pMsg->iWord0() == ERR_NOT_FOUND ? 0 : -1;
    *pAddr = _pMsg->iWord0();
    return 1;
}

}  // namespace

int GetBases(SlaveAttach* pAtt) {
    if (pAtt->iDbmMSQID < 0) {
        pAtt->iDbmMSQID = iFindDbm(pAtt->wChannel);
        if (pAtt->iDbmMSQID < 0) return -1;
    }
    int32_t addr = 0;
    int rc = iGetNext(pAtt, 9, &addr, false);  // UINT32
    if (rc < 0) return -1;
    pAtt->lFirst32 = rc ? addr : SLAVE_NO_BOUNDARY;
    if (pAtt->lFirst32 == SLAVE_NO_BOUNDARY) {
        pAtt->lFirst32 = 0;
        rc = iGetNext(pAtt, 8, &addr, false);  // SINT32
        if (rc < 0) return -1;
        pAtt->lFirst32 = rc ? addr : SLAVE_NO_BOUNDARY;
        if (rc) vVxDiagLog(DIAG_DISPLAY, "First SINT32 @ %d", addr);
    }
    rc = iGetNext(pAtt, 10, &addr, true);  // REAL32
    if (rc < 0) return -1;
    pAtt->lFirstReal = rc ? addr : SLAVE_NO_BOUNDARY;
    if (rc && pAtt->lFirst32 == SLAVE_NO_BOUNDARY) pAtt->lFirst32 = addr;
    return 0;
}

uint16_t wDbmRangeError(int32_t lStart, int32_t lCount, SlaveAttach* pAtt) {
    if (pAtt->iDbmMSQID < 0) {
        vVxDiagLog(DIAG_DISPLAY, "DbmMsqid==-1");
        return 1;
    }
    // Taken on the first check: a buffer in the library's zero pages would
    // share a page with every module's globals.
    static ModuleMessage* const m = new ModuleMessage();
    const size_t len = dbm::uGetInfoRequest(*m, MT_SLAVE_RANGE, _iMyMSQID, pAtt->wRtu, lStart);
    const ssize_t n = lExchange(pAtt->iDbmMSQID, m, len, true, 44);
    if (n == -2) {
        vVxDiagLog(DIAG_DISPLAY, "ERROR: Could not send to DBM-%d for RangeChk %m", pAtt->lSlaveAddr);
        pAtt->iDbmMSQID = -1;  // a point database started anew has a new queue
        return 1;
    }
    if (n < 0) {
        vVxDiagLog(DIAG_DISPLAY, "ERROR: Could not recv from DBM-%d for RangeChk %m", pAtt->lSlaveAddr);
        return SLAVE_RANGE_NO_REPLY;
    }
    auto r = m->reader();
    if (bRefused(*m)) {
        vVxDiagLog(DIAG_DISPLAY, "Warning: Error %d from DBM for Rtu=%d St=%d Cnt=%d", r.i32(), pAtt->wRtu, lStart,
                   lCount);
        return 1;
    }
    r.bSeek(8);
    const int32_t type = r.i32();
    const int32_t first = r.i32();
    const int32_t last = r.i32();
    if (type == 0 && first == 0) {
        vVxDiagLog(DIAG_DISPLAY, "Warning: No data block at %d", lStart);
        return 1;
    }
    if (first <= lStart && static_cast<int64_t>(lStart) + lCount - 1 <= last) return 0;
    vVxDiagLog(DIAG_DISPLAY, "Warning: Req %d for %d, Fnd %d to %d", lStart, lCount, first, last);
    return 1;
}

void vSetErrMode(int32_t lMode) {
    for (auto& q : alScanMSQID) q = -1;
    lErrIfRtuDead = lMode & (SLAVE_MODE_RTU_CHECK | SLAVE_MODE_NO_REPLY);
}

void vSetBasesMode(int32_t) { _lHoldRegBase = 40000; }

void vForgetScanQueue(uint16_t wChannel) {
    if (wChannel < SLAVE_SCAN_CACHE) alScanMSQID[wChannel] = -1;
}

int32_t iScanQueue(uint16_t wChannel) {
    if (wChannel >= SLAVE_SCAN_CACHE) return slave::xIo().iFindChannel(wChannel, "SCAN");
    int32_t& q = alScanMSQID[wChannel];
    if (q < 0) q = slave::xIo().iFindChannel(wChannel, "SCAN");
    if (q < 0) q = -1;
    return q;
}
