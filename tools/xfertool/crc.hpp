// CRC-16/XMODEM of a block's data: polynomial 0x1021 most significant bit
// first, initial value 0, no reflection, no final XOR ("123456789" gives 0x31C3).
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/crc_1021.hpp"

namespace xfer {

inline uint16_t uCalcCrc(const uint8_t* p, size_t n) { return saltrune::uCrc1021(0, p, n); }

}  // namespace xfer
