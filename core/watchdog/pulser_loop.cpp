// The pulser's main loop, its requests, the tick and the pulse.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pulser_config.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/tcp_daemon.hpp"
#include "watchdog.hpp"

using namespace saltrune;

namespace {

// Requests come as often as others send them; a device that takes no
// write fails at every pulse.
saltrune::DiagRate g_xShortMsg("wdog.short");
saltrune::DiagRate g_xLost("wdog.lost");
saltrune::DiagRate g_xPulse("wdog.pulse");

// What the handler saw, logged by the main thread after the interrupted wait.
std::atomic<unsigned> g_uAlarms{0};
std::atomic<unsigned> g_uChildren{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

constexpr size_t kResetReadMax = 31;

// A message too short for its head is nobody's request; the payload's first
// word reads as zero when it did not arrive, never as an older message's.
bool bWellFormed(ssize_t n) {
    if (n < static_cast<ssize_t>(MSG_HEAD_LEN)) {
        saltrune::vDiagLogRated(g_xShortMsg, DIAG_ERROR, "Message of %zd bytes dropped", n);
        return false;
    }
    const size_t have = ModuleMessage::uHave(static_cast<size_t>(n));
    for (size_t k = have; k < 4; ++k) _pMsg->abData[k] = 0;
    return true;
}

// Returns true when the request was taken (and a tick is due).
bool bServeRequest(ssize_t n) {
    if (!bWellFormed(n)) return false;
    if (_pMsg->iReplyId == -1 || (_pMsg->uCmd & MSG_REPLY)) return false;
    const int iTo = _pMsg->iReplyId;
    size_t len;
    if (_pMsg->uCmd == CMD_TERMINATE) {
        const uint32_t guard = static_cast<uint32_t>(_pMsg->iWord0());
        if (guard == TERMINATE_MAGIC) vStopPath();
        // Only the supervisor's own order may stop or reboot the unit.
        vVxDiagLog(DIAG_FATAL, "BAD Magic Number 0x%x", guard);
        len = uMakeError(_pMsg, _iMyMSQID, ERR_BAD_MAGIC);
    } else {
        len = uServePortRequest(_pMsg, static_cast<size_t>(n), xPortImage(), _pPortBoard, _iMyMSQID);
    }
    if (iMsgSend(iTo, _pMsg, len) != 0)
        saltrune::vDiagLogRated(g_xLost, DIAG_ERROR, "Reply 0x%x to queue %d lost: %m", _pMsg->uCmd, iTo);
    return true;
}

void vTakeResetFile() {
    if (!bPathExists(RESET_FILE)) return;
    vVxDiagLog(DIAG_DISPLAY, "Reset file located, reboot...");
    vSleepMs(100);  // let the writer finish
    const std::string path = sSysPath(RESET_FILE);
    char buf[kResetReadMax];
    ssize_t got = -1;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        got = read(fd, buf, sizeof buf);
        close(fd);
    }
    const bool bRead = got >= 0;
    if (!bRead) vVxDiagLog(DIAG_ERROR, "Reset file %s unreadable: %m", path.c_str());
    if (unlink(path.c_str()) != 0) vVxDiagLog(DIAG_ERROR, "Could not remove %s: %m", path.c_str());
    // A file that cannot be read says nothing; it must not reboot the unit.
    if (!bRead) return;
    switch (eClassifyReset(std::string_view(buf, static_cast<size_t>(got)))) {
        case ResetRequest::Reconfigure:
            iShell("touch " + sQ(RECONFIGURE_FILE));
            break;
        case ResetRequest::Stop:
            _fSafeStop = 1;
            vStopPath();  // does not return
        case ResetRequest::Reboot:
            vRebootPath();
            break;
    }
}

}  // namespace

extern "C" void Wdog_Alarm_Handler(int iSig) {
    const int saved = errno;
    if (iSig == SIGCHLD) {
        g_uChildren.fetch_add(1, std::memory_order_relaxed);
        // The runtime's reaping: it leaves a shell the pulser is waiting
        // for to that wait, which would otherwise lose its status.
        saltrune::vReapChildren();
    } else {
        g_uAlarms.fetch_add(1, std::memory_order_relaxed);
    }
    errno = saved;
}

void vInstallAlarmHandler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = Wdog_Alarm_Handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the signal must end the blocking receive
    sigaction(SIGALRM, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
}

void vDrainSignals() {
    for (unsigned n = g_uChildren.exchange(0); n > 0; --n) vVxDiagLog(DIAG_DISPLAY, "Signal Child");
    for (unsigned n = g_uAlarms.exchange(0); n > 0; --n) vVxDiagLog(DIAG_DISPLAY, "Signal=%d", SIGALRM);
    vDrainSignalLog();
}

void vFeedDevice() {
    if (_iWdogFd < 0) return;
    // Without the root nothing recovers the unit; the hardware must reset it.
    if (bParentGone()) {
        vVxDiagLog(DIAG_FATAL, "Root supervisor is gone; the watchdog is no longer fed");
        iQueueRemove(_iMyMSQID);
        vEndPulser(0);
    }
    if (write(_iWdogFd, "w", 1) != 1) saltrune::vDiagLogRated(g_xPulse, DIAG_ERROR, "Watchdog write failed: %m");
}

void vPulse() {
    if (_iWdogFd < 0) return;
    vFeedDevice();
    vVxDiagLog(DIAG_DUMP, "Watchdog pulsed");
    alarm(_uPeriod);
}

void vTick() {
    vBlink(false);
    vTakeResetFile();
    if (bPathExists(RECONFIGURE_FILE)) vReconfigure();
    vPulse();
    vVxDiagLog(DIAG_DUMP, "Harl=%d EndLoop %x", _lHarlCpu, _bOutput[0]);
}

void vMainLoop() {
    for (;;) {
        const ssize_t n = lMsgRecv(_iMyMSQID, _pMsg, MSG_TEXT_MAX, MT_MAIN_LOOP);
        const int err = errno;
        vDrainSignals();
        if (n >= 0) {
            if (bServeRequest(n)) {
                vPulse();
                vTick();
            }
            continue;
        }
        if (err == EINTR) {
            vTick();
            continue;
        }
        if (bQueueGone(err)) vEndPulser(0);
        vVxDiagLog(DIAG_DUMP, "Harl=%d EndLoop %x", _lHarlCpu, _bOutput[0]);
        vSleepMs(10);  // a failing queue must not spin the processor
    }
}
