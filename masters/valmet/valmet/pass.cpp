// Series 5 pass-through: a host's frame sent as it is, the reply taken
// unchecked into the message (length at offset 4 of the payload, bytes from 8).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "series5.hpp"

namespace valmet {

namespace {

constexpr size_t PASS_LEN_AT = 4;
constexpr size_t PASS_BYTES_AT = 8;

uint16_t uCode(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

}  // namespace

int iRecvPass(RtuNode* p) {
    // An RTU without a link gives RECV_ERROR, and any negative result returns before the message
    // is touched.
    const int n = p->pLink ? p->pLink->iRecvPass(p) : master::RECV_ERROR;
    if (n < 0) return n;
    // The reply is cut to the payload room behind the length word. The length stored, logged and
    // returned is this cut k, so a host reads no further than the bytes copied.
    const size_t k = std::min(static_cast<size_t>(n), MSG_PAYLOAD_ROOM - PASS_BYTES_AT);
    std::memmove(_pMsg->abData + PASS_BYTES_AT, _pBfr, k);
    saltrune::ByteWriter w(_pMsg->abData + PASS_LEN_AT, 4);
    w.u32(static_cast<uint32_t>(k));
    vVxDiagLog(uCode(p, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", static_cast<int>(k), master::iMsSincePoll());
    return static_cast<int>(k);
}

int Series5Pass(RtuNode* p) {
    saltrune::ByteReader r(_pMsg->abData + PASS_LEN_AT, 4);
    const uint32_t uLen = r.u32();
    // The host supplies this length, so it is bounded before it sizes the copy into _pBfr.
    if (uLen == 0 || uLen > master::FRAME_SIZE) {
        vVxDiagLog(uCode(p, DIAG_STATUS), "Pass-thru of %u bytes to RTU %d refused", uLen, p->lAddress);
        return master::RESULT_INVALID;
    }
    // No check is appended here, so the host's bytes must already carry one. The reply lands in
    // the same buffer and overwrites this request.
    std::memcpy(_pBfr, _pMsg->abData + PASS_BYTES_AT, uLen);
    const int s = iSendMsg(p, static_cast<int>(uLen));
    if (s < 0) {
        vVxDiagLog(uCode(p, DIAG_STATUS), "Passthru transmit timeout thru RTU %d", p->lAddress);
        return s;
    }
    return iRecvPass(p);
}

}  // namespace valmet
