/*
 * Scrambles a buffer in place, undoes that, and finds the next frame in a run of held bytes. The
 * forward chain maps each byte, takes running sums, reverses the buffer and sums again with a
 * position term; the inverse chain undoes these steps in the opposite order. The frame search is
 * separate from both chains and shifts the bytes it keeps to the front of the buffer.
 */
#include <cstring>

#include "saltrune/byte_scramble.hpp"

namespace saltrune {

namespace {
inline uint8_t uPos(int i) { return static_cast<uint8_t>((i * SCRAMBLE_M) % SCRAMBLE_N); }
}  // namespace

uint8_t uChangeByte(uint8_t b) {
    uint8_t r = 0;
    for (int k = 0; k < 8; ++k)
        if (b & (1u << k)) r = static_cast<uint8_t>(r | (0x80u >> k));
    return static_cast<uint8_t>(~r);
}

// Mirroring the bits and inverting them each undo themselves and can be swapped, so the same
// mapping is its own inverse: 0x01 becomes 0x7F and 0x7F becomes 0x01.
uint8_t uUnchangeByte(uint8_t b) { return uChangeByte(b); }

void vReverseBuff(uint8_t* p, int16_t n) {
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

void vIncrementBuff(uint8_t* p, int16_t n) {
    for (int i = 1; i < n; ++i) p[i] = static_cast<uint8_t>(p[i] + p[i - 1]);
}

void vUnincrementBuff(uint8_t* p, int16_t n) {
    // Runs from the end so that p[i - 1] is still the stored sum when it is subtracted.
    for (int i = n - 1; i >= 1; --i) p[i] = static_cast<uint8_t>(p[i] - p[i - 1]);
}

void vScrambleBuff(uint8_t* p, int16_t n) {
    for (int i = 0; i + 1 < n; ++i) p[i + 1] = static_cast<uint8_t>(p[i + 1] + p[i] + uPos(i));
}

void vUnScrambleBuff(uint8_t* p, int16_t n) {
    for (int i = n - 1; i >= 1; --i) p[i] = static_cast<uint8_t>(p[i] - p[i - 1] - uPos(i - 1));
}

void vScrambleChain(uint8_t* p, int16_t n) {
    for (int i = 0; i < n; ++i) p[i] = uChangeByte(p[i]);
    vIncrementBuff(p, n);
    vReverseBuff(p, n);
    vScrambleBuff(p, n);
}

void vUnscrambleChain(uint8_t* p, int16_t n) {
    vUnScrambleBuff(p, n);
    vReverseBuff(p, n);
    vUnincrementBuff(p, n);
    for (int i = 0; i < n; ++i) p[i] = uUnchangeByte(p[i]);
}

int uSearchScramble(uint8_t* p, uint16_t* pHeld) {
    const uint16_t n = *pHeld;
    if (n < 2) {
        *pHeld = 0;
        return 0;
    }
    // pos + r stays equal to n, and r >= 2 keeps p[pos + 1] within the held bytes. Byte 0 is never
    // tried as a frame start.
    size_t pos = 1;
    size_t r = n - 1u;
    while (r >= 2) {
        if ((p[pos] & 0xC0) != 0xC0) {
            // The length has ten bits, the upper two from the first byte: 00 0B gives 11.
            const size_t L = (static_cast<size_t>(p[pos] & 0x03) << 8) | p[pos + 1];
            if (L <= r && L > 10 && p[pos + L - 1] == FRAME_END) {
                std::memmove(p, p + pos, r);
                *pHeld = static_cast<uint16_t>(r);
                return 1;
            }
        }
        ++pos;
        --r;
    }
    std::memmove(p, p + pos, r);
    *pHeld = static_cast<uint16_t>(r);
    return 0;
}

}  // namespace saltrune
