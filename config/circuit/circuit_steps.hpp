// Build steps of the circuit family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// Port-based circuits take their serial ports and keys.
void vStepMatchCircuits(const BuildRun& b);
// The serial circuit of the second PLC link goes to port 81.
void vStepSecondPlcLink(const BuildRun& b);

}  // namespace uff
