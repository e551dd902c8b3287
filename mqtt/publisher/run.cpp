#include "run.hpp"

#include <csignal>
#include <cstdio>
#include <vector>

#include "control.hpp"
#include "publisher.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "system_io.hpp"

namespace rbepub {

namespace {

uint8_t _abDiagMask[DIAG_MASK_BYTES];
// The configuration is a header, a 4-byte entry per RTU and a state topic.
// Room for the control thread's logging and the debug table.
constexpr size_t CONTROL_STACK = 4 * CONTROL_THREAD_STACK;

void vNoAction(int) {}

void* pControlThread(void* arg) {
    auto* p = static_cast<RbePublisher*>(arg);
    static const saltrune::ControlService svc(xControlHooks(*p));
    svc.vRun(true);
}

}  // namespace

int iRunPublisher(rbe::Build eBuild, int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    struct sigaction sa {};
    sa.sa_handler = vNoAction;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);

    const std::vector<uint8_t> body = saltrune::vReadModuleConfig(fp);

    static SystemIo io(_iMyMSQID);
    static RbePublisher pub(xBuildInfo(eBuild), io, _iMyMSQID);
    const StartArgs args{argv[2], argv[4]};
    if (pub.iStart(args, body) != 0) return RbePublisher::END_FAILED;
    if (saltrune::iStartThread(pControlThread, CONTROL_STACK, &pub) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        io.vEnd(RbePublisher::END_FAILED);
        return RbePublisher::END_FAILED;
    }
    pub.iSubscribeAll();
    while (pub.bPass()) {
        saltrune::vDrainSignalLog();
    }
    return 0;
}

}  // namespace rbepub
