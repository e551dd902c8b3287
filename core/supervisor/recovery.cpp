// The root's part in the unit's health: a root module that ends without
// being asked to is started again with its configuration, at most
// RESTARTS_PER_MINUTE times a minute; past that the unit takes its restart
// path (a reconfiguration through the watchdog pulser).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <sys/msg.h>
#include <unistd.h>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "supervisor.hpp"

namespace saltrune::core {

namespace {
bool g_bUnitRestartAsked = false;
}

ModuleHealth& xRootHealth() {
    static ModuleHealth health("Core");
    return health;
}

void vRestartUnit(const std::string& sWhy) {
    if (g_bUnitRestartAsked) return;
    g_bUnitRestartAsked = true;
    vVxDiagLog(DIAG_FATAL, "%s; restarting the unit", sWhy.c_str());
    const std::string file = sSysPath("/home/saltrune/reconfigure");
    if (std::FILE* fp = std::fopen(file.c_str(), "w")) {
        std::fclose(fp);
    } else {
        vVxDiagLog(DIAG_FATAL, "Could not request a reconfiguration in %s: %m", file.c_str());
        return;
    }
    // The pulser takes the request at its next tick; a request on its queue
    // (answered with an error the root drops) brings that tick now.
    const int32_t wdog = _pMSQIDTbl ? MSQID_Look_Up(_pMSQIDTbl, "Watchdog") : -1;
    if (wdog < 0) {
        vVxDiagLog(DIAG_FATAL, "No watchdog pulser to take the reconfiguration; left to the hardware watchdog");
        return;
    }
    ModuleMessage m;
    std::memset(&m, 0, MSG_BUFFER_SIZE);
    const size_t uSend = control::uModStatRequest(m, MT_REQUEST, _iMyMSQID);
    if (iMsgSend(wdog, &m, uSend) != 0) vVxDiagLog(DIAG_ERROR, "Watchdog @-%d not reached: %m", wdog);
}

void vRecoverModules() {
    ModuleHealth& h = xRootHealth();
    for (EndedModule& e : h.aTakeAbnormal()) {
        const std::string& name = e.m.sService;
        if (!h.bMayRestart(name)) {
            vRestartUnit(name + " ended " + std::to_string(h.iPerMinute() + 1) + " times within a minute");
            continue;
        }
        vVxDiagLog(DIAG_STATUS, "Starting %s again (%d of %d within a minute)", name.c_str(), h.iRestartsUsed(name),
                   h.iPerMinute());
        const pid_t pid = iRelaunch(e.m, _iMyMSQID, _pMSQIDTbl);
        if (pid <= 0) {
            vRestartUnit(name + " could not be started again");
            continue;
        }
        e.m.iPid = pid;
        h.ledger().vAdd(std::move(e.m));
        // Ends that came in while it started are taken on the next round.
        h.vCollect();
    }
}

int iRemoveStaleRootQueue(const char* sPidFile) {
    std::FILE* fp = std::fopen(sPidFile, "r");
    if (!fp) return -1;
    int pid = 0;
    const bool ok = std::fscanf(fp, "%d", &pid) == 1;
    std::fclose(fp);
    if (!ok || pid <= 1 || pid == static_cast<int>(getpid())) return -1;
    if (kill(pid, 0) == 0 || errno != ESRCH) return -1;  // still running (or not ours to judge)
    const int q = msgget(static_cast<key_t>(pid), 0);
    if (q < 0 || iQueueRemove(q) != 0) return -1;
    return q;
}

}  // namespace saltrune::core
