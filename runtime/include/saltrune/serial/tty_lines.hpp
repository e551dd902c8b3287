// Modem-control lines of a tty port (TIOCM_* masks: 0x02 DTR, 0x04 RTS,
// 0x20 CTS, 0x40 carrier detect, 0x80 ring, 0x100 DSR).
//
// A pty has no modem lines. A port opened with a side file (the board
// driver's /dev/obncomm%d.lines, a terminal device's "<device>.lines") keeps
// them there, one "NAME=0" or "NAME=1" line each for RTS, DTR, CTS, DCD, DSR
// and RI, which tests and other processes read and write; a missing file is
// all lines off. This is the one reader and writer of that file.
#pragma once

#include <string>

// The lines of the mask that are on (0 when none), or -1 (logged).
int wTtysRead(int iMask, int fd);
// Sets (bOn non-zero) or clears the lines of the mask: 0, or -1 (logged).
int wTtysWrite(int iMask, int fd, int bOn);

namespace saltrune {

// The TIOCM_* bits of the lines the file has on; 0, or -1 with errno.
int iReadLinesFile(const std::string& sPath, int* piLines);
// Sets or clears the lines of the mask in the file, the others kept; written
// under a temporary name and renamed. 0, or -1 with errno.
int iSetLinesFile(const std::string& sPath, int iMask, bool bOn);

// The side file of a descriptor, used when the line answers TIOCMGET with
// "not supported"; detached before the descriptor is closed.
void vTtyLinesAttach(int fd, const std::string& sLinesPath);
void vTtyLinesDetach(int fd);
// "" when the descriptor has none.
std::string sTtyLinesPath(int fd);

// The line state: TIOCMGET, or the side file where the line has none.
int iTtyGetLines(int fd, int* piLines);
// Sets or clears lines: TIOCMBIS/TIOCMBIC, or the side file.
int iTtySetLines(int fd, int iMask, bool bOn);

}  // namespace saltrune
