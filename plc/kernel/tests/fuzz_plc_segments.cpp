// What the segment functions take from outside: a frame off the serial line
// checked in every mode, and a point database's typed answer packed into
// the fixed frame buffer. Neither reads past its input nor writes past the
// buffer, and a packed length always leaves room for the check.
// Input: byte 0 the check mode, byte 1 the point count (and, bit 7, the
// byte order), then the frame or answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "segments.hpp"

using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    if (n < 2) return 0;
    const int32_t lMode = static_cast<int8_t>(p[0]);
    const int32_t lCount = p[1] & 0x7F ? p[1] & 0x7F : SEG_POINTS + 1;
    const bool bLittleEndian = (p[1] & 0x80) != 0;
    const std::span<const uint8_t> rest(p + 2, n - 2);

    const int32_t r = lSegCheckFrame(rest, lMode);
    if (r != 0 && r != SEG_BAD_CHECK) std::abort();
    for (int32_t m = 0; m <= 9; ++m)
        if (int32_t k = lSegCheckFrame(rest, m); k != 0 && k != SEG_BAD_CHECK) std::abort();

    // Exactly the buffer's size, so a write past it is caught.
    std::vector<uint8_t> frame(SEG_FRAME_BUFFER);
    const int32_t l = lSegPack(rest, 1, lCount, bLittleEndian, frame.data(), frame.size());
    if (l != SEG_CANNOT_CARRY && (l < 0 || static_cast<size_t>(l) > SEG_FRAME_BUFFER - 2)) std::abort();
    // A small buffer too: the limit is the caller's, not the constant's.
    std::vector<uint8_t> small(16);
    const int32_t s = lSegPack(rest, 1, lCount, bLittleEndian, small.data(), small.size());
    if (s != SEG_CANNOT_CARRY && (s < 0 || s > 14)) std::abort();
    return 0;
}
