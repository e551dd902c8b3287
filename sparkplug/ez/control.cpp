// The control thread's answers: the runtime's standard codes, the status
// word from the connection flag, the module's stop.
#include "ez.hpp"
#include "saltrune/diag.hpp"

namespace spbez {

saltrune::ControlHooks SparkplugEz::xControlHooks() {
    saltrune::ControlHooks h;
    h.modStat = [this](ModuleMessage* m) {
        m->vSetWord0(iStatusWord(connected.load()));
        statusAsked.store(1);
        return uSendLen(4);
    };
    h.stop = [this](ModuleMessage*) {
        vStop();
        io.vSleepMs(STOP_WAIT_MS);
        vVxDiagLog(DIAG_DISPLAY, "Exiting");
        io.vEnd(0);
    };
    // The main loop may be waiting on type 4000 for the RTU task's name
    // reply; a reply that nobody waits for is dropped, or it would circle
    // for ever.
    h.strayReply = [this](ModuleMessage* m, size_t uLen) {
        if (!awaitingReply.load()) {
            vVxDiagLog(DIAG_DUMP, "Dropped reply 0x%x from %d", m->uCmd, m->iReplyId);
            return;
        }
        io.vSleepMs(STRAY_PAUSE_MS);
        io.iSend(_iMyMSQID, *m, uLen, false);
    };
    return h;
}

}  // namespace spbez
