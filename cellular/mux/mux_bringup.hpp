// The modem's bring-up: power cycle, baud switch, the AT script, SABM on
// DLCI 0, and the opening of DLCIs 1 to 4.
#pragma once

namespace saltrune::mux {

// 0 when the modem answered the SABM on DLCI 0 with a UA; -1 or -2 on
// failure, -3 when it refused with a DM.
int lEstablishHDLC_0(const char* sScript, const char* sPowerFile);
// Opens DLCIs 1 to n: the count of the last SABM answer read.
int lEstablishHDLC_1(int n);
// The /dev/ttyMUXE0 and /dev/ttyMUXE1 links, made again.
void vMakeLinks();

}  // namespace saltrune::mux
