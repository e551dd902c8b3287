// Modbus framing: RTU CRC, ASCII hex text with LRC, and the MBAP header of
// Modbus/TCP.
#include <cstdint>
#include <cstring>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/hex.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/wire.hpp"

namespace master {

namespace {

using saltrune::kHexUpper;

constexpr size_t MBAP_LEN = saltrune::modbus::MbapHead::SIZE;
static_assert(MBAP_LEN <= FRAME_HEAD_ROOM, "the MBAP head goes into the frame's head room");

}  // namespace

uint8_t uLrc(const uint8_t* p, size_t n) {
    uint8_t uSum = 0;
    for (size_t i = 0; i < n; ++i) uSum = static_cast<uint8_t>(uSum + p[i]);
    return static_cast<uint8_t>(-uSum);
}

// The caller gives 2n + 5 bytes of room. Filled from the back, so every
// byte is read before its place is overwritten.
uint16_t uModtoAscii(uint8_t* pBuf, uint16_t n) {
    const uint8_t uL = uLrc(pBuf, n);
    const size_t uOut = 2u * n + 5u;
    pBuf[uOut - 1] = '\n';
    pBuf[uOut - 2] = '\r';
    pBuf[uOut - 3] = static_cast<uint8_t>(kHexUpper[uL & 0xF]);
    pBuf[uOut - 4] = static_cast<uint8_t>(kHexUpper[uL >> 4]);
    for (size_t i = n; i-- > 0;) {
        const uint8_t b = pBuf[i];
        pBuf[1 + 2 * i + 1] = static_cast<uint8_t>(kHexUpper[b & 0xF]);
        pBuf[1 + 2 * i] = static_cast<uint8_t>(kHexUpper[b >> 4]);
    }
    pBuf[0] = ':';
    return static_cast<uint16_t>(uOut);
}

// Pairs after the ':' become bytes from the start of the buffer; the LRC
// pair and the CR LF pair land where an RTU frame has its check bytes.
uint16_t uAsciitoMod(uint8_t* pBuf, uint16_t uLen) {
    if (uLen < 1) return 0;
    const uint16_t uOut = static_cast<uint16_t>((uLen - 1) / 2);
    for (uint16_t i = 0; i < uOut; ++i) {
        const uint8_t hi = static_cast<uint8_t>(saltrune::iHexValueOr0(pBuf[1 + 2 * i]));
        const uint8_t lo = static_cast<uint8_t>(saltrune::iHexValueOr0(pBuf[2 + 2 * i]));
        pBuf[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return uOut;
}

int iFrameRequest(RtuNode* pRtu, int n) {
    const bool bAscii = (pRtu->params.uFlags & RTUF_ASCII) != 0;
    const int iMax = bAscii ? static_cast<int>((FRAME_SIZE - 5) / 2) : static_cast<int>(FRAME_SIZE - 2);
    if (n < 1 || n > iMax) {
        vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_ERROR),
                   "Request of %d bytes does not fit the frame buffer", n);
        return -1;
    }
    if (bAscii) return uModtoAscii(_pBfr, static_cast<uint16_t>(n));
    return static_cast<int>(saltrune::modbus::uRtuSeal(_pBfr, static_cast<size_t>(n)));
}

// The header goes into the six bytes in front of pBuf; the CRC is dropped.
uint16_t uModbusToOpenTcp(RtuNode* pRtu, uint8_t* pBuf, uint16_t uLen) {
    const uint16_t uBody = uLen >= 2 ? static_cast<uint16_t>(uLen - 2) : 0;
    saltrune::modbus::vPutMbap(pBuf - MBAP_LEN, xMbState(pRtu).wTransaction, uBody);
    return static_cast<uint16_t>(uBody + MBAP_LEN);
}

// pBuf holds the received bytes from the header on, uLen of them; the
// Modbus part stays at pBuf + 6, two zero check bytes are put behind it.
// The buffer needs room for those two bytes.
int16_t wOpenTcpToModbus(RtuNode* pRtu, uint8_t* pBuf, uint16_t uLen) {
    if (xVariant(pRtu).bShortMbapEmpty && uLen < MBAP_LEN + 2) return 0;
    saltrune::ByteReader r(pBuf, uLen);
    saltrune::modbus::MbapHead h;
    const bool bOk = h.bRead(r) && h.uTransaction == xMbState(pRtu).wTransaction && h.uProtocol == 0 &&
                     h.uLength == uLen - MBAP_LEN;
    if (!bOk) {
        vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_DISPLAY), "Invalid Open modbus preamble On RTU %d",
                   pRtu->lAddress);
        vVxDiagHex(uRtuDiag(pRtu->wDiagCategory, DIAG_DUMP), pBuf,
                   static_cast<uint16_t>(uLen < MBAP_LEN ? uLen : MBAP_LEN));
        return RECV_BAD_HEADER;
    }
    pBuf[uLen] = 0;
    pBuf[uLen + 1] = 0;
    return static_cast<int16_t>(uLen - 4);
}

}  // namespace master
