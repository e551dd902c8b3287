// The shared hex helpers under the names the Modbus-family, MQTT and
// runtime tests took them by.
#pragma once

#include "saltrune_test/hex.hpp"

namespace modbus_test {

using saltrune_test::Bytes;
using saltrune_test::bytesOf;
using saltrune_test::hex;
using saltrune_test::withCrc;
inline constexpr const saltrune_test::HexText& show = saltrune_test::dumpHex;

}  // namespace modbus_test
