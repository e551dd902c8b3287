// Build steps of the servers family.
#include "servers/servers_steps.hpp"

#include "model/model.hpp"
#include "servers/servers_writers.hpp"

namespace uff {

// Runs the family's writers on the decoded model M: a step walks a node list or tests an object
// counter first, so an absent object starts no writer. Card settings go to b.I, everything else to
// b.R.
void vStepHcp(const BuildRun& b) {
    M.srv.hcpRbes.walk([&](HcpRbeNode& n) { vWriteHcpRbe(&n, b.R, b.log); });
    M.srv.helpers.walk([&](ClientHelperNode& n) { vWriteHelper(&n, b.R, b.log); });
    M.srv.hcpPrs.walk([&](HcpPrNode& n) { vWriteHcpPr(&n, b.R, b.log); });
}

void vStepNusk(const BuildRun& b) {
    if (M.wNumNusk) vWriteNusk(b.R, b.log);
}

void vStepHartCmds(const BuildRun& b) {
    // The null stream selects a separate HartCmds.def in b.R rather than an append.
    if (M.aut.wNumHartCmds) vWriteHartCmds(nullptr, b.R, b.log);
}

void vStepCards(const BuildRun& b) {
    if (M.wNumModPlus) vWriteModbusPlus(b.I, b.log);
    if (M.wNumDHPlus) vWriteDataHWPlus(b.I, b.log);
}

}  // namespace uff
