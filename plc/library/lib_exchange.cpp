#include "lib_exchange.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "messaging.hpp"
#include "saltrune/clients/queue_ref.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "shell.hpp"

namespace saltrune::plc {

char sFuncBuff[FUNC_BUFF_SIZE] = {};

namespace {

MsgPort& xPort() { return xMsgSettings().pPort ? *xMsgSettings().pPort : xSystemPort(); }

// The library's one exchange, on the module's port and bound as set now.
Exchange& xKalExchange() {
    static Exchange x;
    x.vSetPort(&xPort());
    x.vSetWaitMs(xMsgSettings().lWaitMs);
    return x;
}

size_t _uLastReply = 0;
size_t _uLastErrorReply = 0;

}  // namespace

void vNoteActivity(uint16_t uLine, const char* sFormat, ...) {
    va_list ap;
    va_start(ap, sFormat);
    std::vsnprintf(sFuncBuff, sizeof sFuncBuff, sFormat, ap);
    va_end(ap);
    _pLastFunction = sFuncBuff;
    _uLastLine = uLine;
}

int32_t lQueueDepth(int32_t iQid, int32_t* plCount) {
    if (plCount) *plCount = 0;
    if (iQid < 0) return -9;
    return xPort().lPending(iQid, plCount);
}

int iLibSend(int32_t iQid, const ModuleMessage& m, size_t uSize, bool bWaitRoom) {
    Exchange& x = xKalExchange();
    return bWaitRoom ? x.iTellWithin(m, iQid, uSize) : x.iTell(m, iQid, uSize);
}

int32_t lTableLookUp(const MsqidTable* pTable, const char* sName) {
    if (!pTable || !sName) return -1;
    // By the entries themselves: queue id 0 is a queue (the first of an
    // IPC namespace of its own), and MSQID_Look_Up's 0 also means "empty".
    for (int k = 0;; ++k) {
        const MsqidEntry* e = MSQID_Index_Lookup(pTable, k);
        if (!e) return -1;
        if (std::strncmp(e->sName, sName, sizeof e->sName) == 0) return e->iMsqid;
    }
}

void vTableStore(MsqidTable* pTable, const char* sName, int32_t iQid) {
    if (!pTable || _fReconfigure) return;
    if (MSQID_Store_Entry(pTable, sName, iQid) != 0)
        vVxDiagLog(DIAG_ERROR, "Queue table full: %s = %x not kept", sName, static_cast<unsigned>(iQid));
}

namespace {

// A kept queue (q) of a channel's module: when it is gone (the channel
// restarted its modules) the name is asked of the channel again and the new
// queue kept in its place. While the channel has not registered it yet the
// old one is given, so the caller fails on it as on any lost queue.
int32_t lFollowKept(MsqidTable* pTable, const char* sKept, int32_t lChannel, const char* sAsk, int32_t q) {
    if (q < 0) return q;
    QueueRef ref(static_cast<int>(lChannel), sAsk);
    ref.vKnow(q);
    if (!ref.bForgetIfMissing(&xPort())) return q;
    const int32_t n = ref.iQid();
    if (n < 0) return q;
    vTableStore(pTable, sKept, n);
    return n;
}

}  // namespace

int32_t lFindRtuTask(int32_t lChannel, int32_t lRtu, bool bAskChannel) {
    char name[MSQID_NAME_SIZE];
    std::snprintf(name, sizeof name, "Rtu%02d%05d", static_cast<int>(lChannel), static_cast<int>(lRtu));
    char ask[MSQID_NAME_SIZE];
    std::snprintf(ask, sizeof ask, "Rtu%05d", static_cast<int>(lRtu));
    int32_t q = lTableLookUp(pProtQ, name);
    if (q >= 0) return lFollowKept(pProtQ, name, lChannel, ask, q);
    if (!bAskChannel) return q;
    q = MyMSQID_Find_Channel(static_cast<int>(lChannel), ask);
    if (q < 0) return -1;
    vTableStore(pProtQ, name, q);
    return q;
}

int32_t lFindDbm(int32_t lChannel) {
    char name[MSQID_NAME_SIZE];
    std::snprintf(name, sizeof name, "DBM%02d", static_cast<int>(lChannel));
    return lFollowKept(pRtdbQ, name, lChannel, "DBM", lTableLookUp(pRtdbQ, name));
}

int32_t lFindScan(int32_t lChannel) {
    char name[MSQID_NAME_SIZE];
    std::snprintf(name, sizeof name, "SCAN%02d", static_cast<int>(lChannel));
    return lFollowKept(pScanQ, name, lChannel, "SCAN", lTableLookUp(pScanQ, name));
}

int32_t lFindAtRoot(const char* sName, MsqidTable* pCache) {
    int32_t q = lTableLookUp(pCache, sName);
    if (q >= 0) return q;
    if (lRootMSQID() < 0) lRootMSQID() = MSQID_Get_Root();
    if (lRootMSQID() < 0) return -1;
    q = MyMSQID_Find_Local(lRootMSQID(), sName, MT_FIND_NAME);
    if (q < 0) return -1;
    vTableStore(pCache, sName, q);
    return q;
}

namespace {

// The library's rules with any server: not sent to one with KME_GUARD
// waiting, only the target's answer to the request's command taken.
ServerRules xKalRules() {
    ServerRules r;
    r.lRefuseWaiting = KME_GUARD;
    r.bOnlyServer = true;
    r.bOnlyCommand = true;
    r.bClearLate = false;
    r.uLogCode = DIAG_DISPLAY;
    r.sRefused = "ERROR mailbox %d not available or full Err(%d) Cnt %d %m";
    r.sSendFailed = "ERROR msgsnd() to-0x%x %m";
    r.sOtherQueue = "Discarding MsgCmd(0x%x) from Que 0x%x";
    r.sOtherCommand = "Got MsgCmd(0x%x), not 0x%x from Que 0x%x";
    return r;
}

}  // namespace

ssize_t lLibAsk(const ServerRules& r, ModuleMessage& m, int32_t iServer, size_t uSend, size_t uLimit,
                const AnswerFilter& bAccept) {
    return lAskServer(xKalExchange(), r, m, iServer, uSend, uLimit, bAccept);
}

int32_t KalMsgExchange(int32_t lTarget, int32_t lOwnQueue, ModuleMessage* pRequest, size_t uRequestSize,
                       ModuleMessage* pReply, size_t uReplySize) {
    static const ServerRules rules = xKalRules();
    // Every end but a reply leaves no reply length behind, a refusal too.
    _uLastReply = 0;
    _uLastErrorReply = 0;
    (void)lOwnQueue;  // the port's own queue is the module's
    const ssize_t n = lAskServer(xKalExchange(), rules, *pRequest, *pReply, lTarget, uRequestSize,
                                 std::min(uReplySize, MSG_TEXT_MAX));
    if (n == ASK_REFUSED_TARGET) return KME_NO_TARGET;
    if (n == ASK_SEND_FAILED) return KME_SEND_FAILED;
    if (bNoAnswer(*pReply, n)) {
        // A failed receive leaves no error code to report.
        const int32_t lCode = n < 0 ? 0 : pReply->iWord0();
        if (n >= 0) {
            // A cut answer still carries its data, for callers that take it.
            _uLastErrorReply = static_cast<size_t>(n);
            pReply->vClearBehind(_uLastErrorReply);
        }
        vVxDiagLog(DIAG_DISPLAY, "ERROR: %d from DBM Cmd=%x", lCode, n < 0 ? 0u : pReply->uCmd);
        return KME_RECV_FAILED;
    }
    // The reply is read by its length only: nothing of an older one stays behind it.
    _uLastReply = static_cast<size_t>(n);
    pReply->vClearBehind(_uLastReply);
    return KME_OK;
}

size_t uLastReplyLen() { return _uLastReply; }

int16_t wReadFromRtdb(int32_t lDbmQueue, int32_t lRtu, int32_t lAddress, int32_t lCount, ModuleMessage* pBuffer) {
    if (lCount > RTDB_READ_MAX) {
        vVxDiagLog(DIAG_ERROR, "RtdbRead Request(Rtu%d/@%d-%d) too large", lRtu, lAddress, lCount);
        return KME_SEND_FAILED;
    }
    ModuleMessage& m = *pBuffer;
    std::memset(&m, 0, sizeof(long) + RTDB_READ_SEND);
    dbm::uReadRequest(m, MT_RTDB_READ, xPort().iOwnQid(), dbm::DbmReadRequest{lRtu, lAddress, lCount}, true);
    vNoteActivity(RTDB_READ_LINE, "ReadFromRtdb Rtu=%d Reg=%d Cnt=%d", lRtu, lAddress, lCount);
    const int32_t lRes = KalMsgExchange(lDbmQueue, xPort().iOwnQid(), &m, RTDB_READ_SEND, &m, LIB_REPLY_MAX);
    if (lRes != 0) {
        vVxDiagLog(DIAG_DISPLAY, "Error in Request %d @ %05d from MSQID %d, Rtu%03d", lCount, lAddress, lDbmQueue,
                   lRtu);
        return static_cast<int16_t>(lRes);
    }
    return 0;
}

// ---- the error reply's data (a cut typed read) ----

size_t uLastErrorReplyLen() { return _uLastErrorReply; }

}  // namespace saltrune::plc
