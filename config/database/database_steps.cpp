// Build steps of the database family.
#include "database/database_steps.hpp"

#include "build/passes.hpp"

namespace uff {

void vStepLinkDatabase(const BuildRun& b) {
    vMatchRtdbsToDbnds(b.log);
    vMatchTagsToRtdbs(b.log);
    vMatchRtdbsToBlocks(b.log);
    vMatchRtdbsToInits(b.log);
    vMatchRtusToRtdbs(b.log);
    vMatchRtusToSos(b.log);
}

}  // namespace uff
