// CRC-16/XMODEM of a block's data: polynomial 0x1021 most significant bit
// first, initial value 0, no reflection, no final XOR ("123456789" gives 0x31C3).
#pragma once

#include <cstddef>
#include <cstdint>

namespace xfer {

inline uint16_t uCalcCrc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace xfer
