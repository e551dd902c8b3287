// The CRC-16 of polynomial 0x1021, most significant bit first, table-driven,
// without the final XOR: the UFF file's CRC (initial 0xFFFF, then inverted)
// and the YMODEM block check (initial 0) are both this running form.
// Header-only, for the tools that link no library of the system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace saltrune {

inline constexpr std::array<uint16_t, 256> CRC_1021_TABLE = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
        t[i] = c;
    }
    return t;
}();

inline uint16_t uCrc1021(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ CRC_1021_TABLE[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

}  // namespace saltrune
