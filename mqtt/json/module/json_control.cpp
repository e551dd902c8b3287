#include "json_control.hpp"

#include "saltrune/diag.hpp"

namespace jsonpub {

namespace {
constexpr uint32_t STOP_WAIT_MS = 2000;
constexpr uint32_t STRAY_PAUSE_MS = 10;
}  // namespace

saltrune::ControlHooks xControlHooks(JsonPublisher& p) {
    saltrune::ControlHooks h;
    h.own = [&p](ModuleMessage* m, size_t uLen) -> size_t {
        if ((m->uCmd & ~MSG_REPLY) != CMD_TERMINATE) return saltrune::CONTROL_NOT_OWN;
        saltrune::ByteReader r(m->abData, ModuleMessage::uSent(uLen));
        const uint32_t guard = r.u32();
        if (!r.bOk() || guard != TERMINATE_MAGIC) {
            vVxDiagLog(DIAG_STATUS, "BAD Magic Number 0x%x", guard);
            return saltrune::uMakeError(m, p._iMyMSQID, ERR_BAD_MAGIC);
        }
        p.vStop();
        p.io.vSleepMs(STOP_WAIT_MS);
        vVxDiagLog(DIAG_STATUS, "Exiting");
        p.io.vEnd(0);
        return 0;
    };
    h.modStat = [](ModuleMessage* m) -> size_t {
        m->vSetWord0(0);
        return uSendLen(4);
    };
    h.strayReply = [&p](ModuleMessage* m, size_t uLen) {
        // The main thread waits for it on the same message type.
        p.io.iSend(p._iMyMSQID, *m, uLen, true);
        p.io.vSleepMs(STRAY_PAUSE_MS);
    };
    return h;
}

}  // namespace jsonpub
