// The Prot family's serial line: the send through the skeleton's shared
// port (the COM semaphore held from the send to the end of the reply) and
// the Host Link receiver.
#include <cerrno>
#include <cstring>

#include "prot.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/hex.hpp"

namespace prot {

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// Where the receiver stands in a Host Link response.
enum class HlState { Start, Echo, Body };

}  // namespace

uint8_t bHostLinkFcs(const uint8_t* p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}

int iSendMsgCom(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n) {
    size_t uLine = n;
    // Requests the protocol built go through its line framing; a
    // pass-through goes as given.
    if (_pProtocol && _pProtocol->uLineFrame && pFrame == c.abXmit) {
        uLine = _pProtocol->uLineFrame(c, p, pFrame, n, master::_pBfr, master::_uFrameSize);
        if (uLine == 0) return STEP_INVALID;
    } else {
        if (n > master::_uFrameSize) return STEP_INVALID;
        std::memmove(master::_pBfr, pFrame, n);
    }
    const int r = master::iModSendCom(p, static_cast<int>(uLine));
    if (r == 0) return 0;
    // The skeleton logged it; a port that would not open fails this RTU's
    // request only and is tried again at the next one.
    return p->iHandle < 0 ? STEP_NO_PORT : STEP_INVALID;
}

int iRecvHostLink(ProtControlBlock& c, RtuNode* p, uint8_t* pOut, size_t* puLen) {
    const master::LineIo& io = master::xLineIo(p);
    const int fd = p->iHandle;
    size_t uExpect = HOSTLINK_MAX, uCount = 0;
    int iResult = 0;
    HlState st = HlState::Start;
    while (uCount < uExpect) {
        const int w = fd >= 0 ? io.iWait(fd, p->params.lTimeout) : -1;
        if (w < 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Invalid 1");
            iResult = -1;
            break;
        }
        if (w == 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Timeout 1");
            iResult = STEP_TIMEOUT;
            break;
        }
        uint8_t ch = 0;
        const ssize_t k = io.lRead(fd, &ch, 1);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (k <= 0) {
            iResult = -1;
            break;
        }
        switch (st) {
        case HlState::Start:
            if (ch != '@') continue;  // noise before the frame
            st = HlState::Echo;
            break;
        case HlState::Echo:
            if (ch == '@') {
                uCount = 0;  // a new frame begins
                break;
            }
            if (ch != c.pCmdBuf[uCount]) continue;  // not the request's unit and header code
            if (uCount == 4) st = HlState::Body;
            break;
        case HlState::Body:
            if (ch == '\r') uExpect = uCount + 1;
            break;
        }
        pOut[uCount++] = ch;
    }
    if (iResult == 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "ASCII Packet %d Bytes", static_cast<int>(uCount));
        vVxDiagLog(uCat(p, DIAG_DUMP), "%.*s", static_cast<int>(uCount), reinterpret_cast<const char*>(pOut));
        // "@", unit, header code, end code, FCS and at least one more character.
        const int hi = uCount >= 10 ? saltrune::iHexValue(pOut[uCount - 4]) : -1;
        const int lo = uCount >= 10 ? saltrune::iHexValue(pOut[uCount - 3]) : -1;
        const uint8_t bFcs = uCount >= 10 ? bHostLinkFcs(pOut, uCount - 4) : 0;
        if (hi < 0 || lo < 0 || bFcs != hi * 16 + lo) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Bad CheckSum 0x%x/%x", bFcs, hi < 0 || lo < 0 ? 0 : hi * 16 + lo);
            iResult = -3;
        } else {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Good CheckSum");
            *puLen = uCount;
        }
    }
    if (p->pCircuit) vRelRes(p->pCircuit->lSemOrCountdown);
    return iResult == 0 ? static_cast<int>(uCount) : iResult;
}

int iRecvMsgCom(ProtControlBlock& c, RtuNode* p) {
    size_t n = 0;
    const int r = iRecvHostLink(c, p, c.abRecv, &n);
    if (r == -3) return STEP_DATA;
    if (r <= 0 || r == STEP_TIMEOUT) return r == STEP_TIMEOUT ? STEP_TIMEOUT : -1;
    // End code, a zero byte, then one word per four digits, low byte first.
    const uint8_t* s = c.abRecv;
    uint8_t* d = c.pCmdBuf;
    const int e1 = saltrune::iHexValue(s[5]), e2 = saltrune::iHexValue(s[6]);
    const uint8_t bEnd = static_cast<uint8_t>((e1 < 0 ? 0 : e1) * 16 + (e2 < 0 ? 0 : e2));
    d[0] = bEnd;
    d[1] = 0;
    size_t uOut = 2;
    for (size_t i = 7; i + 4 <= n - 4; i += 4) {
        uint16_t w = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int v = saltrune::iHexValue(s[i + k]);
            w = static_cast<uint16_t>(w * 16 + (v < 0 ? 0 : v));
        }
        d[uOut++] = static_cast<uint8_t>(w & 0xFF);
        d[uOut++] = static_cast<uint8_t>(w >> 8);
    }
    c.lReplyLen = static_cast<int32_t>(uOut);
    if (bEnd == 0xDE) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Error OpCode %d", bEnd);
        return STEP_DATA;
    }
    if (bEnd != 0)
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Problem End Code=%d", bEnd);
    else
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Good END CODE");
    return STEP_GOOD;
}

}  // namespace prot
