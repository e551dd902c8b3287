// What a launcher process (the root, a channel launcher) does when one of
// its modules ends: every end is logged with the module's service name, its
// pid and how it ended; an end that nobody asked for (a signal, a non-zero
// status) is handed back for recovery, within a budget of restarts per
// minute.
#pragma once

#include <string>
#include <vector>

#include "saltrune/launcher.hpp"

namespace saltrune::core {

struct EndedModule {
    LaunchedModule m;  // as it was started
    int iStatus = 0;   // its wait status
};

class ModuleHealth {
public:
    // sWho starts the "<sWho> child %d death detected." lines.
    explicit ModuleHealth(const char* sWho, int iPerMinute = RESTARTS_PER_MINUTE)
        : sWho_(sWho), budget_(iPerMinute) {}

    LaunchLedger& ledger() { return ledger_; }

    // Logs every end noted by the SIGCHLD handler. Modules of the ledger
    // leave it: one that stopped with status 0 is logged as stopped, any
    // other is logged at error level and kept for aTakeAbnormal.
    void vCollect();
    // The modules that ended abnormally since the last call.
    std::vector<EndedModule> aTakeAbnormal();
    // Counts a restart of sKey; false when its budget for the minute is used.
    bool bMayRestart(const std::string& sKey);
    int iRestartsUsed(const std::string& sKey);
    int iPerMinute() const { return budget_.iPerMinute(); }

    // A stop of every module is under way: their clean ends are no news.
    void vStopping() { bStopping_ = true; }

    // The same for one end, as vCollect sees it (tests drive it directly).
    void vEnded(int iPid, int iStatus);

private:
    std::string sWho_;
    LaunchLedger ledger_;
    RestartBudget budget_;
    std::vector<EndedModule> abnormal_;
    bool bStopping_ = false;
};

}  // namespace saltrune::core
