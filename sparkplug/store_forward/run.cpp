/*
 * Starts the store-and-forward process and drives it until it ends. The configuration is read and
 * accepted first, then the signal handlers are installed and the control thread started, and only
 * then does vSetUp run and the tick loop begin. The main thread and the control thread share the
 * one StoreAndForward object, the latter through the hooks from xControlHooks. Signals reach the
 * loop as flags, which it logs between ticks.
 */
#include "run.hpp"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

#include "control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"
#include "store_forward.hpp"
#include "snf_system_io.hpp"
#include "system_io.hpp"

namespace snf {

namespace {

uint8_t _abDiagMask[DIAG_MASK_BYTES];
constexpr size_t CONTROL_STACK = 4 * CONTROL_THREAD_STACK;

// Several signals between two ticks merge into one log line.
volatile sig_atomic_t _fSigPipe = 0;
volatile sig_atomic_t _fSigChld = 0;

// Handlers only note the signal; the loop logs it.
void vfMySigHandler(int iSig) {
    if (iSig == SIGPIPE) _fSigPipe = 1;
    else _fSigChld = 1;
}

void vLogSignals() {
    if (_fSigPipe) {
        // Cleared before logging, so a signal arriving meanwhile is kept for the next pass.
        _fSigPipe = 0;
        vVxDiagLog(DIAG_STATUS, "Detected SIGPIPE");
    }
    if (_fSigChld) {
        _fSigChld = 0;
        vVxDiagLog(DIAG_DUMP, "Detected SIGCHLD");
    }
}

void* pControlThread(void* arg) {
    auto* p = static_cast<StoreAndForward*>(arg);
    static const saltrune::ControlService svc(xControlHooks(*p));
    // Nothing is returned after this call, so vRun must not come back.
    svc.vRun(false);
}

}  // namespace

int iRunStoreAndForward(int argc, char** argv) {
    if (argc < 5) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Not enough parameters\n");
        std::printf("usage: StoreAndForward ParentMSQID ServiceName DebugLevel LogName\n");
        tzset();
        std::printf("\nTimezone=%d  dst=%d\n", static_cast<int>(timezone), daylight);
        return 0;
    }
    _pDiagMask = _abDiagMask;
    vVxDiagLog(DIAG_STATUS, "StoreAndForward starting");
    const std::string sLogPath = saltrune::sServiceLogPath(argv[2]);
    std::FILE* pLog = saltrune::pOpenServiceLog(argv[2]);
    if (!pLog) {
        vVxDiagLog(DIAG_FATAL, "ERROR: cannot open %s: %m", sLogPath.c_str());
        return 1;
    }
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    const std::vector<uint8_t> body = saltrune::vReadModuleConfig(fp);

    // Static, because the control thread keeps using s and its io objects independently of this
    // function's stack frame.
    static rbepub::SystemIo io(_iMyMSQID);
    static SystemExtraIo extra;
    static StoreAndForward s(io, extra, _iMyMSQID);
    if (s.iConfigure(body) != 0) {
        std::fclose(pLog);
        io.vEnd(1);
        return 1;
    }
    // The zeroed flags leave out SA_RESTART, so a signal may interrupt a blocking call with EINTR.
    struct sigaction sa {};
    sa.sa_handler = vfMySigHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    if (saltrune::iStartThread(pControlThread, CONTROL_STACK, &s) != 0) {
        std::fprintf(pLog, "Failed to start background thread: %m\n");
        std::fclose(pLog);
        io.vEnd(1);
        return 1;
    }
    // pLog serves only the startup errors; each exit path after opening closes it too.
    std::fclose(pLog);
    s.vSetUp(StartArgs{argv[2], argv[4]});
    vVxDiagLog(DIAG_STATUS, "StoreAndForward Configured");
    while (s.bTick()) {
        vLogSignals();
        saltrune::vDrainSignalLog();
    }
    return 0;
}

}  // namespace snf
