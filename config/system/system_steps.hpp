// Build steps of the system family, in the order the driver runs them.
#pragma once

#include "build/build_steps.hpp"

namespace uff {

// R/global.txt from the global-text records.
void vStepGlobalText(const BuildRun& b);
// The system log configuration.
void vStepSysLog(const BuildRun& b);
// The unit's accounts (boot files only).
void vStepAccounts(const BuildRun& b);
// The system-management settings.
void vStepLinSys(const BuildRun& b);
// R/Watchdog.1.cfg.
void vStepWatchdog(const BuildRun& b);

}  // namespace uff
