// S7Poller's link to each PLC: the S7 connection on the RTU's TCP socket
// (shared with the RTUs of the same address and port) or serial port (with
// the port's semaphore), the S7 read of the poll in progress, the ping
// probe before a connect, and the pass-through of the host's bytes.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "s7_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/paths.hpp"

namespace master::s7p {

namespace {

uint16_t uCat(const RtuNode* p) { return p->wDiagCategory; }

void vSleepMs(long lMs) {
    struct timespec ts{lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

bool bOnTcp(const RtuNode* p) { return p->pLink == &kTcpLink; }

int iProtocol(const RtuNode* p) {
    if (!bOnTcp(p)) return dave::daveProtoMPI;
    return (p->params.uFlags & cfg::FLAG_S7_200) ? dave::daveProtoISOTCP243 : dave::daveProtoISOTCP;
}

void vDropConnection(RtuState& s) {
    dave::daveFreeConnection(s.dc);
    dave::daveFreeInterface(s.di);
    s.dc = nullptr;
    s.di = nullptr;
    s.fdMade = -1;
    s.uConnMade = 0;
}

// Another RTU's S7 session on the same socket, if one is up.
const RtuState* pSessionOn(const RtuNode* pRtu, int fd, uint32_t uConn) {
    if (fd < 0) return nullptr;
    int n = 0;
    for (RtuNode* p = pFirstRtu(); p && n < _cRtu + 1; p = p->next(), ++n) {
        if (p == pRtu || p->iHandle != fd || !p->pState) continue;
        const auto* s = static_cast<const RtuState*>(p->pState);
        if (s->dc && s->fdMade == fd && s->uConnMade == uConn && s->dc->connected) return s;
    }
    return nullptr;
}

int iReadNow(RtuNode* pRtu, dave::daveConnection* dc) {
    RtuState& s = xState(pRtu);
    const S7ReadRequest& q = s.req;
    const uint16_t cat = uCat(pRtu);
    if (q.uItem == ITEM_SZL_DIAGS && q.uDbOrSzl == SZL_CLOCK) {
        const int r = dave::daveReadPLCTime(dc);
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Read PLC Time: Index=%d Offset=%d: iSend=%d Len=%d",
                   static_cast<int>(q.uDbOrSzl), static_cast<int>(q.uStart), r, dc->AnswLen);
        return r;
    }
    if (q.uItem == ITEM_SZL_DIAGS) {
        const int r = dave::daveReadSZL(dc, static_cast<int>(q.uDbOrSzl), static_cast<int>(q.uStart), _pBfr,
                                        static_cast<int>(WORK_BUFFER));
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Read SZL Diags: Index=0x%x Offset=%d: iSend=%d Len=%d",
                   static_cast<unsigned>(q.uDbOrSzl), static_cast<int>(q.uStart), r, dc->AnswLen);
        return r;
    }
    const int iArea = iReadArea(q.uItem, (pRtu->params.uFlags & cfg::FLAG_S7_200) != 0);
    return dave::daveReadBytes(dc, iArea, static_cast<int>(q.uDbOrSzl), static_cast<int>(q.uStart),
                               static_cast<int>(q.uBytes), nullptr);
}

}  // namespace

namespace {

// uFail: the level of a refused connect (a serial RTU's connect again
// after a failed exchange goes at notice: the RTU's down line is the news).
void vConnectLogged(RtuNode* pRtu, dave::daveConnection* dc, uint16_t uFail = DIAG_STATUS) {
    const uint16_t cat = uCat(pRtu);
    const bool bSerial = !bOnTcp(pRtu);
    const int r = dave::daveConnectPLC(dc);
    if (r == 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "nodave CONNECTED!");
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "PDU size %d for RTU %d", dc->maxPDUlength, pRtu->lAddress);
    } else {
        vVxDiagLog(uRtuDiag(cat, uFail), bSerial ? "nodave NOT Connected!" : "ERROR: nodave NOT CONNECTED!");
        vVxDiagLog(uRtuDiag(cat, uFail), "RTU %d connect: %s (%d)", pRtu->lAddress, dave::daveStrerror(r), r);
    }
}

}  // namespace

dave::daveConnection* pConnection(RtuNode* pRtu) {
    RtuState& s = xState(pRtu);
    const uint16_t cat = uCat(pRtu);
    const int fd = pRtu->iHandle;
    const bool bSerial = !bOnTcp(pRtu);
    const uint32_t uConn = bSerial ? 0 : uTcpConnection(pRtu);
    if (s.dc && s.fdMade == fd && s.uConnMade == uConn) {
        // A serial RTU keeps its connection for good; one its PLC did not
        // take is asked for again at the next exchange, so a PLC that comes
        // up later is reached.
        if (bSerial && !s.dc->connected) vConnectLogged(pRtu, s.dc, DIAG_DISPLAY);
        return s.dc;
    }
    vDropConnection(s);
    pRtu->params.uFlags |= FLAG_DAVE_MADE;
    s.di = dave::daveNewInterface(fd, fd, "IF1", 0, iProtocol(pRtu), s.ext.wSpeedCode);
    if (!s.di) return nullptr;
    std::memcpy(s.di->localTsap, s.ext.acLocalTsap, cfg::TSAP_SIZE);
    std::memcpy(s.di->remoteTsap, s.ext.acRemoteTsap, cfg::TSAP_SIZE);
    dave::daveSetTimeout(s.di, pRtu->params.lTimeout > 0 ? pRtu->params.lTimeout * 1000 : 1000);
    s.dc = dave::daveNewConnection(s.di, 2, s.ext.wRack, s.ext.wSlot);
    if (!s.dc) {
        vDropConnection(s);
        return nullptr;
    }
    s.dc->PDUrequest = s.ext.wMaxPdu;
    s.fdMade = fd;
    s.uConnMade = uConn;
    // The socket's S7 session exists once: an RTU that takes over a shared
    // socket works in the opener's session. On a serial port each RTU makes
    // its own connection through the adapter.
    if (const RtuState* o = bSerial ? nullptr : pSessionOn(pRtu, fd, uConn)) {
        s.dc->connected = true;
        s.dc->maxPDUlength = o->dc->maxPDUlength;
        s.dc->pduRef = static_cast<uint16_t>(o->dc->pduRef + 0x100);
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "RTU %d shares the S7 session of socket %d", pRtu->lAddress, fd);
        return s.dc;
    }
    vConnectLogged(pRtu, s.dc);
    return s.dc;
}

void vFailExchange(RtuNode* pRtu) {
    RtuState& s = xState(pRtu);
    if (s.dc) {
        const int r = dave::daveDisconnectPLC(s.dc);
        // Our own disconnect after a failed exchange: the RTU's down line says why.
        if (r == 0)
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "nodave DISCONNECTED!");
        else
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "nodave NOT Disconnected!");
    }
    if (pRtu->pLink) pRtu->pLink->vClose(pRtu);
}

namespace {

// A poll on a serial port: the port (opened or shared at first use) and its
// semaphore for the exchange, the RTU's S7 connection made once, the read,
// then the port given back; it stays open.
int iSerialPoll(RtuNode* pRtu, int) {
    if (iComTake(pRtu) < 0) return -1;
    vNoteExchange(pRtu);
    dave::daveConnection* dc = pConnection(pRtu);
    const int r = dc ? iReadNow(pRtu, dc) : -1;
    vGiveBackPort();
    return r;
}

// A serial pass-through reply, into _pBfr like the TCP one's.
int iSerialPassRecv(RtuNode* pRtu) { return iComRecvPass(pRtu, _pBfr, PASS_REPLY_MAX); }

// The S7 connection of a TCP RTU, made on its socket (connected or taken
// over as the skeleton gives it); null with the S7 state dropped.
dave::daveConnection* pTcpReady(RtuNode* pRtu) {
    if (iTcpReady(pRtu) < 0) {
        vDropConnection(xState(pRtu));
        return nullptr;
    }
    return pConnection(pRtu);
}

int iTcpPoll(RtuNode* pRtu, int) {
    dave::daveConnection* dc = pTcpReady(pRtu);
    if (!dc) return -2;
    // The read goes to the device now: a failure from here on is the device's.
    vNoteExchange(pRtu);
    int r = iReadNow(pRtu, dc);
    if (_bUsedSigPipe) {
        _bUsedSigPipe = 0;
        r = dave::daveErrIo;
    }
    // A PLC's refusal of the item is an answer, and a read refused
    // before sending leaves the link as it was.
    if (r < 0 && r != dave::daveErrTooLong && r != dave::daveErrArgs)
        vFailExchange(pRtu);
    else if (r < 0)
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "RTU %d read of %d bytes refused: %s", pRtu->lAddress,
                   static_cast<int>(xState(pRtu).req.uBytes), dave::daveStrerror(r));
    if (r >= 0) {
        vTcpRearmIdle(pRtu);
        vTcpReplyWhole(pRtu);  // the layer took the whole answer: no flush read before the next
    }
    return r;
}

// The host's bytes go on the RTU's S7 connection as they are.
int iTcpPassSend(RtuNode* pRtu, int iLen) {
    dave::daveConnection* dc = pTcpReady(pRtu);
    if (!dc) return -2;
    const int r = dc->connected ? iTcpSendAll(pRtu, _pBfr, static_cast<size_t>(iLen)) : dave::daveErrNotConnected;
    if (r < 0 && pRtu->iHandle >= 0) vFailExchange(pRtu);
    if (r < 0) vDropConnection(xState(pRtu));
    return r;
}

// After a failed exchange the socket goes, and the S7 session on it.
void vTcpDrop(RtuNode* pRtu) {
    const int fd = pRtu->iHandle;
    if (fd >= 0) {
        vVxDiagLog(DIAG_DISPLAY, "Closing socket %d", fd);
        vTcpClose(pRtu);
        vVxDiagLog(DIAG_DISPLAY, "Socket %d closed", fd);
    }
    vDropConnection(xState(pRtu));
}

}  // namespace

// iSend is the S7 read of the poll in progress; the pass-through's bytes
// go by iSendPass.
const LinkOps kSerialLink{iSerialPoll, iRecvNothing, iSerialPassRecv, vCloseNothing, nullptr, nullptr, iModSendCom};
const LinkOps kTcpLink{iTcpPoll, iRecvNothing, iSeries5RecvTcp, vTcpDrop, nullptr, nullptr, iTcpPassSend};

int iSendMsg(RtuNode* pRtu, int iLen, bool bPass) {
    const uint16_t cat = uCat(pRtu);
    if (!pRtu->pLink) return -2;
    const int r = bPass ? iLinkSendPass(pRtu, *pRtu->pLink, iLen) : pRtu->pLink->iSend(pRtu, iLen);
    if (r < 0) return -2;
    gettimeofday(&_PollTime, nullptr);
    vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Sending %d bytes", iLen);
    vVxDiagHex(uRtuDiag(cat, DIAG_DUMP), bPass ? _pBfr : _abTxBfr, static_cast<uint16_t>(iLen));
    return 0;
}

dave::daveConnection* pWriteConnection(RtuNode* pRtu) {
    if (bOnTcp(pRtu)) return iTcpReady(pRtu) < 0 ? nullptr : pConnection(pRtu);
    if (iComTake(pRtu) < 0) return nullptr;
    vNoteExchange(pRtu);
    dave::daveConnection* dc = pConnection(pRtu);
    if (!dc) vGiveBackPort();
    return dc;
}

void vWritePortBack(RtuNode* pRtu) {
    if (!bOnTcp(pRtu)) vGiveBackPort();
}

void vWriteEnded(RtuNode* pRtu, int r) {
    if (!bOnTcp(pRtu)) return;  // the port and the connection stay
    if (r < 0)
        vFailExchange(pRtu);
    else
        vTcpReplyWhole(pRtu);  // taken whole by the layer: no flush read before the next send
}

// ------------------------------------------------------------ ping probe
void vPingCommand(PingCommand& c, int32_t lTimeoutMs, const uint8_t abAddr[4]) {
    const int32_t lSec = lTimeoutMs > 0 ? (lTimeoutMs + 999) / 1000 : 1;
    std::snprintf(c.sWait, sizeof c.sWait, "%d", static_cast<int>(lSec));
    std::snprintf(c.sAddr, sizeof c.sAddr, "%d.%d.%d.%d", abAddr[0], abAddr[1], abAddr[2], abAddr[3]);
    const char* a[] = {"ping", "-W", c.sWait, "-c", "1", "-q", c.sAddr, nullptr};
    std::memcpy(c.argv, a, sizeof a);
}

bool bPingProbe(RtuNode* pRtu, const uint8_t abAddr[4]) {
    const uint16_t cat = uCat(pRtu);
    PingCommand c;
    vPingCommand(c, pRtu->params.lTimeout, abAddr);
    vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "%s %s %s %s %s %s %s", c.argv[0], c.argv[1], c.argv[2], c.argv[3],
               c.argv[4], c.argv[5], c.argv[6]);
    // No shell: the address reaches ping as one argument; the runtime's
    // runner keeps the child's status from the module's reaper.
    std::vector<std::string> argv;
    for (int i = 0; c.argv[i]; ++i) argv.emplace_back(c.argv[i]);
    int iStatus = saltrune::iRunProgram(argv);
    if (iStatus < 0) iStatus = 1;

    // The result file keeps its name and text; it is never followed through a link.
    char sName[64];
    std::snprintf(sName, sizeof sName, "/tmp/saltrune/%d.%d.%d.%d.ping", abAddr[0], abAddr[1], abAddr[2], abAddr[3]);
    const std::string sDir = saltrune::sSysPath("/tmp/saltrune");
    const std::string sPath = saltrune::sSysPath(sName);
    ::mkdir(sDir.c_str(), 0755);
    int fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char sText[16];
        const int n = std::snprintf(sText, sizeof sText, "%d\n", iStatus);
        if (::write(fd, sText, static_cast<size_t>(n)) != n) iStatus = iStatus ? iStatus : 1;
        ::close(fd);
    }
    fd = ::open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Failed Opening %s", sPath.c_str());
        vSleepMs(50);
        return false;
    }
    char sText[16] = {};
    const ssize_t k = ::read(fd, sText, sizeof sText - 1);
    ::close(fd);
    const int iRead = k > 0 ? static_cast<int>(std::strtol(sText, nullptr, 10)) : 1;
    if (iRead != 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Failed Ping Result-> %d", iRead);
        return false;
    }
    return true;
}

// ---------------------------------------------------------- pass-through
PassReply ePassReply(std::span<const uint8_t> body, int32_t lRtu) {
    if (body.empty()) return PassReply::Whole;
    if (body[0] != lRtu) return PassReply::Foreign;
    if (body.size() < 3 || body[1] > 4) return PassReply::Whole;
    return body.size() >= static_cast<size_t>(body[2]) + 3 ? PassReply::Whole : PassReply::More;
}

namespace {
constexpr int PASS_GAP_MS = 400;
constexpr int PASS_READS_MAX = 100;  // a peer that sends only foreign replies cannot hold the receive
}  // namespace

int iSeries5RecvTcp(RtuNode* pRtu) {
    if (!bTcpOpenForRecv(pRtu)) return RECV_ERROR;
    const size_t uHdr = (pRtu->params.uFlags & cfg::FLAG_TCP_HEADER) ? FRAME_HEAD_ROOM : 0;
    uint8_t* const pBase = _pBfr - uHdr;
    size_t uHave = 0;
    bool bFresh = true;  // no byte of the RTU's reply yet: the full time-out
    int iResult = RECV_ERROR;
    for (int iRead = 0; iRead < PASS_READS_MAX; ++iRead) {
        if (bFresh ? !bTcpFirstWait(pRtu, pRtu->params.lTimeout) : iTcpWait(pRtu, PASS_GAP_MS) != 1) break;
        const ssize_t n = xLineIo(pRtu).lRead(pRtu->iHandle, pBase + uHave, PASS_REPLY_MAX - uHave);
        if (n <= 0) {
            const int e = errno;
            if (n < 0 && e == EINTR) continue;
            return iTcpReadFailed(pRtu, n, e);
        }
        uHave += static_cast<size_t>(n);
        const size_t uBody = uHave > uHdr ? uHave - uHdr : 0;
        const PassReply st = ePassReply(std::span<const uint8_t>(pBase + uHdr, uBody), pRtu->lAddress);
        if (st == PassReply::Foreign) {
            uHave = 0;
            bFresh = true;
            continue;
        }
        if (st == PassReply::Whole || uHave >= PASS_REPLY_MAX) {
            iResult = static_cast<int>(uBody);
            break;
        }
        bFresh = false;
    }
    vTcpRearmIdle(pRtu);
    return iResult;
}

int Series5Pass(RtuNode* pRtu) {
    const uint16_t cat = uCat(pRtu);
    // The host's byte count, bounded by what the request holds and the work buffer.
    saltrune::ByteReader r(_pMsg->abData + 4, 4);
    const uint32_t uAsked = r.u32();
    const size_t uHave = uPassBytesHeld();
    size_t n = uAsked < uHave ? uAsked : uHave;
    if (n > WORK_BUFFER) n = WORK_BUFFER;
    if (n == 0 || !pRtu->pLink) {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "Passthru transmit timeout thru RTU %d", pRtu->lAddress);
        return -2;
    }
    std::memcpy(_pBfr, _pMsg->abData + 8, n);
    if (iSendMsg(pRtu, static_cast<int>(n), true) < 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "Passthru transmit timeout thru RTU %d", pRtu->lAddress);
        return -2;
    }
    const int iGot = pRtu->pLink->iRecvPass(pRtu);
    if (iGot >= 0) std::memcpy(_pMsg->abData + 8, _pBfr, static_cast<size_t>(iGot));
    if (iGot >= 0) {
        saltrune::ByteWriter w(_pMsg->abData + 4, 4);
        w.i32(iGot);
    }
    vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", iGot, iMsSincePoll());
    return iGot;
}

}  // namespace master::s7p
