// Build steps of the channel family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// The serial ports' buffer sizes, to the debug log.
void vStepPortBuffers(const BuildRun& b);
// Master timings into the channels' RTUs.
void vStepMatchMasters(const BuildRun& b);
// One R/ChannelNN directory and its files per master.
void vStepChannels(const BuildRun& b);

}  // namespace uff
