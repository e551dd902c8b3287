// Series 5 over TCP on the skeleton's shared connections: the optional
// six-byte header, and a receive that completes on the awaited length (a
// reply split across segments is normal) and tests the frame's check.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"
#include "series5.hpp"

namespace valmet {

namespace {

constexpr int REPLY_GAP_MS = 400;
constexpr int RECV_PASSES_MAX = 100;  // a peer sending only foreign frames cannot hold the receive

uint16_t uCode(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

bool bHeader(const RtuNode* p) { return (p->params.uFlags & rc::FLAG_TCP_HEADER) != 0; }

}  // namespace

int iSeries5SendTcp(RtuNode* p, int iLen) {
    if (iLen < 0 || static_cast<size_t>(iLen) > master::FRAME_SIZE) return -1;
    if (master::iTcpReady(p) != 0) return -1;
    const uint8_t* pOut = _pBfr;
    size_t uOut = static_cast<size_t>(iLen);
    if (bHeader(p)) {
        // Transmit counter, protocol 0 and the frame's length, as Modbus/TCP
        // heads its frames (without the unit byte: the frame has its address).
        State& st = xState(p);
        st.wTxCount = static_cast<uint16_t>(st.wTxCount + 1);
        saltrune::ByteWriter w(_pBfr - TCP_HEADER, TCP_HEADER);
        w.u16be(st.wTxCount);
        w.u16be(0);
        w.u16be(static_cast<uint16_t>(iLen));
        pOut = _pBfr - TCP_HEADER;
        uOut += TCP_HEADER;
    }
    return master::iTcpSendAll(p, pOut, uOut);
}

int iSeries5RecvTcp(RtuNode* p) {
    if (!master::bTcpOpenForRecv(p)) return master::RECV_ERROR;
    const State& st = xState(p);
    const uint32_t uFlags = p->params.uFlags;
    const size_t h = bHeader(p) ? TCP_HEADER : 0;
    uint8_t* const pBase = _pBfr - h;
    const size_t uRoom = master::FRAME_SIZE;  // from pBase: within the head room and the frame
    const uint8_t bRtu = static_cast<uint8_t>(p->lAddress);
    const size_t uException = EXCEPTION_LEN - (2 - uCheckBytes(uFlags));
    size_t uExpected = static_cast<size_t>(st.iExpected > 0 ? st.iExpected : 0);
    if (uFlags & rc::FLAG_LRC8) uExpected = uExpected > 0 ? uExpected - 1 : 0;
    if (uExpected == 0 || uExpected > REPLY_ROOM) uExpected = REPLY_ROOM;

    size_t uHeld = 0;
    bool bFirst = true;
    int iWait = p->params.lTimeout;
    size_t uFrame = 0;
    for (int iPass = 0;; ++iPass) {
        if (iPass >= RECV_PASSES_MAX) {
            vVxDiagLog(uCode(p, DIAG_STATUS), "No reply from RTU %d among the traffic", p->lAddress);
            return master::RECV_ERROR;
        }
        if (bFirst) {
            if (!master::bTcpFirstWait(p, iWait)) return master::RECV_ERROR;
        } else if (master::iTcpWait(p, iWait) != 1) {
            break;  // what is held is judged below
        }
        const ssize_t n = master::xLineIo(p).lRead(p->iHandle, pBase + uHeld, uRoom - uHeld);
        if (n <= 0) {
            const int e = errno;
            if (n < 0 && e == EINTR) continue;
            if (uHeld > 0 && n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) break;
            return master::iTcpReadFailed(p, n, e);
        }
        uHeld += static_cast<size_t>(n);
        bFirst = false;
        iWait = REPLY_GAP_MS;
        if (uHeld <= h) continue;
        const uint8_t* b = pBase + h;
        const size_t uBody = uHeld - h;
        if (b[0] != bRtu) {
            // Another RTU's frame: dropped whole, the wait starts again.
            uHeld = 0;
            bFirst = true;
            iWait = p->params.lTimeout;
            continue;
        }
        if (uBody >= 2 && (b[1] & 0x80) && uBody >= uException) {
            uFrame = uException;
            break;
        }
        if (uBody >= uExpected) {
            uFrame = uExpected;
            break;
        }
        if (uHeld >= uRoom) break;
    }
    if (uHeld <= h) return master::RECV_ERROR;
    if (uFrame == 0) uFrame = uHeld - h;  // cut short: its check fails it
    if (!bCheckGood(_pBfr, uFrame, uFlags)) {
        vVxDiagLog(uCode(p, DIAG_DISPLAY), (uFlags & rc::FLAG_LRC8) ? "BAD LRC8 of %d/%d bytes" : "BAD CRC16 of %d/%d bytes",
                   static_cast<int>(uFrame), static_cast<int>(uHeld - h));
        vVxDiagHex(uCode(p, DIAG_DUMP), pBase, static_cast<uint16_t>(uHeld));
        master::wGarbage = static_cast<uint16_t>(uHeld < sizeof master::abGarbage ? uHeld : sizeof master::abGarbage);
        std::memcpy(master::abGarbage, pBase, master::wGarbage);
        master::vTcpRearmIdle(p);
        master::vNoteFault(p, master::LinkFault::Crc, (uFlags & rc::FLAG_LRC8) ? 1 : 0);
        return master::RECV_FRAMING;
    }
    master::vTcpRearmIdle(p);
    return static_cast<int>(uFrame);
}

// The pass-through reply, unchecked; with the header, its six bytes go.
int iSeries5RecvPassTcp(RtuNode* p) {
    const int n = master::iTcpRecvPass(p);
    if (n <= 0 || !bHeader(p)) return n;
    if (static_cast<size_t>(n) <= TCP_HEADER) return master::RECV_ERROR;
    std::memmove(_pBfr, _pBfr + TCP_HEADER, static_cast<size_t>(n) - TCP_HEADER);
    return n - static_cast<int>(TCP_HEADER);
}

const master::LinkOps kTcpLink = {iSeries5SendTcp, iSeries5RecvTcp, iSeries5RecvPassTcp, master::vTcpClose};

}  // namespace valmet
