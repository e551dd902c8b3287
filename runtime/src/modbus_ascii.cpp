/*
 * Turns raw bytes into the upper-case hex pairs of ASCII framing and back, and supplies the
 * frame's check byte and a test for plain text.
 */
#include "saltrune/hex.hpp"
#include "saltrune/modbus_ascii.hpp"

namespace saltrune {

// Two's complement of the byte sum, so data plus check byte add up to 0 modulo 256.
uint8_t uLrcChk(const uint8_t* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
    return static_cast<uint8_t>(-s);
}

size_t uStuffHex(uint8_t* d, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[2 * i] = static_cast<uint8_t>(saltrune::kHexUpper[p[i] >> 4]);
        d[2 * i + 1] = static_cast<uint8_t>(saltrune::kHexUpper[p[i] & 0x0F]);
    }
    return 2 * n;
}

namespace {
uint8_t uNibble(uint8_t c) { return static_cast<uint8_t>(c > '9' ? c - 0x37 : c - '0'); }
}  // namespace

// Decodes in place from index 1, leaving out the first byte.
size_t uUnHex(uint8_t* p, size_t uLen) {
    size_t n = 0;
    for (size_t i = 1; i + 1 < uLen; i += 2) p[n++] = static_cast<uint8_t>((uNibble(p[i]) << 4) + uNibble(p[i + 1]));
    return n;
}

bool fIsAllAscii(uint8_t* p, size_t n) {
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (!((c >= 0x20 && c <= 0x7E) || (c >= 0x09 && c <= 0x0D))) ok = false;
    }
    p[n] = 0;
    return ok;
}

}  // namespace saltrune
