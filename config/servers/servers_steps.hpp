// Build steps of the servers family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// HCP RBE servers, client helpers, then the poll-response check.
void vStepHcp(const BuildRun& b);
void vStepNusk(const BuildRun& b);
void vStepHartCmds(const BuildRun& b);
// Modbus Plus and Data Highway Plus cards.
void vStepCards(const BuildRun& b);

}  // namespace uff
