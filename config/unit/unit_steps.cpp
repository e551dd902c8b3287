// Build steps of the unit-services family.
#include "unit/unit_steps.hpp"

#include "model/model.hpp"
#include "unit/unit_writers.hpp"

namespace uff {

void vStepRbeRefresher(const BuildRun& b) {
    if (M.unit.wNumDumps) vWriteRbeRefresher(b.R, b.log);
}

void vStepWebPoster(const BuildRun& b) {
    if (M.unit.wNumWebPoster) vWriteWebPoster(b.R, b.log);
}

}  // namespace uff
