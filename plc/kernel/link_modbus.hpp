// Modbus RTU on the link port: requests answered from the I/O variables of
// the boards of kind 98. Each such board maps its channels onto reference
// numbers first .. first + channels - 1 (first and the value width, 1, 8,
// 16 or 32 bits, are its parameters 2 and 4); the width of the boards, not
// the function code, decides how many bits a reference carries.
//
// The same map serves the library's data moves through valid_add,
// get_add_value and set_add_value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "io_tables.hpp"

namespace saltrune::plc {

inline constexpr uint32_t MB_MAX_BITS = 1968;  // width x count of one request

inline constexpr uint8_t VALID_OK = 0;
inline constexpr uint8_t VALID_MIXED = 1;    // boards of different widths
inline constexpr uint8_t VALID_REFUSED = 2;  // not wholly served, too long, byte count wrong

// The answer (slave, function, data) to a request without its CRC; its
// length without CRC, 0 for a request too short to answer.
size_t VxModbus(IoTables& io, std::span<const uint8_t> request, std::span<uint8_t> answer);

// uByteCount 0 skips the byte-count test; the common width goes through
// pWidth when given.
uint8_t valid_add(const IoTables& io, uint16_t uFirst, uint16_t uCount, uint16_t uByteCount, uint8_t* pWidth);
// Packs the values of the range (cleared first); the bytes written.
size_t get_add_value(const IoTables& io, std::span<uint8_t> out, uint16_t uFirst, uint16_t uCount);
// Unpacks into the variables and drives each written channel.
void set_add_value(IoTables& io, std::span<const uint8_t> in, uint16_t uFirst, uint16_t uCount);

}  // namespace saltrune::plc
