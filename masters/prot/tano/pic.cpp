// TANO over the board's PIC Bell-202 modem through the shared modem
// driver: the frame handed to the modem as bits, the RTU's answer collected
// from the modem's bit stream until its carrier drops or the time is spent,
// and the reply frame cut out of it by its CRC.
#include <sys/sem.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/pic_modem.hpp"
#include "saltrune/serial/serial.hpp"
#include "tano.hpp"

namespace tano {

namespace {

namespace pic = saltrune::pic;

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// The driver's view of one PIC RTU, built from its 64-byte record:
// key, COM port and modem words from 4, the port's settings from 28.
struct PicPort {
    pic::PicModemSettings settings;
    pic::PicCircuit circuit;
    pic::PicPortHandle handle;
    int32_t lKey = 0;
    uint16_t wCom = 0;
};

PicPort* pPort(RtuNode* p) {
    static_assert(sizeof(PicPort) > 0);
    TanoRtu& t = xTano(p);
    if (!t.pPic) {
        auto* x = new PicPort;
        saltrune::ByteReader r(p->pCircuit->pRecord, 64);
        x->lKey = r.i32();
        x->settings.bell.bRead(r);
        x->settings.serial.bRead(r);
        x->wCom = static_cast<uint16_t>(x->settings.bell.wCommPort);
        x->settings.lSem = -1;
        x->circuit = {&x->settings, -1};
        x->handle = {&x->circuit, -1, -1, static_cast<uint16_t>(p->wDiagCategory)};
        t.pPic = x;
    }
    PicPort* x = static_cast<PicPort*>(t.pPic);
    x->handle.fd = p->iHandle;
    return x;
}

void vRelease(RtuNode* p) {
    if (p->pCircuit) prot::vRelRes(p->pCircuit->lSemOrCountdown);
}

bool bReady(PicPort* x) { return pic::bPicReady() || pic::wPicReset(&x->handle) > 3; }

}  // namespace

void vFreePic(void* p) { delete static_cast<PicPort*>(p); }

int iSendMsgPic(RtuNode* p, const uint8_t* pFrame, size_t n) {
    PicPort* x = pPort(p);
    if (p->iHandle < 0) {
        // One modem per process: an RTU on the same port shares its descriptor and semaphore.
        for (RtuNode* q = master::pFirstRtu(); q; q = q->next())
            if (q != p && q->lCircuitType == CIRCUIT_PIC && q->iHandle >= 0 && q->pState &&
                pPort(q)->wCom == x->wCom) {
                p->iHandle = q->iHandle;
                if (p->pCircuit->lSemOrCountdown < 0) p->pCircuit->lSemOrCountdown = q->pCircuit->lSemOrCountdown;
                break;
            }
    }
    if (p->iHandle < 0) {
        const int fd = iVxOpenCom(x->wCom);
        if (fd < 0) {
            // The RTU fails; the process and its other RTUs go on.
            vVxDiagLog(uCat(p, DIAG_FATAL), "Failed to open com port: %m");
            return -1;
        }
        iVxObnConfig(fd, &x->settings.serial);
        p->iHandle = fd;
        if (p->pCircuit->lSemOrCountdown < 0) {
            const int s = x->lKey != 0 ? semget(x->lKey, 2, 0666) : -1;
            if (s < 0) saltrune::vDiagLogEach(DIAG_ERROR, "Could not get COM%d resource", x->wCom);
            p->pCircuit->lSemOrCountdown = s;
        }
    }
    x->handle.fd = p->iHandle;
    prot::vGetRes(p->pCircuit->lSemOrCountdown);
    if (!bReady(x)) {
        vRelease(p);
        vVxDiagLog(uCat(p, DIAG_STATUS), "PIC Modem not Ready on COM%d", x->wCom);
        return -1;
    }
    pic::iVxPicRxFlsh(&x->handle);
    pic::iVxPicTxFlsh(&x->handle);
    bool bSent = false;
    if (pic::bPicReady() && n <= pic::PIC_TX_BUFFER && n * 8 <= 0xFFFF) {
        std::memcpy(pic::_pBfr, pFrame, n);
        pic::_cXmitBits = static_cast<uint16_t>(n * 8);
        if (pic::wPicWrite(&x->handle) == static_cast<int16_t>(pic::_cXmitBits)) {
            const uint32_t baud = x->settings.serial.baud ? x->settings.serial.baud : 1200;
            int32_t lWait = static_cast<int32_t>(n * 2000 / baud + 3);
            const int32_t lAllow = lWait;
            if (x->settings.serial.w_up > 0) lWait += lAllow / 5 + 1;
            if (x->settings.serial.w_down > 0) lWait += lAllow / 5 + 1;
            bSent = iVxAllSentWait(p->iHandle, lWait) == 0;
        }
    }
    if (!bSent) {
        vRelease(p);
        return -1;
    }
    return 0;
}

int iRecvMsgPic(ProtControlBlock& c, RtuNode* p, size_t E) {
    PicPort* x = pPort(p);
    if (p->iHandle < 0) {
        vVxDiagLog(uCat(p, DIAG_ERROR), "Receive requested on closed connection to RTU %d", p->lAddress);
        vRelease(p);
        return -1;
    }
    if (!bReady(x)) {
        vRelease(p);
        return -2;
    }
    const int32_t lBudget = std::max(p->params.lTimeout, 0) / 100 + 1;
    int32_t lLeft = lBudget;
    uint16_t uLast = pic::_xPicMac.uRxCount;
    // A line that never stops sending still ends the collection.
    for (int32_t lPass = 0; lLeft > 0 && lPass < 20 * lBudget + 50; ++lPass, --lLeft) {
        const int16_t r = pic::wPicRead(&x->handle);
        if (r < 0 || pic::_xPicMac.wState == pic::PIC_READY) break;
        if (pic::_xPicMac.uRxCount != uLast) {
            uLast = pic::_xPicMac.uRxCount;
            lLeft = lBudget + 1;
        }
        if (pic::_xPicMac.wCarrierLatched && pic::_xPicMac.uRxCount > 0 && !pic::_xPicMac.wCarrier) break;
        pic::_xPicMac.wCarrierLatched = 0;
    }
    int iResult;
    const size_t uBytes = static_cast<size_t>(pic::wPicRxGetStat()) / 8;
    if (uBytes == 0) {
        iResult = -2;
    } else {
        static uint8_t buf[pic::PIC_RX_ROOM];
        const size_t n = std::min(uBytes, sizeof buf);
        pic::wPicGetBits(static_cast<int16_t>(n * 8), buf);
        gettimeofday(&xTano(p).recvTime, nullptr);
        xTano(p).recvTime.tv_sec -= timezone;
        // Every TANO frame is checked with initial value 0, this one too;
        // only a frame of this RTU and request is the reply.
        iResult = E > 0 && n < E ? -1 : prot::STEP_FRAMING;
        for (size_t at = 0; at < n;) {
            const long i = lFindFrame(buf + at, n - at, E);
            if (i < 0) break;
            const uint8_t* f = buf + at + i;
            const size_t e = E ? E : static_cast<size_t>(f[4]) + FRAME_MIN;
            const bool bOwn = f[1] == c.abXmit[1] && f[2] == c.abXmit[2] &&
                              (f[3] == static_cast<uint8_t>(c.abXmit[3] | 0x80) ||
                               (c.abXmit[3] == FN_WRITE && f[3] == ACK));
            if (bOwn && e <= AREA) {
                std::memcpy(c.abRecv, f, e);
                c.lReplyLen = static_cast<int32_t>(e);
                iResult = prot::STEP_GOOD;
                break;
            }
            at += static_cast<size_t>(i) + 1;
        }
    }
    vRelease(p);
    return iResult;
}

size_t uPicNodeStat(const RtuNode* p, ModuleMessage* m) {
    // Reached for the PIC circuit only, TANO's one beside serial.
    if (!p->pCircuit || !p->pCircuit->pRecord) return uSendLen(4);
    const master::CircuitState& c = *p->pCircuit;
    saltrune::ByteWriter w(m->abData + 4, MSG_PAYLOAD_ROOM - 4);
    w.i32(p->iHandle >= 0 ? 0 : -1);
    w.i32(c.lLastTries);
    w.i32(c.lTries);
    w.i32(c.lPolls);
    w.i32(c.lLifeTries);
    w.i32(c.lLifePolls);
    w.i32(CIRCUIT_PIC);
    saltrune::ByteReader r(c.pRecord + 4, 2);
    w.i32(r.u16());
    w.bBytes(c.pRecord, 64);
    return 115;
}

}  // namespace tano
