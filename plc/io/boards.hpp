// The boards of the unit's own family (kind 98): the open that recognises
// each board type and installs its board and channel routines, and the
// close. Served so far: the boards without hardware action that carry the
// Modbus map of the link port (types 128 to 131); every other type is
// refused with error 46 until its driver is here.
//
// Board parameters (IoBoardDef from byte 12, u16 little-endian): 0 board
// type, 2 Modbus reference of the first channel, 4 value width in bits,
// 6 port base, 8 range or number.
#pragma once

#include <cstdint>

#include "io_tables.hpp"

namespace saltrune::plc {

inline constexpr uint32_t BRD_TYPE = 0;
inline constexpr uint32_t BRD_MODBUS_FIRST = 2;
inline constexpr uint32_t BRD_MODBUS_WIDTH = 4;
inline constexpr uint32_t BRD_BASE = 6;
inline constexpr uint32_t BRD_RANGE = 8;

int VxNullFunc(IoTables& io, uint32_t uRecord, uint32_t* pResult, uint32_t uArg1, uint32_t uArg2);

// 0, or 255 with error 46 counted as a fatal fault.
int oem_open_62(IoTables& io, uint32_t uBoard);
void oem_close_62(IoTables& io, uint32_t uBoard);

}  // namespace saltrune::plc
