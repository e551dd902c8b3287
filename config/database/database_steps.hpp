// Build steps of the database family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// Dead bands, tags, blocks and initial values into the field records, then
// each RTU takes its database and SOS table.
void vStepLinkDatabase(const BuildRun& b);

}  // namespace uff
