// The PIC Bell 202 modem as the connection's first port, on the shared
// modem driver.
#pragma once

#include "saltrune/pic_modem.hpp"

namespace tserv {

// Builds the driver's port handle from the first port and the modem
// settings of the file, and resets a co-processor that is not ready.
void vPicSetup();
// The handle, or null when the connection has no PIC port.
saltrune::pic::PicPortHandle* pPicHandle();
// The send step's PIC write: n on success, -1 when fewer bits went, -2 when
// the transmit flush failed.
long lPicSend(const uint8_t* p, size_t n);

}  // namespace tserv
