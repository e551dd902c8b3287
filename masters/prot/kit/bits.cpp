// Packed-bit reshaping shared by the Prot-family masters: bit order within
// a byte, bits moved up behind a start offset, bits widened to bytes and
// collapsed back.
#include "prot.hpp"

namespace prot {

void vReverseBits(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i], r = 0;
        for (int k = 0; k < 8; ++k) r = static_cast<uint8_t>(r | (((b >> k) & 1) << (7 - k)));
        p[i] = r;
    }
}

uint16_t wPad1stBits(int a, int n, uint8_t* p) {
    if (a < 0 || n < 0) return 0;
    const int uBytes = (a + n + 7) / 8;
    // Highest position first, so no source bit is overwritten before it is read.
    for (int pos = a + n - 1; pos >= 0; --pos) {
        const int src = pos - a;
        const int bit = src >= 0 ? (p[src / 8] >> (src % 8)) & 1 : 0;
        if (bit)
            p[pos / 8] = static_cast<uint8_t>(p[pos / 8] | (1u << (pos % 8)));
        else
            p[pos / 8] = static_cast<uint8_t>(p[pos / 8] & ~(1u << (pos % 8)));
    }
    // Bits of the last byte above the moved ones.
    const int top = a + n;
    if (top % 8 != 0 && uBytes > 0) p[uBytes - 1] = static_cast<uint8_t>(p[uBytes - 1] & ((1u << (top % 8)) - 1));
    return static_cast<uint16_t>(uBytes);
}

void vWidenBits(int n, uint8_t* p) {
    for (int k = n - 1; k >= 0; --k) p[k] = static_cast<uint8_t>((p[k / 8] >> (k % 8)) & 1);
}

void vCollapseBits(int n, uint8_t* p) {
    for (int k = 0; k < n; ++k) {
        const uint8_t bit = p[k] != 0 ? 1 : 0;
        if (k % 8 == 0) {
            // p[k / 8] is read before it is cleared: k / 8 <= k.
            const uint8_t keep = bit;
            p[k / 8] = keep;
        } else if (bit) {
            p[k / 8] = static_cast<uint8_t>(p[k / 8] | (1u << (k % 8)));
        }
    }
}

}  // namespace prot
