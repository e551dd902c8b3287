// Build steps of the host-link family that no slave step runs.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

void vStepUdpRouters(const BuildRun& b);
// I/S89runKX500port, when a TCP server or client port was collected.
void vStepKX500(const BuildRun& b);

}  // namespace uff
