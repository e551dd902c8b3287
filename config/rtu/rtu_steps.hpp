// Build steps of the RTU family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// The PLC interpreters' files and the load/store file (channels 0 to 15 count).
void vStepPlcFiles(const BuildRun& b);

}  // namespace uff
