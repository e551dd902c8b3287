// The password prompt of a connection, before any port is opened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/wrong_password.hpp"

namespace tserv {

// How long a connection that gave a wrong password waits before it closes:
// the system's pause (saltrune/wrong_password.hpp), the run counted over
// the wrong answers to the same server within a minute (across its
// connections). Guessing costs time even with every connection slot in use.
using saltrune::lWrongPasswordPause;
using saltrune::WRONG_PASSWORD_PAUSE_MAX_MS;
using saltrune::WRONG_PASSWORD_PAUSE_MS;
// Records a wrong answer to the server on this TCP port and gives the run
// of wrong answers it belongs to; a right one ends the run.
unsigned uNoteWrongPassword(uint32_t uTcpPort);
void vNoteRightPassword(uint32_t uTcpPort);

// Where a typed answer ends: the first byte below 0x20, or -1.
long lAnswerEnd(const uint8_t* p, size_t n);
// True when the answer (n bytes) is the password (up to 16 characters, NUL-padded).
bool bPasswordMatches(const char* acPassword, const uint8_t* p, size_t n);

// Sends the prompt and waits up to 60 s for the answer. 0 when the right
// password came (*puRest: bytes the client sent behind it, now at the
// buffer's start), else the connection's exit status (5 to 9).
int iPasswordPrompt(int iSock, const char* acPassword, int iPorts, uint8_t* pBuf, size_t uSize, size_t* puRest,
                    uint32_t uTcpPort);

}  // namespace tserv
