// Link dispatch through the RTU's table, and Modbus over TCP: RTU frames or
// MBAP on the skeleton's shared connections.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <sys/socket.h>
#include <sys/time.h>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/modbus_pdu.hpp"

namespace master {

namespace {

namespace mb = saltrune::modbus;

constexpr int RECV_PASSES_MAX = 100;    // a peer that sends only foreign replies cannot hold the receive
// Replaces the RTU's own time-out once bytes of a reply are held; a longer silence than this
// counts as a reply cut short.
constexpr int REPLY_GAP_MS = 400;

uint16_t uCat(const RtuNode* p) { return p->wDiagCategory; }

// Length of an RTU frame with its check bytes, 0 while it cannot be told
// yet or for a function of unknown length.
size_t uRtuFrameLength(const uint8_t* b, size_t n, uint32_t uForms) {
    // xReplyLength counts without the check bytes, so the CRC's two are added here: a function 3
    // reply with 4 data bytes gives 7 + 2 = 9.
    const mb::FrameLen x = mb::xReplyLength(std::span<const uint8_t>(b, n), uForms);
    return x.eState == mb::LenState::Known ? x.uBytes + 2 : 0;
}

}  // namespace

int iSendMsg(RtuNode* pRtu, int iLen) {
    if (iLen < 1 || static_cast<size_t>(iLen) > FRAME_SIZE) {
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_ERROR), "Frame of %d bytes not sent to RTU %d", iLen, pRtu->lAddress);
        return RESULT_NOT_SENT;
    }
    // Noted before the link is tried, so a send that fails counts as an exchange too, but a frame
    // refused for its length does not.
    vNoteExchange(pRtu);
    if (!pRtu->pLink || pRtu->pLink->iSend(pRtu, iLen) != 0) return RESULT_NOT_SENT;
    gettimeofday(&_PollTime, nullptr);
    int iShown = iLen;
    // Turns the ASCII frame back to bytes in place for the dump, so it must follow the send; _pBfr
    // no longer holds the characters sent.
    if (pRtu->params.uFlags & RTUF_ASCII) iShown = uAsciitoMod(_pBfr, static_cast<uint16_t>(iLen));
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Sending %d bytes", iShown);
    vVxDiagHex(uRtuDiag(uCat(pRtu), DIAG_DUMP), _pBfr, static_cast<uint16_t>(iShown));
    return 0;
}

int iRecvMsg(RtuNode* pRtu) { return pRtu->pLink ? pRtu->pLink->iRecv(pRtu) : RECV_ERROR; }

int iModSendTcp(RtuNode* pRtu, int iLen) {
    if (iLen < 0 || static_cast<size_t>(iLen) > FRAME_SIZE) return -1;
    if (iTcpReady(pRtu) != 0) return -1;
    const uint8_t* pOut = _pBfr;
    size_t uOut = static_cast<size_t>(iLen);
    const ModbusVariant& v = xVariant(pRtu);
    // A pass-through request goes out just as it stands in _pBfr, unless the variant asks for the
    // header on those too.
    if ((pRtu->params.uFlags & RTUF_MBAP) && (!_lPThruCmd || v.bWrapPassThru)) {
        ModbusState& st = xMbState(pRtu);
        st.wTransaction = static_cast<uint16_t>(st.wTransaction + 1);
        uOut = uModbusToOpenTcp(pRtu, _pBfr, static_cast<uint16_t>(iLen));
        // The header lies in the head room directly before the unit address, so the request itself
        // is not moved.
        pOut = _pBfr - mb::MbapHead::SIZE;
        if (v.bSeqLines)
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Send SeqNo %d, %d bytes", st.wTransaction,
                       static_cast<int>(uOut));
    }
    return iTcpSendAll(pRtu, pOut, uOut);
}

// Collects reads until the reply is whole by its framing, then checks it. Replies of another unit
// or function are dropped on the way, and the result is the length of the reply in _pBfr or a
// RECV_ code.
int iModRecvTcp(RtuNode* pRtu) {
    if (!bTcpOpenForRecv(pRtu)) return RECV_ERROR;
    const bool bMbap = (pRtu->params.uFlags & RTUF_MBAP) != 0;
    const size_t uHdr = bMbap ? mb::MbapHead::SIZE : 0;
    // Reading starts a header's length early, so the unit address lands on _pBfr[0] with MBAP and
    // without.
    uint8_t* const pBase = _pBfr - uHdr;
    const uint8_t bUnit = static_cast<uint8_t>(pRtu->lAddress);
    // Bit 7 marks an exception; with it masked here and below, a reply of 0x83 still answers
    // function 3.
    const uint8_t bFunc = static_cast<uint8_t>(pRtu->bLastFunction & 0x7F);
    const ModbusVariant& v = xVariant(pRtu);
    const uint32_t uForms = v.uExtraReplyForms;

    size_t uHave = 0;
    int iWait = pRtu->params.lTimeout;
    bool bFirst = true;
    for (int iPass = 0;; ++iPass) {
        if (iPass >= RECV_PASSES_MAX) {
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "No reply from RTU %d among the traffic", pRtu->lAddress);
            return RECV_ERROR;
        }
        if (bFirst) {
            if (!bTcpFirstWait(pRtu, iWait)) return RECV_ERROR;
        } else if (iTcpWait(pRtu, iWait) != 1) {
            vNoteFault(pRtu, LinkFault::Framing);  // a reply cut short
            return RECV_ERROR;
        }
        const ssize_t n = xLineIo(pRtu).lRead(pRtu->iHandle, pBase + uHave, FRAME_SIZE - uHave);
        if (n <= 0) {
            // Saved at once, since later calls may change errno before iTcpReadFailed gets it.
            const int e = errno;
            if (n < 0 && e == EINTR) continue;
            return iTcpReadFailed(pRtu, n, e);
        }
        uHave += static_cast<size_t>(n);
        const size_t uBody = uHave > uHdr ? uHave - uHdr : 0;
        const uint8_t* b = pBase + uHdr;
        // Everything held is dropped and the full time-out starts anew, so the pass limit is what
        // ends a steady run of foreign replies.
        if ((uBody >= 1 && b[0] != bUnit) || (uBody >= 2 && (b[1] & 0x7F) != bFunc)) {
            uHave = 0;
            bFirst = true;
            iWait = pRtu->params.lTimeout;
            continue;
        }
        // A header or an address alone is not a reply yet; a read reply is
        // whole at its byte count, any other function at once.
        const mb::FrameLen x = mb::xReplyLength(std::span<const uint8_t>(b, uBody), uForms);
        // Only a first verdict; the MBAP length or the RTU check bytes below can still withdraw
        // it.
        bool bDone = uBody == 2 ||
                     (uBody > 2 && (b[1] > 4 || (x.eState == mb::LenState::Known && uBody >= x.uBytes)));
        if (bDone && bMbap) {
            // The length field tells when the whole reply is in.
            saltrune::ByteReader hr(pBase, uHave);
            mb::MbapHead h;
            h.bRead(hr);
            const size_t uWant = uHdr + h.uLength;
            // With a 6-byte header and a length field of 7, 13 bytes are awaited. A length beyond
            // the buffer is not waited for, as it could never be filled.
            if (uWant > uHave && uWant <= FRAME_SIZE) bDone = false;
        } else if (!bMbap) {
            // An RTU frame is whole with its check bytes.
            const uint8_t f = uBody >= 2 ? b[1] : 0;
            const bool bFlow = (uForms & mb::FORM_FLOW) && (f == mb::FC_FLOW_REPORT || f == mb::FC_FLOW_TEMPLATE);
            const bool bKnown = mb::bIsException(f) || (f >= 1 && f <= 7) || f == 15 || f == 16 || bFlow;
            // Two registers read with function 3 pass the first verdict at 7 bytes but wait here
            // for 9. Functions not listed keep the first verdict.
            if (bKnown) {
                const size_t uWant = uRtuFrameLength(b, uBody, uForms);
                bDone = uWant != 0 && uBody >= uWant;
            }
        }
        if (bDone || uHave >= FRAME_SIZE) break;
        bFirst = false;
        iWait = REPLY_GAP_MS;
    }

    int iResult = static_cast<int>(uHave);
    bool bWhole = false;  // the reply and nothing after it
    if (!bMbap) {
        const size_t uWant = uRtuFrameLength(pBase, uHave, uForms);
        // Bytes behind a frame of known length stay out of the CRC and the result; when the length
        // cannot be told, all bytes held are checked as one frame.
        const size_t uFrame = uWant && uWant <= uHave ? uWant : uHave;
        if (uFrame < 4 || !mb::bRtuCrcGood(std::span<const uint8_t>(pBase, uFrame))) {
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "CRC error in reply of %d bytes from RTU %d",
                       static_cast<int>(uHave), pRtu->lAddress);
            vVxDiagHex(uRtuDiag(uCat(pRtu), DIAG_DUMP), pBase, static_cast<uint16_t>(uHave));
            // Keeps the rejected bytes in abGarbage, cut to its size.
            wGarbage = static_cast<uint16_t>(uHave < sizeof abGarbage ? uHave : sizeof abGarbage);
            std::memcpy(abGarbage, pBase, wGarbage);
            vTcpRearmIdle(pRtu);
            // Under 4 bytes there is no room for unit, function and CRC, so the fault noted is
            // framing; the caller gets RECV_FRAMING in both cases.
            vNoteFault(pRtu, uFrame < 4 ? LinkFault::Framing : LinkFault::Crc);
            return RECV_FRAMING;
        }
        iResult = static_cast<int>(uFrame);
        bWhole = uFrame == uHave;
    }
    if (bMbap) {
        iResult = wOpenTcpToModbus(pRtu, pBase, static_cast<uint16_t>(uHave));
        bWhole = iResult > 0;  // the header's length is all that came
        if (iResult >= 0 && v.bSeqLines)
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Recv SeqNum %d, %d bytes", xMbState(pRtu).wTransaction,
                       static_cast<int>(uHave));
    }
    vTcpRearmIdle(pRtu);
    // An RTU frame with bytes behind it is still returned, but is not reported as a whole reply.
    if (iResult >= 0 && bWhole) vTcpReplyWhole(pRtu);
    return iResult;
}

int iModRecvPassTcp(RtuNode* pRtu) { return iTcpRecvPass(pRtu); }

// Pass-through receives through this table go straight to iTcpRecvPass, so a change in
// iModRecvPassTcp does not reach them.
const LinkOps kTcpLink = {iModSendTcp, iModRecvTcp, iTcpRecvPass, vTcpClose};

}  // namespace master
