// Write commands and pass-through of the SOS master. A write aimed at an
// OMNI template record starts the template download; every other write is
// the Modbus engine's, under the SOS rules of its variant.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "exchange_steps.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/wire.hpp"
#include "sos.hpp"

namespace master::sos {

namespace {

// Offsets of the message (command word at 4, payload at 12).
constexpr size_t kPayload = 12;
constexpr size_t kValues = 24;
constexpr size_t kPassData = 20;
constexpr int kPassGapMs = 110;
constexpr int kPassReadsMax = 2000;  // a line that keeps waking with nothing cannot hold the receive

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return uRtuDiag(p->wDiagCategory, uLevel); }

bool bTemplateRecord(const rc::ModbusPollRecord& r) {
    const uint16_t wHalf = static_cast<uint16_t>(r.bFormat | r.bFormatHigh << 8);
    return wHalf == rc::POLL_HALF_TEMPLATE || wHalf == rc::POLL_HALF_TEMPLATE_FROM1;
}

// The record a write to A of N points lands on first, in table order: a
// template record only at its own point address.
bool bTemplateTarget(const RtuNode* pRtu, int32_t lA, int32_t lN, rc::ModbusPollRecord& out) {
    const size_t n = uPollCount(pRtu);
    for (size_t i = 1; i <= n; ++i) {
        rc::ModbusPollRecord r;
        if (!rc::bModbusPollAt(pRtu->pPolls, static_cast<size_t>(pRtu->params.lPollBytes), i, r)) break;
        if (bTemplateRecord(r)) {
            if (static_cast<int32_t>(r.uDbAddress) == lA) {
                out = r;
                return true;
            }
            continue;
        }
        if (r.iCount < 0) continue;
        const uint16_t wHalf = static_cast<uint16_t>(r.bFormat | r.bFormatHigh << 8);
        const int64_t llSpan = static_cast<int64_t>(r.iCount) * ((wHalf == 15 || wHalf == 16) ? 16 : 1);
        if (static_cast<int64_t>(r.uDbAddress) <= lA && static_cast<int64_t>(lA) + lN <= r.uDbAddress + llSpan)
            return false;
    }
    return false;
}

int iTemplateWrite(RtuNode* pRtu, int32_t lA, const rc::ModbusPollRecord& rec) {
    // The value is the template's name as text, up to its first NUL.
    const char* p = reinterpret_cast<const char*>(_pMsg->abData + (kValues - kPayload));
    const size_t uRoom = MSG_PAYLOAD_ROOM - (kValues - kPayload);
    const size_t n = strnlen(p, uRoom);
    if (n > TEMPLATE_PATH_MAX) {
        vVxDiagLog(uCat(pRtu, DIAG_STATUS), "Template name of %zu characters refused", n);
        return RESULT_INVALID;
    }
    const std::string sText(p, n);
    uint8_t abValue[256] = {};
    std::memcpy(abValue, sText.data(), n);
    vPostPoint(pRtu, lA, abValue, sizeof abValue);
    const int r = wWriteTemplate(pRtu, sText, rec);
    if (r == OMNI_DONE) {
        vVxDiagLog(uCat(pRtu, DIAG_STATUS), "Cmd66 finished");
        return RESULT_GOOD;
    }
    // The status point holds the outcome; the command is not reported as done.
    return r == OMNI_NO_FILE ? RESULT_INVALID : RESULT_TIMEOUT;
}

}  // namespace

int ModCmd(RtuNode* pRtu) {
    saltrune::ByteReader rd(_pMsg->abData + 4, 8);
    const int32_t lA = rd.i32();
    const int32_t lN = rd.i32();
    rc::ModbusPollRecord rec;
    if (lN >= 1 && bTemplateTarget(pRtu, lA, lN, rec)) return iTemplateWrite(pRtu, lA, rec);
    const int r = master::ModCmd(pRtu);
    // A write the device's range cannot hold was refused before sending.
    return r == RESULT_RANGE ? RESULT_INVALID : r;
}

int ModPass(RtuNode* pRtu) {
    saltrune::ByteReader rd(_pMsg->abData + 4, 4);
    const uint32_t uLen = rd.u32();
    if (uLen < 1 || uLen > _uFrameSize || uLen > MSG_PAYLOAD_ROOM - (kPassData - kPayload)) {
        vVxDiagLog(uCat(pRtu, DIAG_ERROR), "Pass-thru of %u bytes to RTU %d refused", uLen,
                   static_cast<int>(pRtu->lAddress));
        return RESULT_INVALID;
    }
    std::memcpy(_pBfr, _pMsg->abData + (kPassData - kPayload), uLen);
    // The TCP receiver takes only a reply to this request's function.
    if (uLen >= 2) pRtu->bLastFunction = _pBfr[1];
    const int iSent = iSendMsg(pRtu, static_cast<int>(uLen));
    if (iSent < 0) {
        vVxDiagLog(uCat(pRtu, DIAG_STATUS), "Passthru transmit timeout");
        return iSent;
    }
    const int iLen = master::iRecvPass(pRtu);
    vVxDiagLog(uCat(pRtu, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", iLen, iMsSincePoll());
    if (iLen > 0) vVxDiagHex(uCat(pRtu, DIAG_DUMP), _pMsg->abData + (kPassData - kPayload), static_cast<uint16_t>(iLen));
    saltrune::ByteWriter w(_pMsg->abData + 4, 4);
    w.u32(iLen < 1 ? 0u : static_cast<uint32_t>(iLen));
    return iLen;
}

int iRecvPassCom(RtuNode* pRtu) {
    const LineIo& io = xLineIo(pRtu);
    const int fd = pRtu->iHandle;
    int iRes = 0;
    size_t uHeld = 0;
    if (fd < 0) {
        iRes = RECV_ERROR;
    } else {
        const int w = io.iWait(fd, pRtu->params.lTimeout);
        if (w == 0) iRes = RECV_NO_REPLY;
        else if (w == -1) iRes = RECV_ERROR;
    }
    for (int k = 0; iRes == 0 && k < kPassReadsMax && uHeld < _uFrameSize; ++k) {
        const ssize_t n = io.lRead(fd, _pBfr + uHeld, _uFrameSize - uHeld);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            iRes = RECV_ERROR;
            break;
        }
        if (n > 0) {
            uHeld += static_cast<size_t>(n);
            continue;
        }
        // Nothing now: the reply has ended when the line stays quiet.
        if (io.iWait(fd, kPassGapMs) != 1) break;
    }
    vGiveBackPort();
    if (iRes == 0 && uHeld == 0) iRes = RECV_NO_REPLY;
    return iRes < 0 ? iRes : static_cast<int>(uHeld);
}

void CheckAlarm() {
    for (RtuNode* p = pFirstRtu(); p; p = p->next()) {
        if (p->lCircuitType != CIRCUIT_TCP || p->iHandle < 0 || !p->pCircuit) continue;
        // A countdown already at 0 has been idle a whole count: the
        // connection goes (shutdown and close are safe in a handler).
        if (p->pCircuit->lSemOrCountdown-- == 0) vTcpClose(p);
    }
}

}  // namespace master::sos
