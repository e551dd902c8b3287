// The segment compression of SEGSEND: the payload codec's compress entry
// under the library's name, with the method as the segment frame carries
// it (0 stored, 1 bit packing, 2 arithmetic: the codec's 0x00, 0x40, 0x80
// shifted down). The receiving end expands with wVexilDecompress.
#pragma once

#include <cstdint>

namespace saltrune::plc {

inline constexpr uint8_t SEG_METHOD_STORED = 0;
inline constexpr uint8_t SEG_METHOD_PACKED = 1;
inline constexpr uint8_t SEG_METHOD_ARITH = 2;
// Where the method sits in the frame's first byte.
inline constexpr int SEG_METHOD_SHIFT = 6;

// Compresses *pLen bytes at pBuf in place; the method. With a method other
// than 0 the buffer holds the compressed block and *pLen its size; with 0
// both are unchanged.
uint8_t uOrbcomCompress(uint8_t* pBuf, uint16_t* pLen);

}  // namespace saltrune::plc
