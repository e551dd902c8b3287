// Build steps of the pods family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// Variable-name pods compiled by their alias tables; AliasNames.txt,
// AliasRegs.txt and the blocks' passwords (AliasPass.dat) in the working
// directory.
void vStepAliasNames(const BuildRun& b);
// The operands of every pod converted (COMPILE_POD).
void vStepCompilePods(const BuildRun& b);

}  // namespace uff
