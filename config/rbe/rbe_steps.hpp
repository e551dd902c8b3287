// Build steps of the MQTT RBE publisher family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// The subscription records, to the debug log.
void vStepSubscriptions(const BuildRun& b);
// The numbered publishers; the extra publishers once more over the same files.
void vStepNumberedPublishers(const BuildRun& b);

}  // namespace uff
