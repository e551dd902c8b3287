// The board serial ports of the segment functions: a port of the module's
// port list (a COM number above 3 is the list's number less 12), opened
// through the runtime's serial open on first use, configured once and kept
// open. A port whose open failed stays unavailable.
#pragma once

#include <cstdint>

namespace saltrune::plc {

// The port's descriptor; 0 or below: not available (not in the list, or
// its open failed now or before).
int16_t wSegOpenCom(uint16_t uPort);
// Closes every port opened here (a test's new run, a new port list).
void vSegPortsClose();

}  // namespace saltrune::plc
