#include "module_health.hpp"

#include "process_signals.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

namespace saltrune::core {

void ModuleHealth::vCollect() {
    vLogEndedChildren(sWho_.c_str(), [this](int pid, int st) { vEnded(pid, st); });
}

void ModuleHealth::vEnded(int iPid, int iStatus) {
    EndedModule e;
    if (!ledger_.bTake(iPid, &e.m)) return;  // not one of ours, or ended on request
    e.iStatus = iStatus;
    if (!bEndedAbnormally(iStatus)) {
        // Unasked, a clean end is worth a status line; during a stop it is the stop.
        vVxDiagLog(bStopping_ ? DIAG_DISPLAY : DIAG_STATUS, "%s (pid %d) stopped: %s", e.m.sService.c_str(), iPid, sHowEnded(iStatus).c_str());
        return;
    }
    vVxDiagLog(DIAG_ERROR, "%s (pid %d) ended: %s", e.m.sService.c_str(), iPid, sHowEnded(iStatus).c_str());
    abnormal_.push_back(std::move(e));
}

std::vector<EndedModule> ModuleHealth::aTakeAbnormal() {
    std::vector<EndedModule> v;
    v.swap(abnormal_);
    return v;
}

bool ModuleHealth::bMayRestart(const std::string& sKey) { return budget_.bTake(sKey, RestartBudget::Clock::now()); }

int ModuleHealth::iRestartsUsed(const std::string& sKey) { return budget_.iUsed(sKey, RestartBudget::Clock::now()); }

}  // namespace saltrune::core
