/*
 * Turns port requests and the run-LED blink into changes of the output image and one-byte writes
 * to the board. uServePortRequest picks a handler by command, and the handler rewrites the message
 * in place and returns its send length. PortImage holds references, so although it is passed by
 * value, changes land in the caller's arrays. Mask bits mark outputs that requests have taken
 * over, and the blink yields to them.
 */
#include "port_requests.hpp"

#include "saltrune/clients/watchdog_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

using namespace saltrune;

namespace {

// A port bus that is away fails every request.
saltrune::DiagRate g_xPortWrite("wdog.portwrite");
saltrune::DiagRate g_xPortRead("wdog.portread");

using saltrune::watchdog::PortWord;

PortWord xPortWord(const ModuleMessage* m) { return PortWord::xRead(*m); }

void vWritePort(IoPortBoard* pBoard, unsigned uIndex, uint8_t b) {
    if (pBoard->iWrite(uIndex, b) != 0) saltrune::vDiagLogRated(g_xPortWrite, DIAG_ERROR, "Port %u write of 0x%x failed: %m", uIndex, b);
}

size_t uEcho(ModuleMessage* m, int32_t iOwnQid) {
    iMakeReply(m, iOwnQid);
    return uSendLen(4);
}

size_t uStatusOutput(ModuleMessage* m, PortImage x, IoPortBoard* pBoard, int32_t iOwnQid) {
    // Acts once: after the first request the status bit belongs to the
    // requester until a mask-0 write hands port 0 back.
    if (pBoard && !(x.bMask[0] & OUT_STATUS)) {
        x.bMask[0] |= OUT_STATUS;
        // A zero word adds the status bit to the byte, 0x01 becoming 0x03; another word clears all
        // eight bits.
        if (m->iWord0() == 0)
            x.bOutput[0] |= OUT_STATUS;
        else
            x.bOutput[0] = 0;
        vWritePort(pBoard, 0, x.bOutput[0]);
    }
    return uEcho(m, iOwnQid);
}

size_t uWriteData(ModuleMessage* m, PortImage x, IoPortBoard* pBoard, int32_t iOwnQid) {
    if (!pBoard) return uEcho(m, iOwnQid);
    const PortWord w = xPortWord(m);
    // The index comes from the message, so it is checked before it subscripts the image arrays.
    if (w.bIndex >= IO_PORT_COUNT) return uMakeError(m, iOwnQid, ERR_NOT_FOUND);
    uint8_t& out = x.bOutput[w.bIndex];
    if (w.bMask != 0) {
        // With out 0xA1, mask 0x0F and value 0x36 this gives 0xA0 | 0x06 = 0xA6.
        out = static_cast<uint8_t>((out & ~w.bMask) | (w.bValue & w.bMask));
        x.bMask[w.bIndex] |= w.bMask;
    } else {
        x.bMask[w.bIndex] = 0;
        out = w.bValue;
    }
    // A failed write is only logged; the image keeps the new byte and the requester still gets the
    // echo.
    vWritePort(pBoard, w.bIndex, out);
    return uEcho(m, iOwnQid);
}

size_t uReadData(ModuleMessage* m, IoPortBoard* pBoard, int32_t iOwnQid) {
    if (!pBoard) return uEcho(m, iOwnQid);
    const PortWord w = xPortWord(m);
    if (w.bIndex >= IO_PORT_COUNT) return uMakeError(m, iOwnQid, ERR_NOT_FOUND);
    uint8_t b = 0;
    if (pBoard->iRead(w.bIndex, &b) != 0) {
        saltrune::vDiagLogRated(g_xPortRead, DIAG_ERROR, "Port %u read failed: %m", w.bIndex);
        return uMakeError(m, iOwnQid, ERR_DEVICE);
    }
    // The byte is added to the request's word, unsigned so that overflow wraps.
    m->vSetWord0(static_cast<int32_t>(static_cast<uint32_t>(m->iWord0()) + b));
    return uEcho(m, iOwnQid);
}

}  // namespace

size_t uServePortRequest(ModuleMessage* m, size_t uLen, PortImage x, IoPortBoard* pBoard, int32_t iOwnQid) {
    // A request shorter than its word reads the missing bytes as zeros.
    const size_t have = ModuleMessage::uHave(uLen);
    for (size_t k = have; k < 4; ++k) m->abData[k] = 0;
    switch (m->uCmd) {
        case CMD_STATUS_OUTPUT:
            return uStatusOutput(m, x, pBoard, iOwnQid);
        case CMD_WRITE_DATA:
            return uWriteData(m, x, pBoard, iOwnQid);
        case CMD_READ_DATA:
            return uReadData(m, pBoard, iOwnQid);
        default:
            return uMakeError(m, iOwnQid, ERR_NOT_SUPPORTED);
    }
}

// Toggles the image, not a byte read back; on false vBlink turns to the run-LED device.
bool bBlinkPort(PortImage x, IoPortBoard* pBoard) {
    if (!pBoard || (x.bMask[0] & OUT_RUN_LED)) return false;
    x.bOutput[0] ^= OUT_RUN_LED;
    vWritePort(pBoard, 0, x.bOutput[0]);
    return true;
}
