/*
 * Runs the publisher process from its arguments to its exit. The runtime starter supplies the
 * configuration file, whose bytes are read into memory before the publisher object exists. A
 * second thread then serves control requests on that same object, while this thread configures it
 * with iStart and turns its loop until bTurn returns false.
 */
#include "run.hpp"

#include <csignal>
#include <cstdio>
#include <vector>

#include "json_control.hpp"
#include "json_publisher.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "extra_io.hpp"
#include "system_io.hpp"

namespace jsonpub {

namespace {

uint8_t _abDiagMask[DIAG_MASK_BYTES];
constexpr size_t CONTROL_STACK = 4 * CONTROL_THREAD_STACK;

void vfMySigHandler(int iSig) {
    if (iSig == SIGPIPE) vVxDiagLog(DIAG_STATUS, "Detected SIGPIPE");
}

void* pControlThread(void* arg) {
    auto* p = static_cast<JsonPublisher*>(arg);
    static const saltrune::ControlService svc(xControlHooks(*p));
    svc.vRun(false);
}

}  // namespace

int iRunJsonPublisher(int argc, char** argv) {
    if (argc < 5) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Not enough parameters\n");
        std::printf("usage: JsonPublisher ParentMSQID JsonPublisher? DbgLvl JSONPUB?\n");
        return 0;
    }
    _pDiagMask = _abDiagMask;
    vVxDiagLog(DIAG_DISPLAY, "JsonPublisher starting");
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    struct sigaction sa {};
    sa.sa_handler = vfMySigHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    const std::vector<uint8_t> body = saltrune::vReadModuleConfig(fp);

    // Static storage keeps these objects alive beyond this stack frame, since the control thread
    // holds a pointer to pub.
    static rbepub::SystemIo io(_iMyMSQID);
    static SystemExtraIo extra;
    static JsonPublisher pub(io, extra, _iMyMSQID);
    // The thread starts before iStart, so its hooks can run while pub is still being configured.
    if (saltrune::iStartThread(pControlThread, CONTROL_STACK, &pub) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread: %m");
        io.vEnd(1);
        return 1;
    }
    if (pub.iStart(StartArgs{argv[2], argv[4]}, body) != 0) return 1;
    while (pub.bTurn()) saltrune::vDrainSignalLog();
    return 0;
}

}  // namespace jsonpub
