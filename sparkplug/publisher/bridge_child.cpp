// The bridge as this module's child: started by argument vector, its pid
// recorded; every stop and check is aimed at that one process, never at
// other programs of the same name (other units' and tests' bridges).
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"
#include "spb_publisher.hpp"

namespace spbpub {

void SparkplugPublisher::vReap() {
    for (const auto& [pid, st] : bio.vReapEnded()) {
        if (pid != _iBridgePid) continue;
        vVxDiagLog(WIFEXITED(st) && WEXITSTATUS(st) == 0 ? DIAG_STATUS : DIAG_ERROR, "SparkplugBridge (pid %d) ended: %s",
                   static_cast<int>(pid), saltrune::sHowEnded(st).c_str());
        // Killed outright, it could not remove its queue.
        if (WIFSIGNALED(st)) bio.vRemoveQueueOf(pid);
        _iBridgePid = 0;
    }
}

void SparkplugPublisher::vInterruptBridge() {
    if (_iBridgePid > 0) bio.iSignal(_iBridgePid, SIGINT);
}

void SparkplugPublisher::vKillBridge() {
    vReap();
    if (_iBridgePid <= 0) return;
    bio.iSignal(_iBridgePid, SIGKILL);
    for (uint32_t waited = 0; _iBridgePid > 0 && waited < KILL_REAP_MS; waited += STRAY_PAUSE_MS) {
        vReap();
        if (_iBridgePid > 0) io.vSleepMs(STRAY_PAUSE_MS);
    }
    if (_iBridgePid > 0) {
        vVxDiagLog(DIAG_ERROR, "SparkplugBridge PID=%d did not end on SIGKILL", static_cast<int>(_iBridgePid));
        _iBridgePid = 0;  // no signal of ours goes to a pid that may be reused
    }
}

void SparkplugPublisher::vStartBridge(bool bRestart) {
    vKillBridge();
    iWriteConfigStrings(true);
    _iBridgeQid.store(-1);
    const std::string program = bio.sFindProgram(sBridgeProgram);
    if (program.empty()) {
        vVxDiagLog(DIAG_ERROR, "ERROR: %s not found, bridge not started", sBridgeProgram.c_str());
        return;
    }
    const pid_t pid = bio.iStartChild(program, {BRIDGE_PROGRAM, sConfigPath()});
    if (pid <= 0) {
        vVxDiagLog(DIAG_ERROR, "Failed to start SparkplugBridge: %m");
        return;
    }
    _iBridgePid = pid;
    ++uBridgeStarts;
    // As a process list shows it: the pid first.
    const std::string text = std::to_string(pid) + " " + BRIDGE_PROGRAM + " " + sConfigPath() + "\n";
    io.iWriteFile(saltrune::sSysPath(PID_FILE),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644, false);
    io.vSleepMs(BRIDGE_SETTLE_MS);
    vReap();
    // The first bridge is the start's; a later one replaces a bridge that ended.
    if (_iBridgePid > 0)
        vVxDiagLog(bRestart ? DIAG_STATUS : DIAG_DISPLAY,
                   bRestart ? "New SparkplugBridge MSQID=%d" : "New SparkplugBridge PID=%d", static_cast<int>(pid));
    else
        vVxDiagLog(DIAG_ERROR, "SparkplugBridge PID=%d ended at its start", static_cast<int>(pid));
}

void SparkplugPublisher::vFollowChannelQueues() {
    for (SpbRtu& r : rtus)
        for (saltrune::QueueRef* q : {&r.dbm, &r.scan, &r.prot})
            if (q->bKnown() && bio.lQueueKey(q->iKnown()) < 0) {
                q->vForget();
                bQueuesStale = true;
            }
    if (!bQueuesStale) return;
    // The channel may still be starting its modules: asked again next time.
    for (SpbRtu& r : rtus)
        for (saltrune::QueueRef* q : {&r.dbm, &r.scan, &r.prot})
            if (q->iQid() < 0) return;
    bQueuesStale = false;
    vVxDiagLog(DIAG_STATUS, "Channel queues changed: SparkplugBridge restarted with the new ones");
    vStartBridge(true);
}

}  // namespace spbpub
