// Hex bytes in and out for the I/O and link Modbus tests, on the shared
// table helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "saltrune_test/hex.hpp"

namespace saltrune::plc::test {

using Bytes = std::vector<uint8_t>;

inline Bytes xHexBytes(std::string_view s) { return saltrune_test::hex(s); }
inline std::string sHexBytes(const Bytes& v) { return saltrune_test::spacedHex(v); }

}  // namespace saltrune::plc::test
