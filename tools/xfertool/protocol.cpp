/*
 * Sends the one-byte answers and turns the ways a transfer can be cancelled into one result,
 * XFER_CANCELLED in the shared state. The bool functions set it before returning true, so a caller
 * need only leave its phase.
 */
#include "protocol.hpp"

#include "debug_log.hpp"

namespace xfer {

void wXmodemSendNAK(XferState& s) {
    s.pLine->wVxPutc(s.lBlkNo > 1 ? NAK : CRC_REQUEST);
    vVxDiagLog(1, false, "SendNAK lBlkNo=%d", static_cast<int>(s.lBlkNo));
}

void wXmodemSendACK(XferState& s) {
    s.pLine->wVxPutc(ACK);
    vVxDiagLog(1, false, "SendACK lBlkNo=%d", static_cast<int>(s.lBlkNo));
}

void wXmodemSendEOT(XferState& s) { s.pLine->wVxPutc(EOT); }

bool bStopRequested(XferState& s) {
    if (!gbStopRequested && !s.pLine->bLineGone()) return false;
    s.wResult = XFER_CANCELLED;
    return true;
}

bool bSecondCan(XferState& s, int c) {
    const bool bSecond = c == CAN && s.wLastChar == CAN;
    // Stored on every call, so another byte in between breaks the pair: CAN, 'A', CAN does not
    // cancel.
    s.wLastChar = static_cast<int16_t>(c);
    if (bSecond) s.wResult = XFER_CANCELLED;
    return bSecond;
}

bool bPurgeCancelled(XferState& s) {
    if (!s.pLine->bRxPurge()) return false;
    s.wResult = XFER_CANCELLED;
    return true;
}

bool bFlushCancelled(XferState& s) {
    if (!s.pLine->wVxRxFlush()) return false;
    s.wResult = XFER_CANCELLED;
    return true;
}

}  // namespace xfer
