// The frame pump: modem frames out to the local ports by DLCI, local data
// framed to the modem.
#pragma once

namespace saltrune::mux {

// Runs on the handle table; MuxU returns 99 when it asks for a restart.
int pts_interact(int iUnused);
// The tick thread's body: _l100Msec + 1 every 100 ms.
void* v100Msec(void*);

}  // namespace saltrune::mux
