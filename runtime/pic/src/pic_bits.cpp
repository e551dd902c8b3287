// The receive bit buffer (get and peek cursors) and the packing of
// transmit chunks from the caller's buffer.
#include "pic_internal.hpp"

namespace saltrune::pic {

namespace {
// Turns a byte index and a one-bit mask into an absolute bit position: index 2 with mask 0x08
// gives 2 * 8 + 3 = 19.
int iBitPos(uint16_t uIndex, uint8_t uMask) {
    int b = 0;
    while (b < 7 && !(uMask & (1u << b))) ++b;
    return uIndex * 8 + b;
}

// Mirrors the byte, so 0x13 becomes 0xC8; wPicFillSynBfr needs this for the leading byte when bits
// are sent highest first.
uint8_t uReverse(uint8_t v) {
    uint8_t r = 0;
    for (int k = 0; k < 8; ++k)
        if (v & (1u << k)) r = static_cast<uint8_t>(r | (0x80u >> k));
    return r;
}

void vStepUp(uint8_t& uMask, uint16_t& uIndex) {
    if (uMask >= 0x80) {
        uMask = 1;
        ++uIndex;
    } else {
        uMask = static_cast<uint8_t>(uMask << 1);
    }
}
}  // namespace

// Resets the counters and both cursors but leaves the bytes in acRx. uGetMask is also the transmit
// packer's read mask, so a call halfway through a transmission would move that cursor too.
void vPicRxEmpty() {
    PicMachine& m = _xPicMac;
    m.uRxCount = 0;
    m.uGetIndex = 0;
    m.uPeekIndex = 0;
    m.uBitsTaken = 0;
    m.uBitsPeeked = 0;
    m.uGetMask = 1;
    m.uPeekMask = 1;
    m.uStreamRun = 0;
}

int16_t wPicRxGetStat() {
    const PicMachine& m = _xPicMac;
    return static_cast<int16_t>(m.uRxCount * 8 - m.uBitsTaken);
}

int16_t wPicRxPeekStat() {
    const PicMachine& m = _xPicMac;
    return static_cast<int16_t>(m.uRxCount * 8 - m.uBitsTaken - m.uBitsPeeked);
}

// Clears pOut[0] even when no bit is delivered, so a non-null buffer needs at least one byte. The
// peek cursor stays where it is.
int16_t wPicGetBits(int16_t n, uint8_t* pOut) {
    PicMachine& m = _xPicMac;
    if (!pOut) return 0;
    int avail = m.uRxCount * 8 - m.uBitsTaken;
    // The streaming detector can lower uRxCount below what was already taken, which makes the
    // difference negative.
    if (avail < 0) avail = 0;
    if (n < 0) n = 0;
    if (n > avail) n = static_cast<int16_t>(avail);
    m.uBitsTaken = static_cast<uint16_t>(m.uBitsTaken + n);
    pOut[0] = 0;
    uint8_t oMask = 1;
    size_t o = 0;
    for (int k = 0; k < n; ++k) {
        if (oMask == 0) {  // the next output byte is cleared only when a bit goes there
            oMask = 1;
            pOut[++o] = 0;
        }
        if (m.uGetIndex < PIC_RX_ROOM && (m.acRx[m.uGetIndex] & m.uGetMask)) pOut[o] |= oMask;
        oMask = static_cast<uint8_t>(oMask << 1);
        vStepUp(m.uGetMask, m.uGetIndex);
    }
    // An index equal to the count is the plain end of the data; one beyond it means the count was
    // lowered behind the cursor, so the buffer starts over.
    if (m.uGetIndex > m.uRxCount) vPicRxEmpty();
    return n;
}

int16_t wPicPeekBits(int16_t n, uint8_t* pOut) {
    PicMachine& m = _xPicMac;
    if (!pOut) return 0;
    int avail = m.uRxCount * 8 - m.uBitsTaken - m.uBitsPeeked;
    if (avail < 0) avail = 0;
    if (n < 0) n = 0;
    if (n > avail) n = static_cast<int16_t>(avail);
    m.uBitsPeeked = static_cast<uint16_t>(m.uBitsPeeked + n);
    // The input is read from bit 0 up in both orders; wPeekOrder decides where the bits land. A
    // received 0x03 peeked as 8 bits gives 0x03 when it is nonzero and 0xC0 when it is zero.
    const bool lsbFirst = m.wPeekOrder != 0;
    const uint8_t first = lsbFirst ? 1 : 0x80;
    pOut[0] = 0;
    uint8_t oMask = first;
    size_t o = 0;
    for (int k = 0; k < n; ++k) {
        if (oMask == 0) {
            oMask = first;
            pOut[++o] = 0;
        }
        if (m.uPeekIndex < PIC_RX_ROOM && (m.acRx[m.uPeekIndex] & m.uPeekMask)) pOut[o] |= oMask;
        oMask = static_cast<uint8_t>(lsbFirst ? oMask << 1 : oMask >> 1);
        vStepUp(m.uPeekMask, m.uPeekIndex);
    }
    return n;
}

void wPicPeekRewind(int16_t n) {
    PicMachine& m = _xPicMac;
    if (n < 0) return;
    if (n >= m.uBitsPeeked) {
        m.uPeekIndex = m.uGetIndex;
        m.uPeekMask = m.uGetMask;
        m.uBitsPeeked = 0;
        return;
    }
    m.uBitsPeeked = static_cast<uint16_t>(m.uBitsPeeked - n);
    if (n > 16) {
        // Skips whole bytes and leaves 16 to 23 single steps: for n = 45, whole is 3 and n becomes
        // 21, and 24 + 21 = 45.
        const int whole = (n - 16) / 8;
        m.uPeekIndex = static_cast<uint16_t>(m.uPeekIndex >= whole ? m.uPeekIndex - whole : 0);
        n = static_cast<int16_t>((n - 16) % 8 + 16);
    }
    for (int k = 0; k < n; ++k) {
        if (m.uPeekMask <= 1) {
            if (m.uPeekIndex == 0) break;
            m.uPeekMask = 0x80;
            --m.uPeekIndex;
        } else {
            m.uPeekMask = static_cast<uint8_t>(m.uPeekMask >> 1);
        }
    }
}

// Accepts the peeked bits as taken by moving the get cursor up to the peek cursor. If peek lags
// behind, it is pulled forward instead and uBitsTaken stands.
void vPicFlushAllPeek() {
    PicMachine& m = _xPicMac;
    const int peekPos = iBitPos(m.uPeekIndex, m.uPeekMask);
    if (peekPos < iBitPos(m.uGetIndex, m.uGetMask)) {
        m.uPeekIndex = m.uGetIndex;
        m.uPeekMask = m.uGetMask;
    } else {
        m.uGetIndex = m.uPeekIndex;
        m.uGetMask = m.uPeekMask;
        m.uBitsTaken = static_cast<uint16_t>(peekPos);
    }
    m.uBitsPeeked = 0;
}

void vPicGetLongReply() { _xPicMac.uStreamSlack = 0; }

void vPicGetShortReply() {
    // Two thirds of the threshold count as already seen: threshold 12 gives slack 8, so a run of 4
    // trips the detector.
    const unsigned s = (2u * _xPicMac.uStreamThreshold) / 3u;
    _xPicMac.uStreamSlack = static_cast<uint8_t>(s > 0xFF ? 0xFF : s);
}

int16_t wPicFillSynBfr(uint8_t n, uint8_t* pData) {
    PicMachine& m = _xPicMac;
    if (!pData) return 0;
    const bool lsbFirst = _wTxLSBMSB != 0;
    const int after = wAfterBld307;
    const int left = m.wTxBitsLeft > 0 ? m.wTxBitsLeft : 0;
    size_t o = 0;
    int head = 0;  // bits of the first output byte
    int follow;
    // This value of n marks the first chunk and restarts at the first transmit byte; other values
    // continue from uTxIndex and uGetMask. The odd bits go first so that whole bytes remain: 20
    // bits left give a head of 4 and 16 to follow.
    if (n == 16 + after) {
        m.uTxIndex = 0;
        if (left == 0) return 0;
        const int r = left % 8;
        const uint8_t src = lsbFirst ? _pBfr[0] : uReverse(_pBfr[0]);
        const int most = (15 + after) * 8;
        if (r == 0) {
            m.uGetMask = lsbFirst ? 1 : 0x80;
            pData[0] = src;
            m.uTxIndex = 1;
            head = 8;
        } else {
            // For r = 3, a source of 0x05 becomes 0xA0, with zeros below the three bits; reading
            // goes on in the same byte at mask 0x08, or 0x10 when highest first.
            pData[0] = static_cast<uint8_t>(src << (8 - r));
            m.uGetMask = static_cast<uint8_t>(lsbFirst ? (1u << r) : (0x80u >> r));
            head = r;
        }
        follow = left - head < most ? left - head : most;
        o = 1;
    } else {
        if (n > 24) n = 24;  // the chunk buffer's data area
        follow = n * 8;
    }
    uint8_t oMask = 1;
    for (int k = 0; k < follow; ++k) {
        if (oMask == 1) pData[o] = 0;
        if (m.uTxIndex < PIC_TX_BUFFER && (_pBfr[m.uTxIndex] & m.uGetMask)) pData[o] |= oMask;
        if (oMask == 0x80) {
            oMask = 1;
            ++o;
        } else {
            oMask = static_cast<uint8_t>(oMask << 1);
        }
        if (lsbFirst) {
            vStepUp(m.uGetMask, m.uTxIndex);
        } else if (m.uGetMask <= 1) {
            m.uGetMask = 0x80;
            ++m.uTxIndex;
        } else {
            m.uGetMask = static_cast<uint8_t>(m.uGetMask >> 1);
        }
    }
    return static_cast<int16_t>(head + follow);
}

}  // namespace saltrune::pic
