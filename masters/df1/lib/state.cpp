// Process-wide state of the family, the per-RTU state, the link dispatch
// and the alarm handling.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "df1.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace df1fam {

using saltrune::ByteReader;
namespace rc = saltrune::rtucfg::df1;

uint16_t _uTransactionNumber = 0xFFFF;
int32_t _lDbmMSQID = -1;
volatile std::sig_atomic_t _lTimeout = 0;

uint16_t uNextTransaction() { return ++_uTransactionNumber; }

uint8_t* pAllocPcccBuffer() {
    auto* p = static_cast<uint8_t*>(std::calloc(1, BUFFER_SIZE));
    if (!p) return nullptr;
    master::_pBfr = p + HEAD_ROOM;
    master::_uFrameSize = RECV_AREA;
    return p;
}

void vFreePcccBuffer(uint8_t* pAlloc) { std::free(pAlloc); }

uint16_t uDiag(const RtuNode* pRtu, uint16_t uLevel) {
    const Df1State* s = pRtu ? pDf1(pRtu) : nullptr;
    if (!pRtu || (s && s->bCsp)) return uLevel;
    return master::uRtuDiag(pRtu->wDiagCategory, uLevel);
}

namespace {

bool bReadSerial(Df1State& s, ByteReader& r, size_t uRec, const rc::Params& par) {
    if (uRec == saltrune::CirDh232::SIZE) {
        saltrune::CirDh232 c;
        if (!c.bRead(r)) return false;
        s.uComKey = c.key;
        s.lComPort = static_cast<int32_t>(c.port);
        s.settings = c.settings;
        s.link.uAckMs = c.rxTimeout;
        s.link.uSendTries = c.msgTimeouts;
        s.link.uReplyMs = c.pollTimeout;
        s.link.uRecvTries = c.pollTimeouts;
        s.link.uFlags = c.checksum;
        return true;
    }
    if (uRec == saltrune::CirSerial::SIZE) {
        // A plain serial record carries no link block: documented defaults.
        saltrune::CirSerial c;
        if (!c.bRead(r)) return false;
        s.uComKey = c.key;
        s.lComPort = c.port;
        s.settings = c.settings;
        s.link.uAckMs = par.uTimeout;
        s.link.uReplyMs = par.uTimeout;
        s.link.uSendTries = 3;
        s.link.uRecvTries = 3;
        s.link.uFlags = LINK_FULL_DUPLEX | ((par.uFlags & rc::FLAG_CRC16) ? LINK_CRC : 0u);
        s.link.bDefaults = true;
        return true;
    }
    return false;
}

bool bReadTcp(RtuNode* pRtu, Df1State& s, const uint8_t* pRec, size_t uRec) {
    ByteReader r(pRec, uRec);
    saltrune::CirTcp t;
    if (!t.bRead(r, uRec) || t.addresses.empty()) return false;
    // The skeleton reads the table into the node; a node built elsewhere gets it here.
    if (pRtu->tcp.addresses.empty()) pRtu->tcp = t;
    if (t.bEip) {
        s.bSlot = static_cast<uint8_t>(t.slot);
        s.bSerialCounter = static_cast<uint8_t>(t.slot >> 8);
        s.wVendor = t.tail;
    }
    return true;
}

// The RTU's link, when the skeleton has not chosen it (a node built
// elsewhere): by its circuit and, on TCP, the program's kind.
const master::LinkOps* pLinkFor(int32_t lCircuitType, TcpKind eTcp) {
    switch (lCircuitType) {
    case saltrune::CIR_PATHS_SERIAL: return &kSerialLink;
    case saltrune::CIR_PATHS_TCP: return eTcp == TcpKind::Csp ? &kCspLink : &kEnipLink;
    case saltrune::CIR_PATHS_DHPLUS: return &kDhpLink;
    default: return nullptr;
    }
}

void* pNewState(RtuNode* pRtu, bool bCsp, TcpKind eTcp) {
    if (!pRtu || !pRtu->pParams || !pRtu->pCircuit) return nullptr;
    auto* s = new (std::nothrow) Df1State;
    if (!s) return nullptr;
    s->bCsp = bCsp;
    s->eTcp = eTcp;
    ByteReader pr(pRtu->pParams, rc::Params::SIZE);
    bool bOk = s->params.bRead(pr);
    const int32_t lRec = pRtu->params.lCircuitBytes - 4;
    const uint8_t* pRec = pRtu->pCircuit->pRecord;
    if (bOk && (lRec < 0 || !pRec)) bOk = false;
    if (bOk) {
        const size_t uRec = static_cast<size_t>(lRec);
        ByteReader r(pRec, uRec);
        switch (pRtu->lCircuitType) {
        case saltrune::CIR_PATHS_SERIAL: bOk = bReadSerial(*s, r, uRec, s->params); break;
        case saltrune::CIR_PATHS_TCP: bOk = bReadTcp(pRtu, *s, pRec, uRec); break;
        case saltrune::CIR_PATHS_DHPLUS: bOk = uRec == saltrune::CirDhPlus::SIZE && s->dhp.bRead(r); break;
        default: bOk = false; break;
        }
    }
    if (!bOk) {
        delete s;
        return nullptr;
    }
    if (!pRtu->pLink) pRtu->pLink = pLinkFor(pRtu->lCircuitType, eTcp);
    if (s->link.uSendTries == 0) s->link.uSendTries = 1;
    if (s->link.uRecvTries == 0) s->link.uRecvTries = 1;
    return s;
}

// Every PCCC request leaves through here, whatever its circuit: the log,
// the bounds and the exchange noted, then the circuit's own send.
template <int (*iCircuitSend)(RtuNode*, int)>
int iSendVia(RtuNode* pRtu, int iLen) {
    vVxDiagLog(uDiag(pRtu, DIAG_DISPLAY), "Sending %d bytes", iLen);
    if (iLen > 0) vVxDiagHex(uDiag(pRtu, DIAG_DUMP), master::_pBfr, static_cast<uint16_t>(iLen));
    if (!pDf1(pRtu) || iLen <= 0 || static_cast<size_t>(iLen) > RECV_AREA) return -2;
    // A refusal or silence from now is the device's.
    master::vNoteExchange(pRtu);
    const int r = iCircuitSend(pRtu, iLen);
    if (r == 0) return 0;
    return r == SEND_PORT_FAILED ? SEND_PORT_FAILED : -2;
}

template <int (*iCircuitRecv)(RtuNode*)>
int iRecvVia(RtuNode* pRtu) {
    return pDf1(pRtu) ? iCircuitRecv(pRtu) : -1;
}

int iNoPass(RtuNode*) { return -1; }
void vSerialClose(RtuNode*) {}

}  // namespace

const master::LinkOps kSerialLink = {iSendVia<iDF1SendCom>, iRecvVia<iDF1RecvCom>, iNoPass, vSerialClose};
// The card keeps replies queued: one that is not the request's is flushed away.
const master::LinkOps kDhpLink = {iSendVia<iDF1SendDhp>, iRecvVia<iDF1RecvDhp>, iNoPass, vSerialClose, nullptr,
                                  iDF1DhpFlush};
// The two TCP links differ in their session (EtherNet/IP's RegisterSession
// and Forward Open, or CSP's), each connected through its own iOpen.
const master::LinkOps kEnipLink = {iSendVia<iEnipSendTcp>, iRecvVia<iEnipRecvTcp>, iNoPass, vDF1TcpShutdown, iEnipOpen};
const master::LinkOps kCspLink = {iSendVia<iCspSendTcp>, iRecvVia<iCspRecvTcp>, iNoPass, vDF1TcpShutdown, iCspOpen};

void* pNewDf1State(RtuNode* pRtu) { return pNewState(pRtu, false, TcpKind::Enip); }
void* pNewCspState(RtuNode* pRtu) { return pNewState(pRtu, true, TcpKind::Csp); }
void* pNewPlc2State(RtuNode* pRtu) { return pNewState(pRtu, false, TcpKind::Csp); }
void vFreeDf1State(void* p) { delete static_cast<Df1State*>(p); }

int iSendMsg(RtuNode* pRtu, int iLen) {
    if (!pRtu->pLink) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Invalid circuit type");
        return -2;
    }
    return pRtu->pLink->iSend(pRtu, iLen);
}

int iRecvMsg(RtuNode* pRtu) { return pRtu->pLink ? pRtu->pLink->iRecv(pRtu) : -1; }

int iDF1SendTcp(RtuNode* pRtu, int iLen) { return iSendMsg(pRtu, iLen); }
int iDF1RecvTcp(RtuNode* pRtu) { return iRecvMsg(pRtu); }

void DF1_Alarm_Handler(int) {
    // Only the flag: sockets are aged by the main loop (CheckAlarm).
    _lTimeout = 1;
}

void vInstallAlarmHandler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = DF1_Alarm_Handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
}

void CheckAlarm(const RtuNode* pServing, std::time_t tNow) {
    if (tNow == 0) tNow = std::time(nullptr);
    for (RtuNode* p = master::pFirstRtu(); p; p = p->next()) {
        if (p == pServing || p->lCircuitType != saltrune::CIR_PATHS_TCP || p->iHandle < 0) continue;
        // Idle longer than the circuit allows: one second past the limit. The
        // circuit record's idle count, as every master of the family reads it.
        if (static_cast<int64_t>(tNow) - p->lLastSend <= static_cast<int64_t>(p->tcp.idle)) continue;
        if (p->pLink && p->pLink->vClose)
            p->pLink->vClose(p);
        else
            vDF1TcpShutdown(p);
    }
}

int iAgedRequest(RtuNode* p, int (*iRequest)(RtuNode*)) {
    CheckAlarm(p);
    const int r = iRequest(p);
    CheckAlarm(p);
    return r;
}

}  // namespace df1fam
