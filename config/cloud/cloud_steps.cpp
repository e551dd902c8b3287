// Build steps of the delivery family.
#include "cloud/cloud_steps.hpp"

#include "cloud/cloud_writers.hpp"
#include "model/model.hpp"

namespace uff {

void vStepSparkplug(const BuildRun& b) {
    if (M.cloud.wNumSparkB) vWriteSparkB(b.R, b.log);
    if (M.cloud.wNumSparkRBE) vWriteSparkRBE(b.R, b.log);
}

void vStepJsonPublishers(const BuildRun& b) {
    if (M.cloud.wNumJSON) vWriteJsonPublisher(b.R, b.log);
    if (M.cloud.wNumJSONLEG) vWriteJsonLeg(b.R, b.log);
}

// Does nothing when the model holds no store-and-forward object. Otherwise vFlushDbg must come
// before the writer, which adds its own lines to the debug log b.log.
void vStepStoreForward(const BuildRun& b) {
    if (!M.cloud.wNumSNF) return;
    vFlushDbg();
    vWriteStoreForward(b.R, b.log);
}

}  // namespace uff
