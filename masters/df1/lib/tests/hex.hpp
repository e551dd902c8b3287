// The shared hex helpers under the DF1 tables' short names.
#pragma once

#include "saltrune_test/hex.hpp"

inline constexpr auto& H = saltrune_test::hex;
inline constexpr const saltrune_test::HexText& X = saltrune_test::spacedLowerHex;
