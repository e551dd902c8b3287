// What the slave load run's client and reference server agree on: the
// register block they read and the values it holds.
#pragma once

#include <cstdint>

namespace slaveload {

inline constexpr int kRegisters = 125;  // the largest function 3 read

// Register k of the block (the driver stores the same values in the point
// database behind the slave under test).
constexpr uint16_t wRegisterValue(int k) { return static_cast<uint16_t>(7 * k + 1); }

}  // namespace slaveload
