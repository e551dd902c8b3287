/*
 * Brings the module up in a fixed order and then runs its loop until the module's own queue is
 * gone. Module_Starter supplies the stream from which the configuration is read; the configured
 * object is then shared between the control thread and the loop. The client is started last, once
 * both configuration and thread are in place. Failures after configuration begins leave through
 * vEnd, which also removes the queue.
 */
#include "run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ez.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"
#include "system_io.hpp"

namespace spbez {

namespace {

uint8_t _abDiagMask[DIAG_MASK_BYTES];
constexpr size_t CONFIG_MAX = 4096;
constexpr size_t CONTROL_STACK = 4 * CONTROL_THREAD_STACK;

SparkplugEz* g_pEz = nullptr;
std::atomic<bool> g_bEarlySigpipe{false};

// Only marks the signal; the loop logs it.
void vfMySigHandler(int iSig) {
    if (iSig != SIGPIPE) return;
    if (g_pEz)
        g_pEz->sigpipe.store(true);
    else
        g_bEarlySigpipe.store(true);
}

void* pControlThread(void* arg) {
    auto* p = static_cast<SparkplugEz*>(arg);
    static const saltrune::ControlService svc(p->xControlHooks());
    svc.vRun(false);
}

}  // namespace

int iRunSparkplugEz(int argc, char** argv) {
    if (argc < 5) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Not enough parameters\n");
        std::printf("usage: SparkplugEz ParentMSQID ServiceName DebugLevel LogName\n");
        return 0;
    }
    _pDiagMask = _abDiagMask;
    usleep(3000);
    vVxDiagLog(DIAG_STATUS, "SparkplugEz starting");
    const std::string sLog = saltrune::sServiceLogPath(argv[2]);
    std::FILE* log = saltrune::pOpenServiceLog(argv[2]);
    if (!log) {
        vVxDiagLog(DIAG_FATAL, "ERROR: could not open %s: %m", sLog.c_str());
        return 1;
    }
    usleep(50000);
    vVxDiagLog(DIAG_STATUS, "SparkplugEz Call ModStarter %d", std::atoi(argv[1]));
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    struct sigaction sa {};
    sa.sa_handler = vfMySigHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    const std::vector<uint8_t> body = saltrune::vReadModuleConfig(fp, CONFIG_MAX);

    // Function statics are built when control reaches them, so _iMyMSQID is read after
    // Module_Starter has run, not at program start.
    static SystemEzIo io(_iMyMSQID);
    static SparkplugEz ez(io, _iMyMSQID);
    g_pEz = &ez;
    // g_pEz is set first, so a SIGPIPE arriving around this point lands either in the early flag,
    // which is moved over here, or directly in ez.
    if (g_bEarlySigpipe.exchange(false)) ez.sigpipe.store(true);
    if (ez.iConfigure(body) != 0) {
        std::fclose(log);
        io.vEnd(1);
        return 1;
    }
    vVxDiagLog(DIAG_STATUS, "SparkplugBEz Configured");
    if (const int e = saltrune::iStartThread(pControlThread, CONTROL_STACK, &ez); e != 0) {
        // The thread start returns its error code, while %m prints errno.
        errno = e;
        std::fprintf(log, "Failed to start background thread: %m\n");
        std::fclose(log);
        io.vEnd(1);
        return 1;
    }
    std::fclose(log);
    ez.vStartClient();
    while (ez.bTick()) saltrune::vDrainSignalLog();
    return 0;
}

}  // namespace spbez
