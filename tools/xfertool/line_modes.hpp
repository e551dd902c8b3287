// The three lines a transfer runs on: a board serial port set up with
// startcomm, the user's login terminal, or an Obn serial device configured
// through the serial layer's settings record.
#pragma once

#include <string>
#include <termios.h>
#include <vector>

#include "char_layer.hpp"
#include "options.hpp"
#include "saltrune/serial/serial_settings.hpp"

namespace xfer {

struct LineSetup {
    int iIn = -1;
    int iOut = -1;
    bool bTtyS = false;      // old_io goes back on the port at the end
    bool bTerminal = false;  // standard input and output; stty sane at the end
    termios old_io{};
};

// The Obn device's settings record: one stop bit, the word size, parity
// enable and sense, mode 2 with 100 ms before and after sending.
SerialSettings tObnSettings(int baud, int iParity, int iBits);

// The device opened and configured; the descriptor, or -1.
int StartObnComm(const char* pDevice, int baud, int iParity, int iBits, bool bDebug);

// Opens the line the options name (device paths through the unit's path
// mapping); -1 when it cannot be opened.
int iOpenLine(const Tca& tca, LineSetup& line);
// "STARTING" on the line before the transfer, unless the tool is to receive.
void vStarting(const Tca& tca, XferLine& line);
void vCloseLine(LineSetup& line);

// stty on standard input with these arguments, run without a shell; its
// exit status, or -1 (not started, or ended for taking too long).
int iRunStty(const std::vector<std::string>& args);

}  // namespace xfer
