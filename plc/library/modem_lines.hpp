// Modem-control lines of the serial ports of PLC programs: carrier and CTS
// read, RTS and DTR driven, on the terminal devices /dev/ttyS<n> ("TTYSDCD",
// "TTYSCTS", "TTYSRTS", "TTYSDTR", through wTtysRead / wTtysWrite) and on
// the board's COM ports ("READDCD", "READCTS", "WRITERTS", "WRITEDTR",
// through the driver). Ports open as the text functions open them.
//
// Every result starts as -2, which stays when the port is not available.
// A failed line operation on a terminal device closes the port, so the next
// call opens and configures it again; a board port is not closed.
#pragma once

#include <cstdint>

#include "binding.hpp"

namespace saltrune::plc {

inline constexpr int32_t KAL_LINES_UNAVAILABLE = -2;
// The line bits of a terminal device.
inline constexpr int KAL_TTYS_DTR = 0x002, KAL_TTYS_RTS = 0x004, KAL_TTYS_CTS = 0x020, KAL_TTYS_DCD = 0x040;

// tty number -> 64 carrier on, 0 off, -1 failure.
void USP_TtysDCD(ArgWord* pFrame);
// tty number -> 32 CTS on, 0 off, -1 failure.
void USP_TtysCTS(ArgWord* pFrame);
// tty number, on -> 0 done, -1 failure.
void USP_TtysRTS(ArgWord* pFrame);
void USP_TtysDTR(ArgWord* pFrame);
// COM port -> the driver's line state, -1 failure.
void USP_ReadDCD(ArgWord* pFrame);
void USP_ReadCTS(ArgWord* pFrame);
// COM port, on -> the line's state before, -1 failure.
void USP_WriteRTS(ArgWord* pFrame);
void USP_WriteDTR(ArgWord* pFrame);

UspRoutine uspdef_TtysDCD(char* pName);
UspRoutine uspdef_TtysCTS(char* pName);
UspRoutine uspdef_TtysRTS(char* pName);
UspRoutine uspdef_TtysDTR(char* pName);
UspRoutine uspdef_ReadDCD(char* pName);
UspRoutine uspdef_ReadCTS(char* pName);
UspRoutine uspdef_WriteRTS(char* pName);
UspRoutine uspdef_WriteDTR(char* pName);

}  // namespace saltrune::plc
