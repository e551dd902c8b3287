#include "json_control.hpp"

#include "saltrune/diag.hpp"

namespace jsonpub {

namespace {
constexpr uint32_t STOP_WAIT_MS = 2000;
constexpr uint32_t STRAY_PAUSE_MS = 10;
}  // namespace

saltrune::ControlHooks xControlHooks(JsonPublisher& p) {
    // The runtime's terminate guard and module status (0); the stop and the
    // replies of the main thread's waits are the module's own.
    saltrune::ControlHooks h;
    h.uBadGuardLevel = DIAG_STATUS;
    h.stop = [&p](ModuleMessage*) {
        p.vStop();
        p.io.vSleepMs(STOP_WAIT_MS);
        vVxDiagLog(DIAG_DISPLAY, "Exiting");
        p.io.vEnd(0);
    };
    h.strayReply = [&p](ModuleMessage* m, size_t uLen) {
        // The main thread waits for it on the same message type.
        p.io.iSend(p._iMyMSQID, *m, uLen, true);
        p.io.vSleepMs(STRAY_PAUSE_MS);
    };
    return h;
}

}  // namespace jsonpub
