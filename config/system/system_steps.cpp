// Build steps of the system family.
#include "system/system_steps.hpp"

#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "model/model.hpp"
#include "servers/servers_writers.hpp"

namespace uff {

void vStepGlobalText(const BuildRun& b) {
    if (!M.sys.globalText.empty()) vWriteGlobalText(b.R, b.log);
}

void vStepSysLog(const BuildRun& b) {
    // A nonzero size without a whole rule, say 100 bytes, still gets the file; the prepend flag
    // with size 0 does not.
    if (M.sys._lSysLogSize) vWriteSysLog(b.I, b.log);
}

void vStepAccounts(const BuildRun& b) {
    if (!b.boot) return;
    // The option picks one account writer or the other, so a boot run never calls both.
    if (S.bOpt(OPT_MOLTRAZE_400))
        vWrite_MZ_Passwd(b.I, b.log);
    else
        vWritePasswd(b.I, b.log);
}

void vStepLinSys(const BuildRun& b) {
    if (!M.sys.linSys.empty()) vWriteLinSys(b.I, b.log);
}

void vStepWatchdog(const BuildRun& b) {
    vDbg("Writing Watchdog\n");
    vFlushDbg();
    vWriteWatchdog(b.R, b.log);
}

}  // namespace uff
