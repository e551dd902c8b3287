/*
 * Brings the process up in a fixed order, then ticks the publisher until its loop reports the end.
 * The log file must open before Module_Starter runs; signal handlers and the configuration follow.
 * The publisher finishes its start-up before the control thread exists, so start-up has the object
 * to itself; afterwards both threads share it. Signals reach the loop through two atomics whose
 * addresses the publisher is given.
 */
#include "run.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"
#include "spb_publisher.hpp"
#include "system_bridge_io.hpp"
#include "system_io.hpp"

namespace spbpub {

namespace {

uint8_t _abDiagMask[DIAG_MASK_BYTES];
constexpr size_t CONTROL_STACK = 4 * CONTROL_THREAD_STACK;

// Handlers only note the signal; the main loop acts on it.
std::atomic<int> g_iStopSignal{0};
std::atomic<int> g_iPipe{0};
// A signal handler may only touch lock-free atomics: one with a lock inside could deadlock if the
// signal arrived while that lock was held.
static_assert(std::atomic<int>::is_always_lock_free);

void vfMySigHandler(int iSig) {
    switch (iSig) {
        case SIGPIPE: g_iPipe.store(1); break;
        case SIGCHLD: break;  // the loop reaps its child
        default: g_iStopSignal.store(iSig); break;
    }
}

void* pControlThread(void* arg) {
    auto* p = static_cast<SparkplugPublisher*>(arg);
    static const saltrune::ControlService svc(xControlHooks(*p));
    svc.vRun(true);
}

// nanosleep writes the time left back into t, so a signal does not cut the nap short. 50 becomes 0
// s and 50,000,000 ns.
void vNap(long lMs) {
    timespec t{lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

int iRunSparkplugPublisher(int argc, char** argv) {
    if (argc < 5) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Not enough parameters\n");
        std::printf("usage: SparkplugPublisher ParentMSQID ServiceName DebugLevel LogName\n");
        return 0;
    }
    _pDiagMask = _abDiagMask;
    vNap(3);
    vVxDiagLog(DIAG_STATUS, "SparkplugPublisher starting");
    const std::string logPath = saltrune::sServiceLogPath(argv[2]);
    const int logFd = saltrune::iOpenServiceLog(argv[2]);
    if (logFd < 0) {
        vVxDiagLog(DIAG_FATAL, "ERROR: Could not open %s: %m", logPath.c_str());
        return 1;
    }
    vNap(50);
    vVxDiagLog(DIAG_STATUS, "SparkplugPublisher Call ModStarter %d", std::atoi(argv[1]));
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    struct sigaction sa {};
    // sa_flags stays 0, without SA_RESTART, so blocking calls can return EINTR when one of these
    // signals arrives.
    sa.sa_handler = vfMySigHandler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGQUIT}) sigaction(sig, &sa, nullptr);

    // The whole file, its header included.
    if (fp) std::rewind(fp);
    const std::vector<uint8_t> file = saltrune::vReadModuleConfig(fp, CONFIG_FILE_MAX);

    // Static because the control thread keeps a pointer to pub beyond this frame. They are built
    // when this line is reached, so they take the queue id as it stands after Module_Starter.
    static rbepub::SystemIo io(_iMyMSQID);
    static SystemBridgeIo bio;
    static SparkplugPublisher pub(io, bio, _iMyMSQID);
    pub.pSignalStop = &g_iStopSignal;
    pub.pSignalPipe = &g_iPipe;
    if (pub.iStart(StartArgs{argv[2], argv[4]}, file) != 0) return 1;
    // rc is the error number itself, which is why strerror gets rc and not errno.
    if (const int rc = saltrune::iStartThread(pControlThread, CONTROL_STACK, &pub); rc != 0) {
        const std::string text = std::string("Failed to start background thread: ") + std::strerror(rc) + "\n";
        if (write(logFd, text.data(), text.size()) < 0) {
            // The log line below says it as well.
        }
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread: %s", std::strerror(rc));
        close(logFd);
        io.vEnd(1);
        return 1;
    }
    close(logFd);
    while (pub.bTick()) saltrune::vDrainSignalLog();
    return 0;
}

}  // namespace spbpub
