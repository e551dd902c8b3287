// Payload codec: makes short payloads smaller for slow links and restores
// them. Two lossless forms, the shorter one kept:
//   0x80 arithmetic: adaptive order-0 model over the 256 byte values and an
//        end symbol, 16-bit registers, bits most significant first;
//   0x40 packed: blocks of 255 bytes, each with a header (flags, count in the
//        last block, most frequent byte) and 2- to 10-bit codes per byte.
// Only bits 7-6 of a method byte count; 0x00 is "stored as is".
// Every read is bounded by the input length and every write by the output
// capacity, so a hostile compressed payload fails cleanly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace saltrune {

inline constexpr uint8_t CODEC_NONE = 0x00;
inline constexpr uint8_t CODEC_PACKED = 0x40;
inline constexpr uint8_t CODEC_ARITH = 0x80;
inline constexpr uint8_t CODEC_METHOD_MASK = 0xC0;

// Block flags of the packed form.
inline constexpr uint8_t PACK_ON = 0x80;
inline constexpr uint8_t PACK_LAST = 0x40;
inline constexpr uint8_t PACK_SEVEN = 0x20;
inline constexpr uint8_t PACK_MAJORITY = 0x10;
inline constexpr uint8_t PACK_ESCAPE = 0x08;
inline constexpr uint8_t PACK_CLASS = 0x07;

inline constexpr uint16_t ARITH_MAX_SCALE = 8191;

extern const uint8_t Bit_Build[8];

// The state of one compression or expansion; made zeroed per call.
struct CodecContext {
    const uint8_t* input = nullptr;
    uint8_t* output = nullptr;
    uint16_t uBlockCount = 0;   // packing: bytes from the current block on; arithmetic expansion: next input index
    uint8_t uMostFrequent = 0;
    uint8_t uCommonClass = 0;   // class already shifted into bits 7-5
    uint8_t uBlockFlags = 0;
    uint8_t abClassCounts[8] = {};
    uint16_t uRemaining = 0;    // compression: bytes not yet coded; packed expansion: next input index
    uint16_t uOutLen = 0;
    uint16_t uPackedEstimate = 0;
    uint16_t uBitAcc = 0;
    int16_t iPendingBits = 0;
    uint16_t uReadBuffer = 0;
    uint16_t uReadBits = 0;
    uint16_t uLowCount = 0, uHighCount = 0, uScale = 0;
    uint16_t uCode = 0, uLow = 0, uHigh = 0;
    int32_t lUnderflow = 0;
    int16_t aiCounts[258] = {};  // block statistics, reused as the model's totals T[-1..256]
    uint8_t uBitBuffer = 0;
    int16_t iOutMask = 0;
    int16_t iInBytesHeld = 0;
    int16_t iInBitsLeft = 0;
    int16_t iPastEnd = 0;
    uint16_t uCapacity = 0;      // most bytes the output may take
    // Bounds of this implementation: input bytes in all, output overflowed,
    // input read past its end.
    uint16_t uInLen = 0;
    bool bOverflow = false;
    bool bInputShort = false;
};

// Scratch size that any arithmetic output of uLen input bytes fits in.
constexpr size_t uCodecScratch(size_t uLen) { return (uLen + 5) / 5 * 6 + 16; }

// Compresses uLen bytes at pBuf in place; returns the method. With a
// method other than 0 the buffer holds the compressed form and *pLen its size.
uint8_t uVexilCompress(uint8_t* pBuf, uint16_t* pLen);
// Expands uLen bytes at pBuf in place (the buffer holds uCapacity bytes).
// Returns the expanded length; for method 0 (or 0xC0) uLen, untouched. A
// failure gives 0 with the compressed bytes put back.
int16_t wVexilDecompress(uint8_t* pBuf, uint16_t uLen, uint16_t uCapacity, uint8_t uMethod);

// Arithmetic form (cx.input/uInLen in, cx.output/uCapacity out).
void initialize_model(CodecContext& cx);
void update_model(CodecContext& cx, int iSymbol);
void convert_int_to_symbol(CodecContext& cx, int iSymbol);
void get_symbol_scale(CodecContext& cx);
int convert_symbol_to_int(CodecContext& cx, uint16_t uCount);
void initialize_arithmetic_encoder(CodecContext& cx);
void encode_symbol(CodecContext& cx);
void flush_arithmetic_encoder(CodecContext& cx);
void initialize_arithmetic_decoder(CodecContext& cx);
int32_t get_current_count(CodecContext& cx);
void remove_symbol_from_stream(CodecContext& cx);
void initialize_output_bitstream(CodecContext& cx);
void output_bit(CodecContext& cx, int iBit);
void flush_output_bitstream(CodecContext& cx);
void initialize_input_bitstream(CodecContext& cx);
int input_bit(CodecContext& cx);
// Compress: cx.uOutLen is the size; cx.bOverflow when the capacity was short.
void Markov(CodecContext& cx);
// Expand: 1 on success, 0 when the capacity is reached or the input is bad.
int expMarkov(CodecContext& cx);

// Packed form.
uint16_t uCountFrequency(CodecContext& cx, const uint8_t* pBlock, uint16_t uLeft);
void vPut8Bits(CodecContext& cx);
void vQuorlCompress(CodecContext& cx);
// Shifts *pValue left by n (1..8) and puts the next n bits in; false past the input.
bool read_bits(CodecContext& cx, uint16_t* pValue, int n);
uint16_t uQuorlExpand(CodecContext& cx);

}  // namespace saltrune
