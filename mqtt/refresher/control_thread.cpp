// The control thread: module control on message type 4000.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "refresher.hpp"
#include "refresher_module.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

namespace {

constexpr int STOP_GRACE_S = 5;  // the pass under way ends before the queue goes

[[noreturn]] void vStop(ModuleMessage*) {
    std::atomic_ref<uint8_t>(_fReconfigure).store(1, std::memory_order_relaxed);
    timespec t{STOP_GRACE_S, 0};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    saltrune::iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_STATUS, "RbeRefresher exiting");
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

void* CheckMessagesLocal(void*) {
    static const saltrune::ControlService svc(refresher::xControlHooks(vStop));
    svc.vRun();
}
