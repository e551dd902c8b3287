// Build steps of the MQTT broker family.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// The MQTT broker and its access list.
void vStepBroker(const BuildRun& b);

}  // namespace uff
