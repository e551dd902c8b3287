// The protocol's control bytes.
#pragma once

#include <cstdint>

namespace xfer {

inline constexpr uint8_t SOH = 0x01;  // 128-byte block
inline constexpr uint8_t STX = 0x02;  // 1024-byte block
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t CRC_REQUEST = 'C';

}  // namespace xfer
