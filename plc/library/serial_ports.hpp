// Serial ports of PLC programs: texts read from and written to the board's
// COM ports ("ASYNCIN", "ASYNCOUT") and the terminal devices /dev/ttyS<n>
// ("TTYSIN", "TTYSOUT"), and the one open of those ports that the modem-line
// and segment routines share.
//
// Ports come from the module's port list (_pKalCfg); each is opened on first
// use, configured once and kept open. A terminal device is closed after a
// failed read, select or write, so the next use opens it again.
//
// Escaped text, as the reading functions give it and the writing functions
// expand it:
//   92 (backslash)        two backslashes
//   1..29, 128..255       a backslash and the value as three decimal digits
//   0, 30..91, 93..127    the byte itself
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding.hpp"

namespace saltrune::plc {

// Bit of a port argument that names the terminal device /dev/ttyS<port & 0x7F>.
inline constexpr int16_t KAL_TTYS_PORT = 0x80;
// Board COM numbers above this are offset into the configuration's numbering.
inline constexpr int16_t KAL_COM_DIRECT_MAX = 3;
inline constexpr int16_t KAL_COM_OFFSET = 12;
// The highest port or tty number a program may name (bit 0x80 is the kind).
inline constexpr int32_t KAL_PORT_ARG_MAX = 0x7F;
// What a terminal device is sent each time it is opened.
inline constexpr char KAL_TTYS_HELLO[] = "START";
// The text result's capacity, and so the longest text a read collects.
inline constexpr uint16_t KAL_TEXT_MAX = 255;
// Pause after raising RTS and DTR on a board port without handshake.
inline constexpr long KAL_LINES_SETTLE_MS = 250;

// The descriptor of the port (above 0), or 0 or below when it is not
// available: 0 not in the list or the open failed now, -1 its open failed
// before (a terminal device is then tried again after wKalCloseAsync).
int16_t wKalOpenAsync(int16_t wPort);
// Closes the port named as for wKalOpenAsync; its next use opens it again.
void wKalCloseAsync(int16_t wPort);
// Forgets every open port, closing the descriptors (a new port list).
void vKalCloseAllPorts();

// The escaped form of one byte into pOut (room for 4): its length, 1 to 4.
size_t uEscapeByte(uint8_t b, char* pOut);
// Expands the escapes of the first *pLen characters in place and lowers
// *pLen to the bytes they give; what lies behind is left as it was. Nothing
// beyond *pLen is read: an escape cut short by the end takes the digits it
// has, and a backslash that ends the text stays a backslash.
void MsgDecode2ASCII(char* pText, uint16_t* pLen);

// User functions.
// ASYNCIN / TTYSIN: port; maximum length; terminator ("" escaped, "~..."
// printable on ASYNCIN); wait in ms per byte. Result: the text read.
void USP_asyncin(ArgWord* pFrame);
void USP_ttysin(ArgWord* pFrame);
// ASYNCOUT / TTYSOUT: port; escaped text; its length. Result: bytes sent
// (TTYSOUT: the write's result), -3 port not available.
void USP_asyncout(ArgWord* pFrame);
void USP_ttysout(ArgWord* pFrame);
UspRoutine uspdef_asyncin(char* pName);
UspRoutine uspdef_ttysin(char* pName);
UspRoutine uspdef_asyncout(char* pName);
UspRoutine uspdef_ttysout(char* pName);

inline constexpr int32_t KAL_PORT_UNAVAILABLE = -3;

}  // namespace saltrune::plc
