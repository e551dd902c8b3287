// The byte, word and double-word swaps of device values, shared by the
// protocol masters and the report writer. Each acts on whole groups only:
// a tail shorter than a group stays as it was. Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace saltrune {

// Exchanges the bytes of each 2-byte pair (the POSIX swab done in place).
inline uint8_t* swab(uint8_t* p, size_t uBytes) {
    for (size_t i = 0; i + 2 <= uBytes; i += 2) std::swap(p[i], p[i + 1]);
    return p;
}

// Exchanges the two 16-bit halves of each 4-byte group.
inline uint8_t* swaw(uint8_t* p, size_t uBytes) {
    for (size_t i = 0; i + 4 <= uBytes; i += 4) {
        std::swap(p[i], p[i + 2]);
        std::swap(p[i + 1], p[i + 3]);
    }
    return p;
}

// Exchanges the two 32-bit halves of each 8-byte group.
inline uint8_t* swadw(uint8_t* p, size_t uBytes) {
    for (size_t i = 0; i + 8 <= uBytes; i += 8)
        for (size_t k = 0; k < 4; ++k) std::swap(p[i + k], p[i + 4 + k]);
    return p;
}

}  // namespace saltrune
