// The shared hex helpers under the BACnet tables' names.
#pragma once

#include <string>

#include "saltrune_test/hex.hpp"

namespace bactest {

using saltrune_test::Bytes;
using saltrune_test::hex;
inline constexpr const saltrune_test::HexText& str = saltrune_test::spacedHex;
// The hex text in the tables' own spelling.
inline std::string norm(const std::string& s) { return str(hex(s)); }

}  // namespace bactest
