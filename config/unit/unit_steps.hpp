// Build steps of the unit-services family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

void vStepRbeRefresher(const BuildRun& b);
void vStepWebPoster(const BuildRun& b);

}  // namespace uff
