// Shell lines the root runs for the console (its rights), each wait bounded.
#pragma once

#include <string>

// Long enough for the root's slower lines (copies, hwclock, arping).
inline constexpr int ROOT_SHELL_WAIT_MS = 30000;

// Sends the line as CMD_SYS_CMD and waits for the root's answer; the
// answer's length, or a negative value (no root queue, send failed, no
// answer: the last two with a line on the screen).
int iRootShell(const std::string& sLine, int iWaitMs = ROOT_SHELL_WAIT_MS);
