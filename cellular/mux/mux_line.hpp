// The modem line: its open, its modem-control lines and one AT exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <termios.h>

namespace saltrune::mux {

extern termios old_io;
extern termios new_io;

// Opens the line raw, non-blocking, at the rate without bit 0; bit 0 set
// turns on the handshake settings for the rest of the process (HUPCL, no
// CLOCAL). The descriptor, or -1.
int startcomm(const char* sDevice, int iRate);
// Closes a line startcomm opened.
void vEndComm(int fd);

// The modem-control lines of the modem line (the runtime's contract).
int iTtysWrite(int iMask, int fd, int bSet);
int iTtysRead(int fd);

// The reply buffer of the AT exchanges.
inline constexpr size_t PT_BUFF_SIZE = 16000;
extern uint8_t _abPtBuff[PT_BUFF_SIZE + 1];

// One AT exchange on the modem line: the count of the last read.
int wWriteRead(const char* sCommand, long lBudgetUs, FILE* pFile);
// What the last exchange left in the reply buffer, as text.
bool bReplyHolds(const char* sText);
void vClearReply(size_t n);

// Reads and drops what is waiting on the modem line: the count.
int iDrainLine(int fd);
// Reads what is waiting into the buffer, without waiting: the count (0 for
// nothing).
int iReadLine(int fd, uint8_t* p, size_t n);
// Writes all of it (the line is non-blocking): the count written.
int iWriteAll(int fd, const uint8_t* p, size_t n);
// Waits up to ms for the modem line to have input: true when it has.
bool bWaitInput(int fd, int ms);
// Waits until the line has sent what is queued.
void vWaitSent(int fd);

// Writes "0" or "255" to the power-enable file.
void vPowerWrite(const char* sFile, const char* sValue);

}  // namespace saltrune::mux
