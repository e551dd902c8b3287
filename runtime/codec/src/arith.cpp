// Arithmetic form: 16-bit low/high/code registers, order-0 adaptive model.
// aiCounts[j] holds T[j-1], so T[-1] is aiCounts[0] and the scale T[256]
// is aiCounts[257].
#include "saltrune/payload_codec.hpp"

namespace saltrune {

namespace {
// The end symbol sits just below byte 0, so its interval runs from T[-1] to T[0], at the bottom of
// the scale.
constexpr int END_SYMBOL = -1;
inline int16_t& T(CodecContext& cx, int k) { return cx.aiCounts[k + 1]; }
}  // namespace

// Gives each of the 257 symbols a count of one: T[k] = k + 1, so byte 65 holds the interval 66 to
// 67 of scale 257. Both directions must start from this same table.
void initialize_model(CodecContext& cx) {
    for (int j = 0; j < 258; ++j) cx.aiCounts[j] = static_cast<int16_t>(j);
}

// Widens a symbol by one by raising the totals above it. A byte raises T[1] at the lowest, so T[0]
// stays 1 and the end symbol keeps its width of one.
void update_model(CodecContext& cx, int iSymbol) {
    for (int k = iSymbol + 1; k <= 256; ++k) ++T(cx, k);
    if (T(cx, 256) == ARITH_MAX_SCALE) {
        // This runs upward because each total is compared with its already halved neighbour.
        // Totals 10 and 11 both halve to 5, and the second is then raised to 6; with equal totals
        // the symbol could not be coded.
        for (int j = 0; j <= 256; ++j) {
            T(cx, j) = static_cast<int16_t>(T(cx, j) / 2);
            if (T(cx, j) <= T(cx, j - 1)) T(cx, j) = static_cast<int16_t>(T(cx, j - 1) + 1);
        }
    }
}

void convert_int_to_symbol(CodecContext& cx, int iSymbol) {
    cx.uLowCount = static_cast<uint16_t>(T(cx, iSymbol));
    cx.uHighCount = static_cast<uint16_t>(T(cx, iSymbol + 1));
    cx.uScale = static_cast<uint16_t>(T(cx, 256));
}

void get_symbol_scale(CodecContext& cx) { cx.uScale = static_cast<uint16_t>(T(cx, 256)); }

// Searches down for the highest total not above uCount: in a fresh model 66 gives byte 65, and 0
// falls through to the end symbol. The interval found stays in cx for remove_symbol_from_stream.
int convert_symbol_to_int(CodecContext& cx, uint16_t uCount) {
    int k = 255;
    while (k > END_SYMBOL && T(cx, k) > uCount) --k;
    convert_int_to_symbol(cx, k);
    return k;
}

void initialize_output_bitstream(CodecContext& cx) {
    cx.uBitBuffer = 0;
    cx.iOutMask = 0x80;
}

namespace {
void vPutByte(CodecContext& cx, uint8_t b) {
    if (cx.uOutLen >= cx.uCapacity) {
        cx.bOverflow = true;
        return;
    }
    cx.output[cx.uOutLen++] = b;
}
}  // namespace

void output_bit(CodecContext& cx, int iBit) {
    if (iBit) cx.uBitBuffer = static_cast<uint8_t>(cx.uBitBuffer | cx.iOutMask);
    cx.iOutMask = static_cast<int16_t>(cx.iOutMask >> 1);
    if (cx.iOutMask == 0) {
        vPutByte(cx, cx.uBitBuffer);
        cx.uBitBuffer = 0;
        cx.iOutMask = 0x80;
    }
}

// The partial byte is always written, so a whole zero byte follows a stream
// that ended on a byte boundary.
void flush_output_bitstream(CodecContext& cx) { vPutByte(cx, cx.uBitBuffer); }

void initialize_arithmetic_encoder(CodecContext& cx) {
    cx.uLow = 0;
    cx.uHigh = 0xFFFF;
    cx.lUnderflow = 0;
}

// Narrows low..high to the symbol's share, then shifts out the bits that are settled. Byte 65 in a
// fresh model gives 0x41BE..0x42BC: the six equal top bits 010000 go out, then one underflow step
// leaves 0x5F00..0xDE7F.
void encode_symbol(CodecContext& cx) {
    const uint32_t range = static_cast<uint32_t>(cx.uHigh - cx.uLow) + 1;
    // uHigh comes first because both formulas need the old uLow.
    cx.uHigh = static_cast<uint16_t>(cx.uLow + range * cx.uHighCount / cx.uScale - 1);
    cx.uLow = static_cast<uint16_t>(cx.uLow + range * cx.uLowCount / cx.uScale);
    for (;;) {
        if ((cx.uHigh & 0x8000) == (cx.uLow & 0x8000)) {
            output_bit(cx, cx.uHigh & 0x8000);
            // Bits held back by underflow steps are the opposite of the bit that finally settles.
            for (; cx.lUnderflow > 0; --cx.lUnderflow) output_bit(cx, ~cx.uHigh & 0x8000);
        } else if ((cx.uLow & 0x4000) && !(cx.uHigh & 0x4000)) {
            // Low starts with 01 and high with 10, so the next bit is still open. The second bit
            // is dropped from both and counted, which keeps the range above 0x4000 and so wider
            // than the scale.
            ++cx.lUnderflow;
            cx.uLow &= 0x3FFF;
            cx.uHigh |= 0x4000;
        } else {
            return;
        }
        cx.uLow = static_cast<uint16_t>(cx.uLow << 1);
        cx.uHigh = static_cast<uint16_t>((cx.uHigh << 1) | 1);
    }
}

// One bit and at least one opposite bit pick a value inside the final range: 01 when low is under
// 0x4000, otherwise 10.
void flush_arithmetic_encoder(CodecContext& cx) {
    output_bit(cx, cx.uLow & 0x4000);
    for (++cx.lUnderflow; cx.lUnderflow > 0; --cx.lUnderflow) output_bit(cx, ~cx.uLow & 0x4000);
}

void Markov(CodecContext& cx) {
    cx.uOutLen = 0;
    cx.bOverflow = false;
    initialize_model(cx);
    initialize_output_bitstream(cx);
    initialize_arithmetic_encoder(cx);
    for (uint16_t i = 0; i < cx.uInLen && !cx.bOverflow; ++i) {
        const int c = cx.input[i];
        convert_int_to_symbol(cx, c);
        encode_symbol(cx);
        update_model(cx, c);
    }
    // Empty input still codes the end symbol and gives the two bytes 00 40.
    convert_int_to_symbol(cx, END_SYMBOL);
    encode_symbol(cx);
    flush_arithmetic_encoder(cx);
    flush_output_bitstream(cx);
}

void initialize_input_bitstream(CodecContext& cx) {
    cx.uBlockCount = 0;
    cx.iInBitsLeft = 0;
    cx.iInBytesHeld = static_cast<int16_t>(cx.uInLen);
    cx.iPastEnd = 0;
}

// Past the input the stream gives zero bits; the end symbol never needs
// more than 16 of them, so the 17th marks the input bad.
int input_bit(CodecContext& cx) {
    if (cx.iInBitsLeft == 0) {
        if (cx.uBlockCount < cx.uInLen) {
            cx.uBitBuffer = cx.input[cx.uBlockCount++];
            --cx.iInBytesHeld;
        } else {
            cx.uBitBuffer = 0;
            if (++cx.iPastEnd > 2) cx.bInputShort = true;
        }
        cx.iInBitsLeft = 8;
    }
    const int bit = (cx.uBitBuffer & 0x80) ? 1 : 0;
    cx.uBitBuffer = static_cast<uint8_t>(cx.uBitBuffer << 1);
    --cx.iInBitsLeft;
    return bit;
}

void initialize_arithmetic_decoder(CodecContext& cx) {
    cx.uCode = 0;
    for (int i = 0; i < 16; ++i) cx.uCode = static_cast<uint16_t>((cx.uCode << 1) | input_bit(cx));
    cx.uLow = 0;
    cx.uHigh = 0xFFFF;
}

int32_t get_current_count(CodecContext& cx) {
    const int64_t range = static_cast<int64_t>(cx.uHigh - cx.uLow) + 1;
    // Inverts the encoder's rounding: with the full range and scale 257, codes 16830 to 17084 all
    // give count 66, which is byte 65.
    const int64_t c = (static_cast<int64_t>(cx.uCode - cx.uLow) + 1) * cx.uScale - 1;
    return static_cast<int32_t>(c / range);
}

// Must repeat encode_symbol's arithmetic exactly, or the registers drift from the encoder's.
void remove_symbol_from_stream(CodecContext& cx) {
    const uint32_t range = static_cast<uint32_t>(cx.uHigh - cx.uLow) + 1;
    cx.uHigh = static_cast<uint16_t>(cx.uLow + range * cx.uHighCount / cx.uScale - 1);
    cx.uLow = static_cast<uint16_t>(cx.uLow + range * cx.uLowCount / cx.uScale);
    for (;;) {
        if ((cx.uHigh & 0x8000) == (cx.uLow & 0x8000)) {
        } else if ((cx.uLow & 0x4000) && !(cx.uHigh & 0x4000)) {
            // Flipping bit 14 before the shift drops the second bit, as for low and high, and
            // leaves the code's top bit as it was.
            cx.uCode ^= 0x4000;
            cx.uLow &= 0x3FFF;
            cx.uHigh |= 0x4000;
        } else {
            return;
        }
        cx.uLow = static_cast<uint16_t>(cx.uLow << 1);
        cx.uHigh = static_cast<uint16_t>((cx.uHigh << 1) | 1);
        cx.uCode = static_cast<uint16_t>((cx.uCode << 1) | input_bit(cx));
    }
}

int expMarkov(CodecContext& cx) {
    cx.uOutLen = 0;
    cx.bInputShort = false;
    initialize_model(cx);
    initialize_input_bitstream(cx);
    initialize_arithmetic_decoder(cx);
    for (;;) {
        get_symbol_scale(cx);
        const int32_t count = get_current_count(cx);
        if (count < 0 || count >= cx.uScale) return 0;  // registers out of step: not our stream
        const int c = convert_symbol_to_int(cx, static_cast<uint16_t>(count));
        remove_symbol_from_stream(cx);
        // Checked before the end symbol, since filler zeros can themselves decode as the end
        // symbol.
        if (cx.bInputShort) return 0;
        if (c == END_SYMBOL) return 1;
        if (cx.uOutLen + 1 >= cx.uCapacity) return 0;  // room for capacity - 1 bytes only
        cx.output[cx.uOutLen++] = static_cast<uint8_t>(c);
        update_model(cx, c);
    }
}

}  // namespace saltrune
