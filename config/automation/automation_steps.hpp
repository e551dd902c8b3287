// Build steps of the automation family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// Custom reports, user scripts and their links.
void vStepReports(const BuildRun& b);
// The measurement publisher, report definitions and the automation processor.
void vStepAutomation(const BuildRun& b);
// The meter group and its meters.
void vStepMeters(const BuildRun& b);

}  // namespace uff
