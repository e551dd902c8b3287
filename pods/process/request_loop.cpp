// The request loop of the main thread: every message type up to 3000 on the
// module's queue (configuration, polls, writes, freezes, pulses, the
// console's pod requests and subscribed MQTT data), answered by one reply
// rule, with a copy of command results to the channel's scan scheduler.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune::pod {

namespace {

constexpr uint32_t kScanCopyCmd = CMD_WRITE_DATA | MSG_REPLY;  // 0xC001, whatever the command was
constexpr size_t kReplyLen = 16;       // command, reply id, 8 payload bytes
constexpr size_t kCommandEcho = 8;     // a write's, freeze's or pulse's further payload bytes
constexpr size_t kErrorExtra = 4;      // the error code in front of the RTU word
constexpr size_t kHeadSaved = 16;      // payload bytes a reply gives back
constexpr int32_t kErrTimeout = ERR_INVALID;  // 5
constexpr long kStopNapMs = 50;

// The scheduler's queue, found at the launcher once and kept.
int32_t _iScanMSQID = -1;

enum class Kind : uint8_t { Configure, Poll, Write, FreezePulse, PassThru, Other };

// One request in hand: what the reply restores and the RTU it addressed.
struct Request {
    long lType = 0;
    int32_t iReplyQid = -1;
    uint32_t uCmd = 0;
    Kind eKind = Kind::Other;
    PodRtu* pRtu = nullptr;  // found for a poll, command or pass-through
    uint8_t abHead[kHeadSaved] = {};
};

uint16_t wCode(const PodRtu* p, uint16_t uLevel) { return static_cast<uint16_t>((p ? p->wCategory : 0) | uLevel); }

int32_t lWordAt(const uint8_t* p, size_t k) {
    ByteReader r(p + 4 * k, 4);
    return r.i32();
}

// The reply code of a handler's result, logged as the system logs it.
int32_t lResultError(int32_t lResult, const Request& q, int32_t lRtu) {
    const bool bPollOrWrite = q.eKind == Kind::Poll || q.eKind == Kind::Write;
    if (lResult == 0 || (lResult == 1 && bPollOrWrite)) return 0;
    const uint16_t c = wCode(q.pRtu, DIAG_STATUS);
    if (lResult == -1 && q.eKind != Kind::Write) {
        saltrune::vDiagLogEachOf(static_cast<uint32_t>(lRtu), c, "Invalid poll request to RTU %d (Stale Source data?)",
                                 lRtu);
        return kErrTimeout;
    }
    if (lResult == 3) {
        saltrune::vDiagLogEachOf(static_cast<uint32_t>(lRtu), c, "Poll response data error from RTU %d", lRtu);
        return ERR_DATA;
    }
    if (lResult == 4) {
        saltrune::vDiagLogEachOf(static_cast<uint32_t>(lRtu), c, "Poll response framing error from RTU %d", lRtu);
        return 11;
    }
    saltrune::vDiagLogEachOf(static_cast<uint32_t>(lRtu), c, "Poll timeout from RTU %d", lRtu);
    return kErrTimeout;
}

// The copy of a command's result that the scheduler counts.
void vCopyToScan(ModuleMessage* m, const Request& q, size_t uLen) {
    if (!q.pRtu || q.pRtu->lAddress == 0 || !(q.pRtu->params.uFlags & RTUF_COPY_SCAN_BIT)) return;
    if (q.eKind != Kind::Write && q.eKind != Kind::FreezePulse) return;
    if (_iScanMSQID < 0) _iScanMSQID = iPodFindLocal(_iParentMSQID, "SCAN");
    if (_iScanMSQID < 0 || _iScanMSQID == q.iReplyQid) return;
    const bool bError = saltrune::bRefused(*m);
    m->vSetWord0(q.pRtu->lAddress);
    m->iReplyId = -1;
    m->uCmd = kScanCopyCmd | (bError ? MSG_ERROR : 0);
    iMsgSend(_iScanMSQID, m, uLen + 4);
}

// The common reply: lError 0 for success. Error replies keep the code in
// word 0 and the request's first word (its RTU) in word 1.
void vAnswer(ModuleMessage* m, const Request& q, int32_t lError) {
    m->lType = q.lType;
    m->iReplyId = _iMyMSQID;
    m->uCmd = q.uCmd | MSG_REPLY;
    std::memcpy(m->abData, q.abHead, kHeadSaved);
    size_t uLen = kReplyLen;
    const int32_t lRtu = q.pRtu ? q.pRtu->lAddress : 0;
    if (lError) {
        m->uCmd |= MSG_ERROR;
        const int32_t lFirst = q.eKind == Kind::Configure ? 0 : lWordAt(q.abHead, 0);
        ByteWriter w(m->abData, 8);
        w.i32(lError);
        w.i32(lFirst);
        uLen += kErrorExtra;
    } else if (q.eKind == Kind::Poll) {
        ByteWriter w(m->abData + 4, 4);
        w.i32(_wActualPollResult);
    } else {
        if (q.eKind == Kind::Write || q.eKind == Kind::FreezePulse) uLen += kCommandEcho;
        m->vSetWord0(lRtu);
    }
    if (q.iReplyQid >= 0) iMsgSend(q.iReplyQid, m, uLen);
    vCopyToScan(m, q, uLen);
    if (q.pRtu && q.pRtu->params.uPacingMs) vSleepWholeMs(q.pRtu->params.uPacingMs);
}

// The RTU of the request, or the not-configured log; null then.
PodRtu* pRequestRtu(const ModuleMessage* m) {
    const uint16_t w = m->reader().u16();
    PodRtu* p = pFindRtu(w);
    if (!p) saltrune::vDiagLogEachOf(w, DIAG_ERROR, "Cmd failed, RTU %d not configured", w);
    return p;
}

int32_t lOverride(const PodRtu* p, int32_t lResult) {
    if (p->fOverride && (p->iOverrideResult > 1 || lResult != 1)) return p->iOverrideResult;
    return lResult;
}

}  // namespace

void vServeRequest(size_t uLen) {
    ModuleMessage* m = _pMsg;
    if (m->uCmd & MSG_REPLY) return;  // a late answer to a request of ours
    m->vClearBehind(uLen);
    Request q;
    q.lType = m->lType;
    q.iReplyQid = m->iReplyId;
    q.uCmd = m->uCmd;
    m->iReplyId = _iMyMSQID;
    m->uCmd |= MSG_REPLY;
    switch (q.uCmd) {
        case CMD_LOCK_DB:
            vConsolePodRun(m, uLen, q.lType, q.iReplyQid);
            return;
        case CMD_UNLOCK_DB:
            vConsoleBreakpoint(m, uLen, q.lType, q.iReplyQid);
            return;
        case CMD_READ_TYPED:
            vConsoleDump(m, uLen, q.lType, q.iReplyQid);
            return;
        case CMD_MQ_SUBDATA:
            vStoreSubscribed(m, uLen);
            return;
        default:
            break;
    }
    std::memcpy(q.abHead, m->abData, kHeadSaved);
    const int32_t w1 = lWordAt(m->abData, 1), w2 = lWordAt(m->abData, 2), w3 = lWordAt(m->abData, 3);
    int32_t lError = 0;
    switch (q.uCmd) {
        case CMD_CONFIGURE: {
            q.eKind = Kind::Configure;
            char sPath[MSG_PAYLOAD_MAX + 1];
            const size_t n = strnlen(reinterpret_cast<const char*>(m->abData), ModuleMessage::uHave(uLen));
            std::memcpy(sPath, m->abData, n);
            sPath[n] = 0;
            lError = iConfigureRtu(sPath);
            break;
        }
        case CMD_PASS_THRU:
        case CMD_POLL:
        case CMD_FREEZE:
        case CMD_PULSE:
        case CMD_WRITE_DATA: {
            q.eKind = q.uCmd == CMD_POLL         ? Kind::Poll
                      : q.uCmd == CMD_PASS_THRU  ? Kind::PassThru
                      : q.uCmd == CMD_WRITE_DATA ? Kind::Write
                                                 : Kind::FreezePulse;
            q.pRtu = pRequestRtu(m);
            if (!q.pRtu) {
                lError = ERR_NOT_FOUND;
                break;
            }
            PodRtu* p = q.pRtu;
            const int32_t a = p->lAddress;
            int32_t r = 2;
            if (q.uCmd == CMD_PASS_THRU) {
                vVxDiagLog(wCode(p, DIAG_DISPLAY), "Pass-thru to RTU %d, passthru not supported for Virtual Master.", a);
            } else if (q.uCmd == CMD_POLL) {
                r = lOverride(p, VirtPoll(p));
                if (p->fOverride) _wActualPollResult = static_cast<int16_t>(r);
            } else if (q.uCmd == CMD_FREEZE) {
                vVxDiagLog(wCode(p, DIAG_DISPLAY), "Freeze to RTU %d @ %05d, %d points, Reset=%d", a, w1, w2, w3);
                r = FreezeCmd(p);
            } else if (q.uCmd == CMD_PULSE) {
                vVxDiagLog(wCode(p, DIAG_DISPLAY), "Pulse Command to RTU %d @ %05d, %d points", a, w1, w2);
                r = PulseCmd(p);
            } else {
                vVxDiagLog(wCode(p, DIAG_DISPLAY), "Write data to RTU %d @ %05d, %d points", a, w1, w2);
                r = VirtCmd(p);
            }
            lError = lResultError(r, q, a);
            break;
        }
        default:
            lError = ERR_NOT_SUPPORTED;
            break;
    }
    vAnswer(m, q, lError);
}

void vRequestLoop() {
    for (;;) {
        if (__atomic_load_n(&_fReconfigure, __ATOMIC_ACQUIRE)) {
            // The control thread ends the process; nothing more is served.
            vFreePods();
            MSQID_Free_Buffer(_pBfr);
            MSQID_Free_Buffer(_pSave);
            _pBfr = _pSave = nullptr;
            for (;;) vSleepWholeMs(kStopNapMs);
        }
        const ssize_t n = lMsgRecv(_iMyMSQID, _pMsg, MSG_TEXT_MAX, MT_MAIN_LOOP);
        vDrainSignalLog();
        if (n < 0) {
            if (bQueueGone(errno)) vEndOnQueueGone(200);
            continue;  // a signal only interrupts the wait
        }
        vServeRequest(static_cast<size_t>(n));
    }
}

// ------------------------------------------------------- subscribed data

void vStoreSubscribed(const ModuleMessage* m, size_t uLen) {
    const size_t uHave = ModuleMessage::uHave(uLen);
    const char* sTopic = reinterpret_cast<const char*>(m->abData);
    const size_t uTopic = strnlen(sTopic, uHave);
    const size_t L = uTopic + 1;
    long lData = static_cast<long>(uLen) - static_cast<long>(L) - static_cast<long>(MSG_LEN_BASE);
    if (uTopic == uHave || lData < 0) lData = 0;
    if (lData > static_cast<long>(SUB_DATA_MAX)) lData = SUB_DATA_MAX;
    const uint8_t* pData = m->abData + L;
    char acTopic[SUB_TOPIC_MAX + 1];
    const size_t uKept = uTopic < SUB_TOPIC_MAX ? uTopic : SUB_TOPIC_MAX;
    std::memcpy(acTopic, sTopic, uKept);
    acTopic[uKept] = 0;
    const uint16_t c = uDiagCode(1, DIAG_DISPLAY);
    vVxDiagLog(c, "Received Subscribed %s Data %d bytes", acTopic, static_cast<int>(lData));
    vVxDiagHex(c, pData, static_cast<uint16_t>(lData));

    if (_wSubCount >= SUB_RING) {
        // Full: the oldest unread entry gives way, and the loss is said.
        ++_uSubOverruns;
        vVxDiagLog(uDiagCode(1, DIAG_STATUS), "Subscribed data ring full, oldest %s dropped (%u dropped)",
                   _xSubscrData[_wSubTail].acTopic, _uSubOverruns);
        _wSubTail = static_cast<int16_t>((_wSubTail + 1) % SUB_RING);
        --_wSubCount;
    }
    SubscribedData& e = _xSubscrData[_wSubHead];
    if (std::strstr(acTopic, "RBE/")) {
        if (lData >= 4) {
            _alSeqNum[_lSeqHead] = (pData[2] << 8) | pData[3];
            _lSeqHead = (_lSeqHead + 1) % SEQ_RING;
        }
        e.bKind = 1;
        for (const auto& [sMark, bKind] : {std::pair{"BIRTH/", uint8_t{7}}, std::pair{"DEATH/", uint8_t{0}}}) {
            if (char* at = std::strstr(acTopic, sMark)) {
                e.bKind = bKind;
                std::memmove(at, at + 6, std::strlen(at + 6) + 1);
                break;
            }
        }
    }
    std::memcpy(e.acTopic, acTopic, std::strlen(acTopic) + 1);
    e.wLen = static_cast<uint16_t>(lData);
    std::memcpy(e.abData, pData, static_cast<size_t>(lData));
    _wSubHead = static_cast<int16_t>((_wSubHead + 1) % SUB_RING);
    ++_wSubCount;
}

const SubscribedData* pPeekSubscribed() { return _wSubCount > 0 ? &_xSubscrData[_wSubTail] : nullptr; }

void vTakeSubscribed() {
    if (_wSubCount <= 0) return;
    _wSubTail = static_cast<int16_t>((_wSubTail + 1) % SUB_RING);
    --_wSubCount;
}

}  // namespace saltrune::pod
