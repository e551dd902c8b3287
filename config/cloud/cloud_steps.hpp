// Build steps of the delivery family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

void vStepSparkplug(const BuildRun& b);
// The JSON publishers, current and legacy.
void vStepJsonPublishers(const BuildRun& b);
void vStepStoreForward(const BuildRun& b);

}  // namespace uff
