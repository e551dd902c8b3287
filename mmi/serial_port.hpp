// The console's own serial-port open (one at a time: one save slot).
#pragma once

#include <cstdint>

// ConsolePortSettings: baud, stop, word, parenb, pareven, parstick, mode,
// w_up, w_down, as the compiler's debug log gives them.
inline constexpr int CONSOLE_PORT_FIELDS = 9;
using ConsolePortSettings = int32_t[CONSOLE_PORT_FIELDS];

#include "saltrune/serial/start_comm.hpp"

// The line lStartComm sets up for the settings.
saltrune::TtyLine xConsoleLine(const ConsolePortSettings& s);

long lStartComm(int iPort, const ConsolePortSettings& s);
void lStopComm(long fd);
int16_t wIsStr256(int32_t lDbmQueue, int32_t lRtu, int32_t lAddress);
