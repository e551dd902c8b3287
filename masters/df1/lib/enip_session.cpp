/*
 * Builds the EtherNet/IP frames that set up a session and runs the exchange that opens a class 3
 * connection with them. Both builders start with vHeader and write through a bounded ByteWriter,
 * giving the frame's length or 0 when it does not fit. bOpen registers first, because the handle
 * in that reply has to go into the Forward Open, which the caller's rules build. A single stack
 * buffer holds each request and reply in turn, so every step overwrites the one before it.
 */
#include "enip_session.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "df1.hpp"
#include "io.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace enip {

void vHeader(saltrune::ByteWriter& w, uint16_t wCmd, uint16_t wLen, uint32_t uSession, const uint8_t* pContext) {
    w.u16(wCmd);
    w.u16(wLen);
    w.u32(uSession);
    w.u32(0);  // status
    if (pContext)
        w.bBytes(pContext, CONTEXT_SIZE);
    else
        w.bZeros(CONTEXT_SIZE);
    w.u32(0);  // options
}

size_t uBuildRegister(std::span<uint8_t> out, const uint8_t* pContext) {
    saltrune::ByteWriter w(out);
    // The length counts only what follows the 24-byte header, here two 16-bit words. The session
    // is 0 because the target assigns it in its reply.
    vHeader(w, CMD_REGISTER_SESSION, 4, 0, pContext);
    w.u16(1);  // protocol version
    w.u16(0);  // option flags
    return w.bOk() ? w.uPos() : 0;
}

size_t uBuildForwardOpen(std::span<uint8_t> out, const ForwardOpen& fo) {
    // The path's size goes out as one byte counting 16-bit words, so an odd size cannot be
    // expressed and 0xFF words (510 bytes) is the most.
    if (fo.path.size() % 2 != 0 || fo.path.size() > 2 * 0xFF) return 0;
    // 42 is every byte from the service code to the path size byte: 6 for the service and its
    // object path, 35 of connection parameters, 1 for the path size.
    const size_t uData = 42 + fo.path.size();  // the service request
    saltrune::ByteWriter w(out);
    // The 16 bytes ahead of the request are the interface handle (4), time-out (2), item count
    // (2), null item (4) and the data item's type and length (4). A 6-byte path gives 48 bytes of
    // request, a length of 64 and a frame of 88.
    vHeader(w, CMD_SEND_RR_DATA, static_cast<uint16_t>(16 + uData), fo.uSession, fo.pContext);
    w.u32(0);  // interface handle
    w.u16(fo.wCpfTimeout);
    w.u16(2);  // items
    w.u16(0);  // null address item
    w.u16(0);
    w.u16(0xB2);  // unconnected data item
    w.u16(static_cast<uint16_t>(uData));
    w.u8(0x54);  // Forward Open
    // The object path's size in words: the four bytes that follow.
    w.u8(2);
    for (uint8_t b : {0x20, 0x06, 0x24, 0x01}) w.u8(b);  // Connection Manager, instance 1
    w.u8(fo.bPriorityTick);
    w.u8(fo.bTimeoutTicks);
    w.u32(0);  // O->T connection id, the target's choice
    w.u32(0x0B000100);
    w.u16(fo.wConnSerial);
    w.u16(fo.wVendor);
    w.u32(fo.uOriginatorSerial);
    w.u8(fo.bMultiplier);
    w.bZeros(3);
    w.u32(fo.uRpi);
    w.u16(fo.wParams);
    w.u32(fo.uRpi);
    w.u16(fo.wParams);
    w.u8(0xA3);  // class 3, application trigger, server
    w.u8(static_cast<uint8_t>(fo.path.size() / 2));
    w.bBytes(fo.path.data(), fo.path.size());
    return w.bOk() ? w.uPos() : 0;
}

namespace {

constexpr int kWaitMs = 1000;
// Leaves a Forward Open room for a path of 6 bytes: 24 + 16 + 42 + 6 = 88.
constexpr size_t kArea = 88;  // the Forward Open request and its reply
constexpr size_t kReplyDataMax = kArea - HEADER_SIZE;

// The programs' texts are fixed strings of their rules, each taking the
// RTU and one value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void vText(uint16_t wCode, const char* sText, int a, unsigned b = 0) {
    if (sText) vVxDiagLog(wCode, sText, a, b);
}
#pragma GCC diagnostic pop

void vPause(const OpenRules& r) {
    if (r.uPauseUs) usleep(r.uPauseUs);
}

}  // namespace

bool bOpen(master::RtuNode* pRtu, const OpenRules& rules, Opened& out) {
    static const char kFn[] = "iDF1SendTcp";
    const int lRtu = pRtu->lAddress;
    const uint16_t c5 = rules.wShowCode, c6 = rules.wDumpCode;
    vVxDiagLog(c5, "Attempting to Register session with RTU %d", lRtu);
    uint8_t ab[kArea];
    const size_t uReg = uBuildRegister(ab, rules.pContext);
    if (!rules.pfSend(pRtu, ab, uReg)) {
        saltrune::vDiagLogEach(DIAG_ERROR, "failed to send RegisterSession encapsulation command to RTU ");
        return false;
    }
    // The reply is as long as the request, 28 bytes, and is read over it.
    ssize_t k = df1fam::io::lReadExact(pRtu, ab, uReg, kWaitMs);
    if (k < 0) {
        vVxDiagLog(DIAG_DISPLAY, "%s: socket select call failed with errno=%d on CIP connection stage 2", kFn, errno);
        return false;
    }
    // lReadExact gives 0 for a closed peer as well as for silence, so both are logged with the
    // no-reply text.
    if (k == 0) {
        vText(DIAG_ERROR, rules.sRegisterNoReply, lRtu);
        return false;
    }
    // A short reply is only logged here; the parse below decides on the bytes that came.
    if (k != static_cast<ssize_t>(uReg)) vText(c5, rules.sRegisterShort, static_cast<int>(k), static_cast<unsigned>(uReg));
    if (rules.sRegisterGot) {
        vText(c5, rules.sRegisterGot, static_cast<int>(k));
        vVxDiagHex(c6, ab, static_cast<uint16_t>(k));
    }
    vPause(rules);
    const std::span<const uint8_t> reg(ab, static_cast<size_t>(k));
    if (!df1fam::bParseRegisterReply(reg, out.uSession)) {
        if (rules.bNoteRefusal) master::vNoteFault(pRtu, master::LinkFault::BadReply);
        saltrune::vDiagLogEach(DIAG_ERROR, "Failed to register session with RTU %d", lRtu);
        saltrune::ByteReader r(reg);
        // Skips command (2), length (2) and session (4) to reach the status word. A reply under 12
        // bytes has none to report.
        r.bSkip(8);
        const uint32_t uStatus = r.u32();
        if (r.bOk() && uStatus != 0) saltrune::vDiagLogEach(DIAG_ERROR, "Response status code: 0x%08X", uStatus);
        return false;
    }
    vText(c5, rules.sRegistered, lRtu, out.uSession);

    vVxDiagLog(c5, "Attempting to open T3 connection with RTU %d", lRtu);
    const size_t uFo = rules.buildForwardOpen(ab, out.uSession);
    if (rules.bShowForwardOpen) {
        vVxDiagLog(c5, "Forward Open Sending %d bytes", static_cast<int>(uFo));
        vVxDiagHex(c6, ab, static_cast<uint16_t>(uFo));
        vPause(rules);
    }
    if (uFo == 0 || !rules.pfSend(pRtu, ab, uFo)) return false;

    // Clears the request out of the buffer, so that a short reply is not followed by its bytes:
    // ab[42] and ab[43] are logged below however much arrived.
    std::memset(ab, 0, sizeof ab);
    // The header is read alone because its length field says how many bytes to ask for next.
    k = df1fam::io::lReadExact(pRtu, ab, HEADER_SIZE, kWaitMs);
    if (k < 0) vVxDiagLog(DIAG_DISPLAY, "socket select call failed with errno=%d on CIP connection stage 3", errno);
    if (k == 0)
        saltrune::vDiagLogEach(DIAG_ERROR, "Timed out waiting for T3 session Response from RTU - no data within %d sec", 1);
    // Stays -1 when no whole header came, so the general status is not reported from an empty
    // buffer.
    int iFault = -1;
    df1fam::EnipHeader h;
    if (k == static_cast<ssize_t>(HEADER_SIZE)) {
        saltrune::ByteReader r(ab, HEADER_SIZE);
        h.bRead(r);
        size_t uGot = HEADER_SIZE;
        if (h.wLength <= kReplyDataMax) {
            const ssize_t d = df1fam::io::lReadExact(pRtu, ab + HEADER_SIZE, h.wLength, kWaitMs);
            if (d > 0) uGot += static_cast<size_t>(d);
        } else {
            // More than the reply area holds: read it away, the try fails.
            df1fam::io::vDrain(pRtu, h.wLength, kWaitMs);
        }
        // A reply cut short fails: the parse wants every byte announced.
        iFault = df1fam::iParseForwardOpenReply(std::span<const uint8_t>(ab, uGot), out.uSession, out.uConnId);
        if (iFault == 0) {
            vVxDiagLog(c5, "T3 connection established with RTU %d as ID %d", lRtu, static_cast<int>(out.uConnId));
            return true;
        }
        if (rules.bShowBadOpenReply) {
            // The CIP reply starts at 24 + 16 = 40, which puts its general status at 42 and the
            // size of the additional status at 43.
            vVxDiagLog(c5, "TC3 RespSize=%d, uSize=%d GenStat=%d (not zero?) AddintionSize=%d", static_cast<int>(uGot),
                       static_cast<int>(h.wLength), ab[42], ab[43]);
            vVxDiagHex(c6, ab + HEADER_SIZE, static_cast<uint16_t>(uGot - HEADER_SIZE));
        }
    }
    saltrune::vDiagLogEach(DIAG_ERROR, "Failed receiving T3 Session Response from RTU %d", lRtu);
    if (h.uStatus != 0)
        saltrune::vDiagLogEach(DIAG_ERROR, "Encapsulation Header Status: 0x%08X", h.uStatus);
    else if (iFault == -3)
        saltrune::vDiagLogEach(DIAG_ERROR, "Unconnected Fwd Open Reply error: 0x%02X", ab[42]);
    return false;
}

}  // namespace enip
