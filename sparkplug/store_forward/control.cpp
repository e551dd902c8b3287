#include "control.hpp"

#include "saltrune/diag.hpp"

namespace snf {

namespace {
constexpr uint32_t STOP_WAIT_MS = 2000;
}  // namespace

saltrune::ControlHooks xControlHooks(StoreAndForward& s) {
    // The runtime's terminate guard; CMD_MOD_STAT answers 0.
    saltrune::ControlHooks h;
    h.uBadGuardLevel = DIAG_STATUS;
    h.stop = [&s](ModuleMessage*) {
        s.vStop();
        s.io.vSleepMs(STOP_WAIT_MS);
        vVxDiagLog(DIAG_DISPLAY, "Exiting");
        s.io.vEnd(0);
    };
    h.strayReply = [&s](ModuleMessage* m, size_t uLen) {
        // The main thread waits for it on the same type; a late one that
        // nobody waits for is dropped instead of circulating.
        if (!s.bAwaitingControl.load()) {
            vVxDiagLog(DIAG_DUMP, "Late reply 0x%x from %d dropped", m->uCmd, m->iReplyId);
            return;
        }
        s.io.iSend(s._iMyMSQID, *m, uLen, true);
        s.io.vSleepMs(PUT_BACK_PAUSE_MS);
    };
    return h;
}

}  // namespace snf
