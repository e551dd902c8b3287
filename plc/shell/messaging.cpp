#include "messaging.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "pub_in_que.hpp"
#include "saltrune/clients/root_client.hpp"
#include "saltrune/clients/watchdog_client.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune::plc {

int32_t _lWDogMSQID = -1;

namespace {

constexpr char WATCHDOG_NAME[] = "Watchdog";

int32_t _lRootMSQID = -1;
MsgSettings _xSettings;
// The shell's exchange: system commands and watchdog requests share type
// 105, and an answer that comes after its wait ran out is cleared before
// the next request; the general receive waits on it too.
Exchange _xShellExchange;
// The system-command area of its own: _pMsg may hold a library
// exchange's request while a command runs.
ModuleMessage _xSysCmdMsg;

MsgPort& xPort() { return _xSettings.pPort ? *_xSettings.pPort : xSystemPort(); }

Exchange& xShellExchange() {
    _xShellExchange.vSetPort(&xPort());
    _xShellExchange.vSetWaitMs(_xSettings.lWaitMs);
    return _xShellExchange;
}

// Subscription data into the input queue: the push result.
int32_t lQueueSubData(const ModuleMessage& m, size_t uLen, const char* sCaller) {
    vVxDiagLog(DIAG_DISPLAY, "Subscribe Data Recv %d bytes", static_cast<int>(uLen));
    vVxDiagHex(DIAG_DISPLAY, &m.uCmd, static_cast<uint16_t>(uLen));
    std::string_view sTopic;
    std::span<const uint8_t> payload;
    PubInMsg* e = nullptr;
    if (bReadMqttSubData(m, uLen, sTopic, payload))
        e = pPubInQue_BuildMsg(sTopic.data(), payload.data(), static_cast<int16_t>(sTopic.size()),
                               static_cast<int16_t>(payload.size()));
    vVxDiagLog(DIAG_DISPLAY, "Subscribe Top=%.*s PayLen=%d pPubQMsq=%p", static_cast<int>(sTopic.size()),
               sTopic.data(), static_cast<int>(uLen), static_cast<void*>(e));
    const uint8_t bRes = bPubInQue_Push(e);
    vVxDiagLog(DIAG_DISPLAY, "%s PubInQue_Push=%d", sCaller, bRes);
    return bRes;
}

// CMD_WRITE_DATA to the watchdog: the output word's low byte the bit values
// and its high byte the mask, on output port 0.
size_t uPortWriteRequest(ModuleMessage& m, long lType, int32_t iReplyQid, uint16_t uOutput) {
    saltrune::watchdog::PortWord w;
    w.bValue = static_cast<uint8_t>(uOutput);
    w.bMask = static_cast<uint8_t>(uOutput >> 8);
    return saltrune::watchdog::uPortRequest(m, lType, CMD_WRITE_DATA, iReplyQid, w);
}

}  // namespace

MsgSettings& xMsgSettings() { return _xSettings; }
int32_t& lRootMSQID() { return _lRootMSQID; }

bool bGeneralAnswer(int32_t iSender, uint32_t uCode, const char* sCaller, const ModuleMessage& m, size_t uLen,
                    int32_t& lRes) {
    lRes = static_cast<int32_t>(uLen);
    if (!(m.uCmd & MSG_REPLY)) {
        if (m.uCmd == CMD_MQ_SUBDATA)
            lRes = lQueueSubData(m, uLen, sCaller);
        else
            saltrune::vDiagLogEach(DIAG_STATUS, "%s Default Cmd=0x%x", sCaller, m.uCmd);
    } else if (m.iReplyId == iSender) {
        if (uCode == 0 || uCode == (m.uCmd & CMD_CODE_MASK)) return true;
        saltrune::vDiagLogEach(DIAG_STATUS, "%s Discarding Cmd=%d from %d", sCaller, m.uCmd & CMD_CODE_MASK, m.iReplyId);
    } else if (bRefused(m)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "%s Error(0x%x returned from %d", sCaller, m.uCmd, m.iReplyId);
    } else {
        saltrune::vDiagLogEach(DIAG_STATUS, "%s Discarding Cmd=%d from %d", sCaller, m.uCmd & CMD_CODE_MASK,
                               m.iReplyId);
    }
    return false;
}

int32_t lGeneralRecvFailed(const char* sCaller, int iErrno) {
    errno = iErrno;
    saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: %s MsgQue %m", sCaller);
    // A failing queue is not tried again at once; a wait that ran out has waited already.
    if (iErrno != ETIMEDOUT) xPort().vSleepMs(_xSettings.lFailPauseMs);
    return GMR_RECV_FAILED;
}

int32_t lGeneralMsgRcv(int32_t iSender, long lType, const char* sCaller, int iFlags) {
    ModuleMessage& m = *_pMsg;
    const uint32_t uCode = m.uCmd & CMD_CODE_MASK;
    Exchange& x = xShellExchange();
    int32_t lRes = 0;
    if (iFlags & IPC_NOWAIT) {
        const ssize_t n = x.lAwait(m, MSG_TEXT_MAX, lType, 0, false);
        if (n < 0) {
            const int e = x.iLastErrno();
            return e == ETIMEDOUT || e == ENOMSG ? 0 : lGeneralRecvFailed(sCaller, e);
        }
        bGeneralAnswer(iSender, uCode, sCaller, m, static_cast<size_t>(n), lRes);
        return lRes;
    }
    // One bound for the whole wait, whatever is taken on the way.
    const ssize_t n = x.lAwaitMatching(m, MSG_TEXT_MAX, lType, _xSettings.lWaitMs, [&](const ModuleMessage& a, ssize_t k) {
        return bGeneralAnswer(iSender, uCode, sCaller, a, static_cast<size_t>(k), lRes);
    }, false);
    return n < 0 ? lGeneralRecvFailed(sCaller, x.iLastErrno()) : lRes;
}

int32_t lRequestSystemCmd(const char* sCommand) {
    if (_lRootMSQID < 0) _lRootMSQID = MSQID_Get_Root();
    const char* sText = sCommand ? sCommand : "";
    vVxDiagLog(DIAG_DUMP, "SystemCmd( %s )", sText);
    if (_lRootMSQID < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ReqestSysCmd could not find CoreSupervisor");
        return SYS_CMD_NO_ROOT;
    }
    const size_t uText = strnlen(sText, SYS_CMD_TEXT_MAX + 1);
    if (uText > SYS_CMD_TEXT_MAX) {
        // A cut command could run something else than was asked.
        vVxDiagLog(DIAG_ERROR, "ReqestSysCmd refused: the command is longer than %d characters: %.40s...",
                   static_cast<int>(SYS_CMD_TEXT_MAX), sText);
        return SYS_CMD_TOO_LONG;
    }
    ModuleMessage& m = _xSysCmdMsg;
    std::memset(&m, 0, sizeof(long) + SYS_CMD_AREA);
    root::uSysCmdRequest(m, MT_PLC_ROOT, xPort().iOwnQid(), std::string_view(sText, uText));  // sent as the whole area
    const int32_t iRoot = _lRootMSQID;
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = xShellExchange().lAskMatching(
        m, iRoot, SYS_CMD_AREA, SYS_CMD_AREA,
        [iRoot](const ModuleMessage& a, ssize_t) { return (a.uCmd & MSG_REPLY) && a.iReplyId == iRoot; }, o);
    if (n == ASK_SEND_FAILED) {
        errno = xShellExchange().iLastErrno();
        saltrune::vDiagLogEach(DIAG_STATUS, "Error-%d, Could not send to Core %d %m", -1, iRoot);
        return -1;
    }
    if (n < 0) {
        errno = n == ASK_NO_ANSWER ? ETIMEDOUT : xShellExchange().iLastErrno();
        saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: SystemCmd( %s ) no answer from Core %d: %m", sText, iRoot);
        return -1;
    }
    return static_cast<int32_t>(n);
}

void vInitWDogMSQID() {
    if (_lRootMSQID < 0) _lRootMSQID = MSQID_Get_Root();
    _lWDogMSQID = _lRootMSQID < 0 ? -1 : MyMSQID_Find_Local(_lRootMSQID, WATCHDOG_NAME, MT_FIND_NAME);
    if (_lWDogMSQID < 0) _lWDogMSQID = -1;
}

int32_t lRequestWDogCmd(const uint16_t* pOutput) {
    if (_lWDogMSQID == -1 || !pOutput) return -1;
    // Its own area as well: the board routine runs inside the cycle.
    ModuleMessage& m = _xSysCmdMsg;
    std::memset(&m, 0, sizeof(long) + WDOG_ANSWER);
    const size_t uSend = uPortWriteRequest(m, MT_PLC_ROOT, xPort().iOwnQid(), *pOutput);
    const int32_t iDog = _lWDogMSQID;
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = xShellExchange().lAskMatching(
        m, iDog, uSend, WDOG_ANSWER,
        [iDog](const ModuleMessage& a, ssize_t) { return (a.uCmd & MSG_REPLY) && a.iReplyId == iDog; }, o);
    if (n < 0) {
        errno = n == ASK_NO_ANSWER ? ETIMEDOUT : xShellExchange().iLastErrno();
        saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: Watchdog request to %d: %m", iDog);
        return -1;
    }
    return static_cast<int32_t>(n);
}

int32_t lTakeSubscriptionData(const ModuleMessage& m, size_t uLen, const char* sCaller) {
    return lQueueSubData(m, uLen, sCaller);
}

void vPollSubscriptions() {
    if (_pMsg) lGeneralMsgRcv(-1, MT_PLC_POLL, "vPollQueue", IPC_NOWAIT);
}

}  // namespace saltrune::plc
