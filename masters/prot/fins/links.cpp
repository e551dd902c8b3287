// FINS over UDP, FINS in Host Link "FA" frames on serial lines (see
// fins.hpp for the framing), and a spied frame as a FINS response.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fins.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/hex.hpp"

namespace fins {

namespace {

using saltrune::kHexUpper;

void vPutHex(uint8_t* o, size_t& n, uint8_t b) {
    o[n++] = static_cast<uint8_t>(kHexUpper[b >> 4]);
    o[n++] = static_cast<uint8_t>(kHexUpper[b & 0xF]);
}

}  // namespace

int iConSendTcp(ProtControlBlock&, RtuNode* p, const uint8_t* pFrame, size_t n) { return prot::iUdpSend(p, pFrame, n); }

int iConRecvTcp(ProtControlBlock& c, RtuNode* p) {
    const int n = prot::iUdpRecv(p, c.abRecv, UDP_MAX);
    if (n < 0) return -1;
    std::memcpy(c.pCmdBuf, c.abRecv, static_cast<size_t>(n));
    c.lReplyLen = n;
    return iCheckReply(c.abXmit, c.uXmitLen, c.abRecv, static_cast<size_t>(n));
}

size_t uHostLinkFrame(ProtControlBlock& c, RtuNode*, const uint8_t* f, size_t n, uint8_t* o, size_t uMax) {
    // "@" unit "FA" wait, four header bytes, the command: two characters a
    // byte, FCS, "*", CR.
    if (n < 12 || uMax < 8 + 8 + 2 * (n - 10) + 4) return 0;
    size_t k = 0;
    char acUnit[3];
    std::snprintf(acUnit, sizeof acUnit, "%02d", f[4] % 100);
    o[k++] = '@';
    o[k++] = static_cast<uint8_t>(acUnit[0]);
    o[k++] = static_cast<uint8_t>(acUnit[1]);
    o[k++] = 'F';
    o[k++] = 'A';
    o[k++] = '0';
    for (size_t i : {size_t{0}, size_t{5}, size_t{8}, size_t{9}}) vPutHex(o, k, f[i]);
    for (size_t i = 10; i < n; ++i) vPutHex(o, k, f[i]);
    vPutHex(o, k, prot::bHostLinkFcs(o, k));
    o[k++] = '*';
    o[k++] = '\r';
    // The receiver matches the answer's unit and header code against it.
    std::memcpy(c.pCmdBuf, o, std::min(k, prot::CMD_BUF_SIZE));
    return k;
}

size_t uHostLinkToFins(const uint8_t* q, const uint8_t* s, size_t n, uint8_t* o, size_t uMax) {
    // "@" unit(2) "FA" end(2), then pairs up to the FCS, "*", CR.
    if (n < 7 + 4 || (n - 4 - 7) % 2 != 0) return 0;
    const size_t uBytes = (n - 4 - 7) / 2;
    if (uBytes < 8 || uBytes + 6 > uMax) return 0;
    uint8_t b[prot::HOSTLINK_MAX];
    for (size_t i = 0; i < uBytes; ++i) {
        const int hi = saltrune::iHexValue(s[7 + 2 * i]), lo = saltrune::iHexValue(s[8 + 2 * i]);
        if (hi < 0 || lo < 0) return 0;
        b[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    // ICF DA2 SA2 SID, then MRC SRC MRES SRES and the data.
    o[0] = static_cast<uint8_t>(b[0] | 0x80);  // no gateway bit on a serial line
    o[1] = 0;
    o[2] = 2;
    o[3] = q[6];
    o[4] = q[7];
    o[5] = b[1];
    o[6] = q[3];
    o[7] = q[4];
    o[8] = b[2];
    o[9] = b[3];
    std::memcpy(o + 10, b + 4, uBytes - 4);
    return uBytes + 6;
}

int iRecvHostLinkFins(ProtControlBlock& c, RtuNode* p) {
    size_t n = 0;
    const int r = prot::iRecvHostLink(c, p, c.abRecv, &n);
    if (r == -3) return prot::STEP_DATA;
    if (r == prot::STEP_TIMEOUT) return prot::STEP_TIMEOUT;
    if (r <= 0) return -1;
    const int e1 = saltrune::iHexValue(c.abRecv[5]), e2 = saltrune::iHexValue(c.abRecv[6]);
    const int iEnd = e1 < 0 || e2 < 0 ? -1 : e1 * 16 + e2;
    const uint16_t cat = master::uRtuDiag(p->wDiagCategory, DIAG_DISPLAY);
    if (iEnd == 0xDE) {
        vVxDiagLog(cat, "Error OpCode %d", iEnd);
        return prot::STEP_DATA;
    }
    if (iEnd != 0) vVxDiagLog(cat, "Problem End Code=%d", iEnd);
    const size_t k = uHostLinkToFins(c.abXmit, c.abRecv, n, c.pCmdBuf, prot::CMD_BUF_SIZE);
    if (k == 0) {
        vVxDiagLog(cat, "Host Link answer of %d characters is no FINS response", static_cast<int>(n));
        return prot::STEP_DATA;
    }
    c.lReplyLen = static_cast<int32_t>(k);
    return iCheckReply(c.abXmit, c.uXmitLen, c.pCmdBuf, k) == 0 ? prot::STEP_GOOD : -1;
}

int32_t lSpyImage(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec, const uint8_t* f, size_t n) {
    // A spied frame: the RTU's address, the data of all its records in
    // table order, CRC. This record's data follow those of the records before it.
    if (n < 3) return 0;
    size_t uSkip = 0;
    const size_t uAt = prot::uRecordPosition(p, rec);
    prot::ProtPollRecord x;
    for (size_t i = 0; i < uAt && prot::bPollRecord(p, i, x); ++i) {
        switch (x.wKind) {
        case 1: uSkip += x.wPoints / 8u; break;
        case 4:
        case 5: uSkip += x.wPoints * 2u; break;
        case 6:
        case 7: uSkip += x.wPoints * 3u; break;
        case 8:
        case 9:
        case 10: uSkip += x.wPoints * 4u; break;
        default: break;
        }
    }
    const size_t uData = n - 3;
    if (uSkip > uData) return 0;
    uint8_t* o = c.pCmdBuf;
    std::memset(o, 0, REPLY_DATA);
    o[0] = 0xC0;
    o[2] = 2;
    std::memcpy(o + REPLY_DATA, f + 1 + uSkip, uData - uSkip);
    return static_cast<int32_t>(REPLY_DATA + uData - uSkip);
}

const prot::ProtProtocol kFinsProtocol = {
    "Omron FINS UDP Master protocol started",
    iProtSendPoll,
    iProtSendCmd,
    wParseReply,
    iConSendTcp,
    iConRecvTcp,
    uHostLinkFrame,
    iRecvHostLinkFins,
    lSpyImage,
    sFunctionName,
};

}  // namespace fins
