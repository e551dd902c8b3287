// Build steps of the automation family.
#include "automation/automation_steps.hpp"

#include <cstdint>

#include "automation/automation_writers.hpp"
#include "build/writers_pending.hpp"
#include "model/model.hpp"

namespace uff {

void vStepReports(const BuildRun& b) {
    if (M.aut.wNumRpts) vWriteReports(b.R, b.log);
    // vWriteBashes removes the old links itself, so the other branch covers only a unit without
    // scripts.
    if (M.aut.wNumBashes)
        vWriteBashes(b.R, b.log);
    else if (S.bOpt(OPT_LINUX_3_XX))
        vRemoveScriptLinks(b.log);
    vLinkUserScripts(b.log);
}

void vStepAutomation(const BuildRun& b) {
    if (M.aut.wNumMeasurementPublisher) vWriteMeasurementPublisher(b.R, b.log);
    if (M.aut._uNumRP_Reports) vWriteRP_Report(b.R, b.log);
    if (M.aut._uNumRP_Objects) {
        // vWriteRP_Processes compares this sum with the rows it gathers, so it must be stored
        // before that call.
        uint32_t total = 0;
        for (const RowBlockNode& n : M.aut.rowBlocks) total += n.uBytes;
        M.aut._lRP_ByteCount = total;
        vWriteRP_Processes(b.R, b.log);
    }
}

void vStepMeters(const BuildRun& b) {
    // This call writes the meter files too, so meters without a group object yield none.
    if (M.aut.wNumMtrGrp) vWriteMtrGrp(b.R, b.log);
}

}  // namespace uff
