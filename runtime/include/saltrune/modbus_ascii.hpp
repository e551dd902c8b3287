// Modbus ASCII text helpers of the host links (terminal server, UDP server):
// the LRC, hex text both ways and the printable-text test of the logs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace saltrune {

// Two's complement of the 8-bit sum of the n bytes (the Modbus ASCII LRC).
uint8_t uLrcChk(const uint8_t* pData, size_t n);

// The n bytes as upper-case hex digits, high nibble first, at pDest (2n
// bytes of room); returns 2n.
size_t uStuffHex(uint8_t* pDest, const uint8_t* pData, size_t n);

// Decodes in place the hex pairs of the text after its first character (the
// ':' of a frame) up to uLen; the bytes land from position 0. A digit above
// '9' counts as its code - 0x37, so only upper-case A-F decode right.
// Returns the number of bytes decoded.
size_t uUnHex(uint8_t* pBuf, size_t uLen);

// True when every byte is 0x20..0x7E or 0x09..0x0D. Writes a NUL behind the
// n bytes: the buffer must have room for it.
bool fIsAllAscii(uint8_t* pBuf, size_t n);

}  // namespace saltrune
