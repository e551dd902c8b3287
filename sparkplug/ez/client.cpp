// The client process: its start through the root, its restart after a
// failed check and its end. Only a process that is known to be this
// module's client (its start told its pid, or its hello its queue, and its
// command line names this configuration) is ever signalled: a name-wide
// kill would end the clients of other units.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "ez.hpp"
#include "saltrune/clients/root_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/clients/spb_bridge.hpp"
#include "saltrune/sys_path.hpp"

namespace spbez {

namespace {
constexpr uint32_t END_POLL_MS = 50;
constexpr uint32_t END_GRACE_MS = 1000;
constexpr size_t PID_TEXT_MAX = 32;
}  // namespace

std::string SparkplugEz::sStartCommand() const {
    // The root has only a shell form: every path is one quoted word, and
    // the shell hands back the client's pid.
    using saltrune::sShellQuote;
    using saltrune::sSysPath;
    return sShellQuote(sSysPath(CLIENT_PROGRAM)) + " " + sShellQuote(sConfigPath) + " >/dev/null & echo $! >" +
           sShellQuote(sSysPath(CLIENT_PID_FILE));
}

bool SparkplugEz::bRootStart(long lType) {
    const int32_t iRoot = io.iRootQid();
    if (iRoot < 0) {
        vVxDiagLog(DIAG_ERROR, "ERROR: the root's queue is not known, PellarLink not started");
        return false;
    }
    ModuleMessage& m = *pWork;
    // A late answer of an earlier start must not be taken for this one.
    port.vDrop(_iMyMSQID, lType);
    const std::string sPidFile = saltrune::sSysPath(CLIENT_PID_FILE);
    io.iRemove(sPidFile);
    const std::string cmd = sStartCommand();
    if (cmd.size() + 1 > MSG_PAYLOAD_MAX) {
        vVxDiagLog(DIAG_ERROR, "ERROR: the PellarLink command does not fit a message");
        return false;
    }
    const size_t uSend = saltrune::root::uSysCmdRequest(m, lType, _iMyMSQID, cmd);
    if (xWait.iTell(m, iRoot, uSend, true) != 0) {
        vVxDiagLog(DIAG_ERROR, "ERROR: could not send the PellarLink start to the root: %m");
        return false;
    }
    const ssize_t n = xWait.lAwait(m, MSG_TEXT_MAX, lType, WAIT_MS);
    if (n < 0) {
        vVxDiagLog(DIAG_ERROR, "ERROR: the root did not answer the PellarLink start within %d ms", WAIT_MS);
        return false;
    }
    vVxDiagLog(DIAG_STATUS, "system(PellarLink) returned %d", static_cast<int>(n));
    std::string text;
    iRecordedPid = 0;
    if (io.bReadText(sPidFile, text, PID_TEXT_MAX)) {
        const long pid = std::strtol(text.c_str(), nullptr, 10);
        if (pid > 1) iRecordedPid = static_cast<pid_t>(pid);
    }
    if (iRecordedPid > 0)
        vVxDiagLog(DIAG_STATUS, "New PellarLink PID=%d", static_cast<int>(iRecordedPid));
    else
        vVxDiagLog(DIAG_ERROR, "ERROR: the PellarLink start did not tell its pid");
    return true;
}

void SparkplugEz::vStartClient() {
    if (io.iRootQid() < 0) {
        vVxDiagLog(DIAG_ERROR, "The root's queue is not known: PellarLink starts after the first failed check");
        return;
    }
    vVxDiagLog(DIAG_STATUS, "Calling system(PellarLink)");
    bRootStart(MT_FIRST_START);
}

pid_t SparkplugEz::iClientPid() {
    if (iRecordedPid > 0 && io.bIsClient(iRecordedPid, sConfigPath)) return iRecordedPid;
    if (iClientQid >= 0) {
        const pid_t pid = io.iQueueOwnerPid(iClientQid);
        if (pid > 1 && io.bIsClient(pid, sConfigPath)) return pid;
    }
    return 0;
}

void SparkplugEz::vEndClientProcess(const char* sWhy) {
    const pid_t pid = iClientPid();
    if (pid <= 0) return;
    vVxDiagLog(DIAG_STATUS, "Ending PellarLink %d: %s", static_cast<int>(pid), sWhy);
    if (io.iSignal(pid, SIGTERM) != 0) return;
    for (uint32_t waited = 0; waited < END_GRACE_MS; waited += END_POLL_MS) {
        if (!io.bIsClient(pid, sConfigPath)) return;
        io.vSleepMs(END_POLL_MS);
    }
    if (io.bIsClient(pid, sConfigPath)) {
        vVxDiagLog(DIAG_ERROR, "PellarLink %d did not end on SIGTERM, killed", static_cast<int>(pid));
        io.iSignal(pid, SIGKILL);
    }
}

void SparkplugEz::vRestartClient() {
    if (iClientQid >= 0) {
        ModuleMessage& m = *pWork;
        const size_t len = saltrune::spb::uBuildShutdown(m, SHUTDOWN_DISCONNECTED);
        if (io.iSend(iClientQid, m, len, false) != 0)
            vVxDiagLog(DIAG_ERROR, "ERROR: CMD_SPB_SHUTDOWN to PellarLink @%d: %m", iClientQid);
        io.vSleepMs(SHUTDOWN_PAUSE_MS);
        vEndClientProcess("still running after CMD_SPB_SHUTDOWN");
        iClientQid = -1;
    } else {
        vEndClientProcess("its queue is not known");
    }
    bRootStart(MT_RESTART);
}

}  // namespace spbez
