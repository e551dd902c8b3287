// Packed form: per 255-byte block a header and short codes chosen from the
// block's statistics (its most frequent byte, its most common top-three-bit
// class, the majority of bit 7 among the rest).
#include <cstring>

#include "saltrune/payload_codec.hpp"

namespace saltrune {

// Bit_Build[n - 1] masks the low n bits.
const uint8_t Bit_Build[8] = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};

namespace {

// A block length fits the one-byte count of the last block, and the 8-bit class counters cannot
// wrap.
constexpr uint16_t BLOCK = 255;

// n (1..8) bits into the accumulator, then out whole bytes.
void vPutBits(CodecContext& cx, unsigned uBits, int n) {
    // The mask lets callers pass a whole byte and have just its low n bits coded. At most 7 bits
    // are pending before the call, so 15 is the most the 16-bit accumulator holds.
    cx.uBitAcc = static_cast<uint16_t>((cx.uBitAcc << n) | (uBits & Bit_Build[n - 1]));
    cx.iPendingBits = static_cast<int16_t>(cx.iPendingBits + n);
    vPut8Bits(cx);
}

}  // namespace

// Gathers the statistics of the next block, prices three code layouts in bytes and leaves the
// cheapest in uBlockFlags. Ties go to the lowest byte and the lowest class. Exactly 255 bytes left
// is already the last block; no bytes left gives an empty last block, stored plain.
uint16_t uCountFrequency(CodecContext& cx, const uint8_t* pBlock, uint16_t uLeft) {
    const uint16_t n = uLeft < BLOCK ? uLeft : BLOCK;
    const bool bLast = uLeft <= BLOCK;
    std::memset(cx.aiCounts, 0, sizeof cx.aiCounts);
    std::memset(cx.abClassCounts, 0, sizeof cx.abClassCounts);
    for (uint16_t i = 0; i < n; ++i) ++cx.aiCounts[pBlock[i]];
    int f = 0;
    for (int v = 1; v < 256; ++v)
        if (cx.aiCounts[v] > cx.aiCounts[f]) f = v;
    const unsigned a = static_cast<unsigned>(cx.aiCounts[f]);
    // The most frequent byte has its own code, so it must not count towards its class.
    for (uint16_t i = 0; i < n; ++i)
        if (pBlock[i] != f) ++cx.abClassCounts[pBlock[i] >> 5];
    int g = 0;
    for (int k = 1; k < 8; ++k)
        if (cx.abClassCounts[k] > cx.abClassCounts[g]) g = k;
    const unsigned c = cx.abClassCounts[g];
    unsigned b0 = 0, b1 = 0;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t b = pBlock[i];
        if (b == f || (b >> 5) == g) continue;
        if (b & 0x80) ++b1;
        else ++b0;
    }
    const bool bMajority1 = b1 >= b0;
    const unsigned mx = bMajority1 ? b1 : b0;
    const unsigned mn = bMajority1 ? b0 : b1;
    // Prices are in bits, rounded up to bytes: the frequent byte costs 2, a byte of the common
    // class 7, any other 9. With 60, 30 and 10 of these, the last with bit 7 clear, plain is 53,
    // seven 52 and escape 59, so seven wins.
    const unsigned plain = ((mx + mn) * 9 + 2 * a + 7 * c + 7) / 8;
    // Dropping bit 7 works only if the other bytes agree on it. Otherwise 300 rules the layout
    // out, since plain cannot exceed 287.
    const unsigned seven = mn > 0 ? 300 : (8 * mx + 2 * a + 7 * c + 7) / 8;
    // The minority gets a 10-bit code here, and the frequent byte pays a third bit to stay
    // distinct from it.
    const unsigned escape = (8 * mx + 10 * mn + 7 * c + 3 * a + 7) / 8;
    uint8_t flags = static_cast<uint8_t>(g);
    if (bLast) flags |= PACK_LAST;
    if (bMajority1) flags |= PACK_MAJORITY;
    unsigned best = plain;
    if (seven < best) {
        flags |= PACK_SEVEN;
        best = seven;
    }
    if (escape < best) {
        flags |= PACK_ESCAPE | PACK_SEVEN;
        best = escape;
    }
    // The 3 covers the flags, count and frequent byte. In the example 52 + 3 = 55 is below 100, so
    // packing is turned on.
    cx.uPackedEstimate = static_cast<uint16_t>(best + 3);
    if (cx.uPackedEstimate < n) flags |= PACK_ON;
    cx.uMostFrequent = static_cast<uint8_t>(f);
    cx.uCommonClass = static_cast<uint8_t>(g << 5);
    cx.uBlockFlags = flags;
    return n;
}

// Writes at most one byte, which is enough because vPutBits adds no more than 8 bits to fewer than
// 8 pending. When the output is full the byte is dropped, but the pending count still goes down.
void vPut8Bits(CodecContext& cx) {
    if (cx.iPendingBits < 8) return;
    cx.iPendingBits = static_cast<int16_t>(cx.iPendingBits - 8);
    const uint8_t b = static_cast<uint8_t>(cx.uBitAcc >> cx.iPendingBits);
    cx.uBitAcc = static_cast<uint16_t>(cx.uBitAcc & ((1u << cx.iPendingBits) - 1));
    if (cx.uOutLen >= cx.uCapacity) {
        cx.bOverflow = true;
        return;
    }
    cx.output[cx.uOutLen++] = b;
}

// Writes each block as its header and then its codes, with no alignment between blocks. A full
// output does not end the loop, so the result counts only if bOverflow is clear afterwards.
void vQuorlCompress(CodecContext& cx) {
    cx.uBitAcc = 0;
    cx.iPendingBits = 0;
    cx.uOutLen = 0;
    cx.bOverflow = false;
    cx.uRemaining = cx.uInLen;
    const uint8_t* p = cx.input;
    for (;;) {
        cx.uBlockCount = cx.uRemaining;
        const uint16_t n = uCountFrequency(cx, p, cx.uRemaining);
        const uint8_t fl = cx.uBlockFlags;
        vPutBits(cx, fl, 8);
        if (fl & PACK_LAST) vPutBits(cx, n, 8);
        if (fl & PACK_ON) vPutBits(cx, cx.uMostFrequent, 8);
        const uint8_t f = cx.uMostFrequent;
        const uint8_t g = static_cast<uint8_t>(cx.uCommonClass >> 5);
        const unsigned maj = (fl & PACK_MAJORITY) ? 1 : 0;
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t b = p[i];
            if (!(fl & PACK_ON)) {
                vPutBits(cx, b, 8);
            } else if (b == f) {
                // The order of these tests matters: the frequent byte may also belong to the
                // common class, and the prices assume it takes this shorter code.
                vPutBits(cx, 0, (fl & PACK_ESCAPE) ? 3 : 2);
            } else if ((b >> 5) == g) {
                vPutBits(cx, 1, 2);
                vPutBits(cx, b, 5);
            } else if (!(fl & PACK_SEVEN)) {
                vPutBits(cx, 1, 1);
                vPutBits(cx, b, 8);
            } else if ((b >> 7) == maj) {
                vPutBits(cx, 1, 1);
                vPutBits(cx, b, 7);
            } else {
                // 001 differs from the frequent byte's 000 only in its third bit, which is why
                // that code grows when escapes are on.
                vPutBits(cx, 1, 3);
                vPutBits(cx, b, 7);
            }
        }
        p += n;
        cx.uRemaining = static_cast<uint16_t>(cx.uRemaining - n);
        if (fl & PACK_LAST) break;
    }
    // Zero bits fill the last byte; the reader stops by the block count and ignores them.
    if (cx.iPendingBits > 0) vPutBits(cx, 0, 8 - cx.iPendingBits);
}

// Bits are appended to what *pValue already holds, so a caller can preset the leading bits, or
// must clear it first.
bool read_bits(CodecContext& cx, uint16_t* pValue, int n) {
    for (int k = 0; k < n; ++k) {
        if (cx.uReadBits == 0) {
            if (cx.uRemaining >= cx.uInLen) return false;
            cx.uReadBuffer = cx.input[cx.uRemaining++];
            cx.uReadBits = 8;
        }
        --cx.uReadBits;
        *pValue = static_cast<uint16_t>((*pValue << 1) | ((cx.uReadBuffer >> cx.uReadBits) & 1));
    }
    return true;
}

// Reverses vQuorlCompress by reading each code's prefix bit by bit. Reading ends with the block
// flagged last, and a valid empty block returns 0 just as a failure does.
uint16_t uQuorlExpand(CodecContext& cx) {
    cx.uOutLen = 0;
    cx.uRemaining = 0;
    cx.uReadBits = 0;
    for (;;) {
        uint16_t v = 0;
        if (!read_bits(cx, &v, 8)) return 0;
        const uint8_t fl = static_cast<uint8_t>(v);
        uint16_t count = BLOCK;
        if (fl & PACK_LAST) {
            v = 0;
            if (!read_bits(cx, &v, 8)) return 0;
            count = v & 0xFF;
        }
        uint8_t f = 0;
        if (fl & PACK_ON) {
            v = 0;
            if (!read_bits(cx, &v, 8)) return 0;
            f = static_cast<uint8_t>(v);
        }
        const unsigned maj = (fl & PACK_MAJORITY) ? 1 : 0;
        const unsigned g = fl & PACK_CLASS;
        for (uint16_t i = 0; i < count; ++i) {
            if (cx.uOutLen >= cx.uCapacity) return 0;
            uint16_t b = 0;
            bool ok = true;
            if (!(fl & PACK_ON)) {
                ok = read_bits(cx, &b, 8);
            } else {
                uint16_t bit = 0;
                ok = read_bits(cx, &bit, 1);
                if (ok && bit) {
                    // Escape blocks carry this flag too, so their majority bytes also take the
                    // 7-bit form.
                    if (fl & PACK_SEVEN) {
                        b = static_cast<uint16_t>(maj);
                        ok = read_bits(cx, &b, 7);
                    } else {
                        ok = read_bits(cx, &b, 8);
                    }
                } else if (ok) {
                    bit = 0;
                    ok = read_bits(cx, &bit, 1);
                    if (ok && bit) {
                        // The class supplies the top three bits: class 3 followed by 00001 gives
                        // 0x61.
                        b = static_cast<uint16_t>(g);
                        ok = read_bits(cx, &b, 5);
                    } else if (ok && (fl & PACK_ESCAPE)) {
                        bit = 0;
                        ok = read_bits(cx, &bit, 1);
                        if (ok && bit) {
                            // An escaped byte has the bit 7 that the majority lacks.
                            b = static_cast<uint16_t>(maj ^ 1);
                            ok = read_bits(cx, &b, 7);
                        } else {
                            b = f;
                        }
                    } else {
                        b = f;
                    }
                }
            }
            if (!ok) return 0;  // the stream claims more than it holds
            cx.output[cx.uOutLen++] = static_cast<uint8_t>(b);
        }
        if (fl & PACK_LAST) break;
    }
    return cx.uOutLen;
}

}  // namespace saltrune
