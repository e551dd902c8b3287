// The ways the pulser takes the unit down: the stop path (halt or reboot),
// the reboot path and the reconfiguration hand-shake with the supervisor.
#include <cerrno>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/paths.hpp"
#include "watchdog.hpp"

using namespace saltrune;

namespace {

constexpr unsigned kMuxStopMs = 7000;
constexpr unsigned kHaltDelayMs = 13000;

void vStopMultiplexer() {
    iShell(sQ("/etc/init.d/S11muxe") + " stop 2>/dev/null &");
    iShell(sQ("/etc/init.d/S03muxe") + " stop 2>/dev/null &");
}

std::string sUnmount(const char* sMount) { return "umount " + sQ(sMount) + " 2>/dev/null"; }

// Asks the supervisor to run the stopping-file command and stop every
// other module. Without its queue the hand-shake simply times out.
void vSendReconfigure() {
    const int32_t iCore = MSQID_Get_Root();
    const size_t len = uBuildCoreText(_pMsg, CMD_RECONFIGURE, RECONFIG_MAGIC,
                                      "echo WAIT > " + sQ(STOPPING_FILE) + " ; killall RMNOTLD.sh");
    _pMsg->lType = MT_REQUEST;
    if (iCore < 0)
        vVxDiagLog(DIAG_ERROR, "CORE queue not known, reconfigure not sent");
    else if (len && iSendWaiting(iCore, _pMsg, len) != 0)
        vVxDiagLog(DIAG_ERROR, "Reconfigure to CORE @%d failed: %m", iCore);
    vVxDiagLog(DIAG_DISPLAY, "Waiting on CORE to finish Stopping Children");
}

// The supervisor's order to end: answer with the command that removes the
// stopping file, then leave. Does not return.
[[noreturn]] void vAnswerCore() {
    alarm(0);
    vCoreDumpsOff();
    if (_iWdogFd >= 0) {
        close(_iWdogFd);
        _iWdogFd = -1;
    }
    const int32_t iTo = _pMsg->iReplyId;
    const size_t len = uBuildCoreText(_pMsg, CMD_TERMINATE, TERMINATE_MAGIC, "rm " + sQ(STOPPING_FILE));
    vVxDiagLog(DIAG_DISPLAY, "Watchdog STOPPING msg to %d", iTo);
    iShell("sync");
    if (len && iSendWaiting(iTo, _pMsg, len) != 0)
        vVxDiagLog(DIAG_ERROR, "STOPPING msg to %d failed: %m", iTo);
    iQueueRemove(_iMyMSQID);
    MSQID_Free_Buffer(_pMsg);
    _pMsg = nullptr;
    vEndPulser(0);
}

// A message taken during the hand-shake; returns only when it is not the
// supervisor's proper order to end.
void vHandshakeMessage(ssize_t n) {
    if (n < static_cast<ssize_t>(MSG_HEAD_LEN) || _pMsg->uCmd != CMD_TERMINATE) return;
    const size_t have = ModuleMessage::uHave(static_cast<size_t>(n));
    for (size_t k = have; k < 4; ++k) _pMsg->abData[k] = 0;
    const uint32_t guard = static_cast<uint32_t>(_pMsg->iWord0());
    if (guard != TERMINATE_MAGIC) {
        // Anyone could send this; only the supervisor's answer ends the wait.
        vVxDiagLog(DIAG_STATUS, "Wrong Magic Number 0x%x", guard);
        return;
    }
    if (_pMsg->iReplyId == -1) {
        vVxDiagLog(DIAG_ERROR, "TERMINATE without a reply queue ignored");
        return;
    }
    vAnswerCore();
}

}  // namespace

void vStopPath() {
    vVxDiagLog(DIAG_DISPLAY, "System going down for reboot");
    vCoreDumpsOff();
    if (bPathExists(CMUX_CONF)) {
        vStopMultiplexer();
        vSleepMs(kMuxStopMs);
    }
    iShell("sync");
    iShell(sUnmount("/tmp/sdcard1/"));
    iShell(sUnmount("/tmp/usb1/"));
    vSleepMs(1000);
    if (_fSafeStop) {
        iShell("date > " + sQ(HALTED_FILE));
        vSleepMs(kHaltDelayMs);
        iShell("halt");
    } else {
        iShell("reboot");
    }
    MSQID_Free_Buffer(_pMsg);
    _pMsg = nullptr;
    iQueueRemove(_iMyMSQID);
    vEndPulser(0);
}

void vRebootPath() {
    alarm(0);
    vCoreDumpsOff();
    const bool bMux = bPathExists(CMUX_CONF);
    if (bMux) vStopMultiplexer();
    iShell("touch " + sQ(SHUTDOWN_FILE));
    vSendReconfigure();
    for (int k = 0; k < 4; ++k) {
        vSleepMs(200);
        vFeedDevice();
    }
    iShell("sync");
    vFeedDevice();
    iShell(sUnmount("/tmp/sdcard1/"));
    vFeedDevice();
    iShell(sUnmount("/tmp/usb1/"));
    vFeedDevice();
    vSleepMs(200);
    if (bMux) vSleepMs(kMuxStopMs);
    iShell("reboot");
}

void vReconfigure() {
    const std::string path = sSysPath(RECONFIGURE_FILE);
    if (unlink(path.c_str()) != 0) vVxDiagLog(DIAG_ERROR, "Could not remove %s: %m", path.c_str());
    vVxDiagLog(DIAG_DISPLAY, "reconfigure file located, reconfiguring...");
    iShell("killall NetMon.sh 2>/dev/null");
    vSendReconfigure();
    for (int n = 0;;) {
        if (n > HANDSHAKE_WAITS) {
            vVxDiagLog(DIAG_STATUS, "Timeout(%d sec) on all processes stopping, rebooting...", (n + 1) / 4);
            iShell("sync");
            iShell("reboot");
            iQueueRemove(_iMyMSQID);
            vEndPulser(0);
        }
        ++n;
        vSleepMs(HANDSHAKE_STEP_MS);
        const ssize_t got = lMsgRecv(_iMyMSQID, _pMsg, CORE_TEXT_LEN, MT_MAIN_LOOP, true);
        const int err = errno;
        vDrainSignals();
        if (got >= 0)
            vHandshakeMessage(got);
        else if (bQueueGone(err))
            vEndPulser(0);
        vFeedDevice();
        vBlink(true);
    }
}
