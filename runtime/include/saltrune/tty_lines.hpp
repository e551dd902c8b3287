// Modem-control lines of a tty port (TIOCM_* masks: 0x02 DTR, 0x04 RTS,
// 0x40 carrier detect).
#pragma once

// The lines of the mask that are on (0 when none), or -1 (logged).
int wTtysRead(int iMask, int fd);
// Sets (bOn non-zero) or clears the lines of the mask: 0, or -1 (logged).
int wTtysWrite(int iMask, int fd, int bOn);
