// Build steps of the MQTT client family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// Solvane.1.cfg of the outside publisher.
void vStepSolvaPublish(const BuildRun& b);
// The MQTT clients, their templates filled first; the publishers that go with them.
void vStepMqttClients(const BuildRun& b);

}  // namespace uff
