// CoreSupervisor: the root of the process tree. Start-up: pending reboot
// check, queue, CoreMSQID/CorePID, CoreConfig, port semaphores, the root
// launch file; then the request loop.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "process_signals.hpp"
#include "saltrune/bounded_log.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/launcher.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "supervisor.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.9 $";

using namespace saltrune;
using namespace saltrune::core;

namespace {

uint8_t _abDiagMask[DIAG_MASK_BYTES];

constexpr size_t kResetPeek = 31;
constexpr size_t kLauncherRoom = 9;  // the launcher appends "/*.*.cfg" to the path

void SigHandler(int iSig) {
    if (iSig == SIGCHLD)
        vReapChildren();
    else
        vNoteStopSignal(iSig);
}

void vUsage() {
    std::printf("Insufficient command line parameters to start the Moltraze/Saltrune.\n");
    std::printf("The command line parameters should be as follows...\n");
    std::printf("Name of Configuration file.\n");
    std::printf("Initial diagnostic service level.\n");
    std::printf("Diagnostic logging module name.\n");
    std::printf("Launch instruction file.\n");
}

// A reset file without "recon" is a reboot request that arrived while the
// system was down; an empty one, or a reconfiguration, is the pulser's.
bool bRebootPending() {
    std::FILE* fp = std::fopen(sSysPath("/home/saltrune/reset").c_str(), "rb");
    if (!fp) return false;
    char buf[kResetPeek];
    const size_t n = std::fread(buf, 1, sizeof buf, fp);
    std::fclose(fp);
    return n > 0 && memmem(buf, n, "recon", 5) == nullptr;
}

[[noreturn]] void vRebootNow() {
    const std::string reset = sSysPath("/home/saltrune/reset");
    const std::string problem = sShellQuote(sSysPath("/home/saltrune/Problem.txt"));
    iRunShell(sShellQuote(sSysPath("/etc/init.d/S03muxe")) + " stop 2>/dev/null");
    iRunShell(sShellQuote(sSysPath("/etc/init.d/S11muxe")) + " stop 2>/dev/null");
    bRestartIfOver(sSysPath("/home/saltrune/Problem.txt"), HOME_LOG_BOUND);
    iRunShell("date >> " + problem);
    iRunShell("echo " + sShellQuote("Delete " + reset + "; sync; sleep 5; reboot...") + " >> " + problem + "\n\r");
    iRunShell("rm " + sShellQuote(reset) + " ; sync ; sleep 5 ; reboot");
    sleep(5);
    std::exit(1);
}

// Written under a temporary name and renamed, so a module never reads half
// a queue id.
bool bWriteFile(const char* sName, const std::string& sText) {
    const std::string tmp = std::string(sName) + ".new";
    std::FILE* fp = std::fopen(tmp.c_str(), "w");
    if (!fp) return false;
    const bool ok = std::fputs(sText.c_str(), fp) >= 0;
    if (std::fclose(fp) != 0 || !ok) {
        unlink(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), sName) != 0) {
        const int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

void vPublishQueue() {
    char text[32];
    std::snprintf(text, sizeof text, "%x\n", static_cast<unsigned>(_iMyMSQID));
    if (!bWriteFile(CORE_MSQID_FILE, text)) vVxDiagLog(DIAG_ERROR, "Could not store MSQID: %m");
    const int pid = static_cast<int>(getpid());
    std::snprintf(text, sizeof text, "%d\n", pid);
    if (!bWriteFile("CorePID", text)) vVxDiagLog(DIAG_ERROR, "Could not store MyPID=%d: %m", pid);
    vVxDiagLog(DIAG_DUMP, "Moltraze/Saltrune MSQID is %d, PID=%d", _iMyMSQID, pid);
}

void vOpenQueue() {
    // A termination signal must find either no queue or one it can remove.
    vHoldStopSignals(true);
    _iMyMSQID = iQueueCreate(static_cast<key_t>(getpid()));
    if (_iMyMSQID >= 0) {
        vArmStopQueue(_iMyMSQID);
        _pMsg = MSQID_Get_Buffer();
    }
    vHoldStopSignals(false);
    if (_iMyMSQID < 0 || !_pMsg) {
        vVxDiagLog(DIAG_FATAL, "Moltraze/Saltrune could not get MSQID or buffer: %m");
        std::printf("Core not getting MSQID: pMsg=%p %m\n", static_cast<void*>(_pMsg));
        if (_iMyMSQID >= 0) iQueueRemove(_iMyMSQID);
        std::exit(1);
    }
}

// The launcher ends the process itself on a missing launch file; the queue
// must not outlive it. Forked children share the handler but not the pid.
pid_t g_ownPid = 0;
void vRemoveQueueAtExit() {
    if (getpid() == g_ownPid && _iMyMSQID >= 0) iQueueRemove(_iMyMSQID);
}

[[noreturn]] void vQuitRemovingQueue() {
    iQueueRemove(_iMyMSQID);
    _iMyMSQID = -1;
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    usleep(333000);
    vParseVersion(_sVersion, &_uVersion, &_uRevision);
    vInstallHandler(SigHandler, {SIGINT, SIGTERM, SIGQUIT, SIGCHLD});

    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf("MoltrazeCore/CoreSupervisor version  %d.%d\n", _uVersion, _uRevision);
        return 0;
    }
    if (argc < 5) {
        vUsage();
        return 1;
    }
    if (bRebootPending()) vRebootNow();

    CoreState st;
    st.sLogName = argv[3];
    _sDiagName = argv[3];
    vVxDiagInit(_sDiagName);
    // Kept as given, unclamped, until a CMD_SET_DIAG replaces it.
    _lDiagLevel = static_cast<uint32_t>(static_cast<int32_t>(std::strtol(argv[2], nullptr, 10)));
    vVxDiagSet(static_cast<uint16_t>(_lDiagLevel));

    if (const int q = iRemoveStaleRootQueue("CorePID"); q >= 0)
        vVxDiagLog(DIAG_STATUS, "Removed queue %d of a supervisor that ended without a stop", q);
    vOpenQueue();
    g_ownPid = getpid();
    std::atexit(vRemoveQueueAtExit);
    vPublishQueue();

    if (eLoadCoreConfig(argv[1], _uVersion, _uRevision, st) != ConfigLoad::Ok) vQuitRemovingQueue();
    vCheckStop();
    if (iCreatePortSemaphores(st.uPortResources) != 0) vQuitRemovingQueue();
    vCheckStop();

    // The launcher works in the text it is given.
    std::vector<char> launchPath(std::strlen(argv[4]) + 1 + kLauncherRoom, 0);
    std::strcpy(launchPath.data(), argv[4]);
    iModuleLauncher(&_pMSQIDTbl, launchPath.data(), _iMyMSQID, &xRootHealth().ledger());
    vLogChildDeaths();
    vCheckStop();

    vRequestLoop(st);
}
