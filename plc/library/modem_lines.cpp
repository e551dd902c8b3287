/*
 * Turns the call frame of a PLC program into one modem-line operation on a serial port. The USP_
 * routines pass their frame and the line wanted to vTtys for a terminal device or to vBoard for a
 * COM port. Both store the unavailable result first, check the port number, open the port and then
 * overwrite the result with what the line operation returned. A read has the port in word 0 and
 * its result in word 1; a write has the value in word 1 and its result in word 2. The uspdef_
 * functions give the caller a routine's name and address.
 */
#include "modem_lines.hpp"

#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/serial/tty_lines.hpp"
#include "serial_ports.hpp"

namespace saltrune::plc {

namespace {

int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
// Going through uint32_t keeps a negative result from being sign-extended where the word is wider
// than 32 bits: -2 is stored as 0xFFFFFFFE, and lArg reads it back as -2.
void vSet(ArgWord* pFrame, int i, int32_t v) { pFrame[i] = static_cast<uint32_t>(v); }

// A port or tty number in range; bit 0x80 would name the other kind.
bool bPortArg(int32_t lPort) {
    if (lPort >= 0 && lPort <= KAL_PORT_ARG_MAX) return true;
    vVxDiagLog(DIAG_DISPLAY, "!INVALID_PORT COM%d", static_cast<int>(lPort));
    return false;
}

enum class TtysLine { ReadDcd, ReadCts, WriteRts, WriteDtr };

// A failed open's -1 goes on to the line operation, which fails and closes
// the port: the next call tries the open again.
void vTtys(ArgWord* pFrame, TtysLine eLine) {
    const bool bWrite = eLine == TtysLine::WriteRts || eLine == TtysLine::WriteDtr;
    const int iResult = bWrite ? 2 : 1;
    // Stored before any check, so that the early returns below leave it standing.
    vSet(pFrame, iResult, KAL_LINES_UNAVAILABLE);
    const int32_t lTty = lArg(pFrame, 0);
    if (!bPortArg(lTty)) return;
    const int16_t wPort = static_cast<int16_t>(lTty | KAL_TTYS_PORT);
    const int fd = wKalOpenAsync(wPort);
    // Unlike a failed open's -1, a 0 ends the call here: the result stays -2 and nothing is
    // closed.
    if (fd == 0) return;
    int r = -1;
    switch (eLine) {
        case TtysLine::ReadDcd: r = wTtysRead(KAL_TTYS_DCD, fd); break;
        case TtysLine::ReadCts: r = wTtysRead(KAL_TTYS_CTS, fd); break;
        case TtysLine::WriteRts: r = wTtysWrite(KAL_TTYS_RTS, fd, lArg(pFrame, 1) != 0); break;
        case TtysLine::WriteDtr: r = wTtysWrite(KAL_TTYS_DTR, fd, lArg(pFrame, 1) != 0); break;
    }
    vSet(pFrame, iResult, r);
    // An inactive line reads as 0, which is a good result and keeps the port open.
    if (r != -1) return;
    if (eLine == TtysLine::ReadDcd) vVxDiagLog(DIAG_ERROR, "Could not read DCD on ttyS%d", int(lTty));
    wKalCloseAsync(wPort);
}

enum class BoardLine { Dcd, Cts, Rts, Dtr };

// Takes the same path as vTtys, but hands the value to the driver as it stands instead of reducing
// it to on or off.
void vBoard(ArgWord* pFrame, BoardLine eLine) {
    const bool bWrite = eLine == BoardLine::Rts || eLine == BoardLine::Dtr;
    const int iResult = bWrite ? 2 : 1;
    vSet(pFrame, iResult, KAL_LINES_UNAVAILABLE);
    const int32_t lCom = lArg(pFrame, 0);
    if (!bPortArg(lCom)) return;
    const int fd = wKalOpenAsync(static_cast<int16_t>(lCom));
    if (fd == 0) return;
    int r = -1;
    switch (eLine) {
        case BoardLine::Dcd: r = iVxDcd(fd); break;
        case BoardLine::Cts: r = iVxCts(fd); break;
        case BoardLine::Rts: r = iVxRts(fd, lArg(pFrame, 1)); break;
        case BoardLine::Dtr: r = iVxDtr(fd, lArg(pFrame, 1)); break;
    }
    vSet(pFrame, iResult, r);
}

}  // namespace

void USP_TtysDCD(ArgWord* pFrame) { vTtys(pFrame, TtysLine::ReadDcd); }
void USP_TtysCTS(ArgWord* pFrame) { vTtys(pFrame, TtysLine::ReadCts); }
void USP_TtysRTS(ArgWord* pFrame) { vTtys(pFrame, TtysLine::WriteRts); }
void USP_TtysDTR(ArgWord* pFrame) { vTtys(pFrame, TtysLine::WriteDtr); }
void USP_ReadDCD(ArgWord* pFrame) { vBoard(pFrame, BoardLine::Dcd); }
void USP_ReadCTS(ArgWord* pFrame) { vBoard(pFrame, BoardLine::Cts); }
void USP_WriteRTS(ArgWord* pFrame) { vBoard(pFrame, BoardLine::Rts); }
void USP_WriteDTR(ArgWord* pFrame) { vBoard(pFrame, BoardLine::Dtr); }

// pName must have room for the name and its NUL: 8 bytes here, 9 for WRITERTS and WRITEDTR.
UspRoutine uspdef_TtysDCD(char* pName) {
    std::strcpy(pName, "TTYSDCD");
    return &USP_TtysDCD;
}
UspRoutine uspdef_TtysCTS(char* pName) {
    std::strcpy(pName, "TTYSCTS");
    return &USP_TtysCTS;
}
UspRoutine uspdef_TtysRTS(char* pName) {
    std::strcpy(pName, "TTYSRTS");
    return &USP_TtysRTS;
}
UspRoutine uspdef_TtysDTR(char* pName) {
    std::strcpy(pName, "TTYSDTR");
    return &USP_TtysDTR;
}
UspRoutine uspdef_ReadDCD(char* pName) {
    std::strcpy(pName, "READDCD");
    return &USP_ReadDCD;
}
UspRoutine uspdef_ReadCTS(char* pName) {
    std::strcpy(pName, "READCTS");
    return &USP_ReadCTS;
}
UspRoutine uspdef_WriteRTS(char* pName) {
    std::strcpy(pName, "WRITERTS");
    return &USP_WriteRTS;
}
UspRoutine uspdef_WriteDTR(char* pName) {
    std::strcpy(pName, "WRITEDTR");
    return &USP_WriteDTR;
}

}  // namespace saltrune::plc
