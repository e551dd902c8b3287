#include "control.hpp"

#include "saltrune/diag.hpp"

namespace spbpub {

namespace {
constexpr uint32_t STOP_WAIT_MS = 2000;
}  // namespace

saltrune::ControlHooks xControlHooks(SparkplugPublisher& p) {
    saltrune::ControlHooks h;
    h.modStat = [&p](ModuleMessage* m) -> size_t { return p.uModStat(m); };
    h.stop = [&p](ModuleMessage*) {
        // The main loop tells the bridge at its next tick.
        p.vStop();
        p.io.vSleepMs(STOP_WAIT_MS);
        vVxDiagLog(DIAG_DISPLAY, "Exiting");
        p.io.vEnd(0);
    };
    // No wait of the main loop takes type 4000 once this thread runs (the
    // RTU names are asked before): a reply put back would only circle.
    h.strayReply = [](ModuleMessage* m, size_t) {
        vVxDiagLog(DIAG_DUMP, "Stray reply 0x%x on the control queue dropped", m->uCmd);
    };
    return h;
}

}  // namespace spbpub
