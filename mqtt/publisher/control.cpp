// The control thread's answers (message type 4000) and the debug file.
#include <cstdio>
#include <string>

#include "control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"

namespace rbepub {

namespace {
constexpr uint32_t STRAY_PAUSE_MS = 20;
}  // namespace

// Each row is put together in two pieces because both go through the same 256-byte buffer.
// snprintf cuts a longer piece and still terminates it, so a long RTU name can't overrun the line.
std::string RbePublisher::sDebugTable() const {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "MqttPublisher has %d RTUs\n\n", static_cast<int>(rtus.size()));
    out += line;
    out += "Name  [chan/rtu] DelayBirth:Cnt PreventRBE LastStat:Addr MSQIDs\n";
    for (const RtuInfo& r : rtus) {
        std::snprintf(line, sizeof line, "%-15s[%2d,%03d] %s %d %s ", r.sName.c_str(), r.uChannel, r.uRtu,
                      r.bDelayBirth ? "YES" : "NO ", r.uDelayCount, r.bPreventRbe ? "YES" : "NO ");
        out += line;
        std::snprintf(line, sizeof line, "%d %d %d/%d/%d\n", r.lLastStatus, r.lNextRbe, r.dbm.iKnown(),
                      r.scan.iKnown(), r.task.iKnown());
        out += line;
    }
    return out;
}

void RbePublisher::vWriteDebugFile() {
    const std::string text = sDebugTable();
    io.iWriteFile(saltrune::sSysPath("/home/saltrune/MQRBE_DBG.txt"),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644, false);
}

// The hooks capture p by reference, so the publisher must outlive the control service that holds
// them.
saltrune::ControlHooks xControlHooks(RbePublisher& p) {
    saltrune::ControlHooks h;
    h.own = [&p](ModuleMessage* m, size_t uLen) -> size_t {
        // The reply bit is masked off first, so the command matches with or without it. Any other
        // command goes back to the service as not handled here.
        if ((m->uCmd & ~MSG_REPLY) != CMD_TERMINATE) return saltrune::CONTROL_NOT_OWN;
        saltrune::ByteReader r(m->abData, ModuleMessage::uSent(uLen));
        const uint32_t guard = r.u32();
        // A message too short for the guard word fails in bOk and is refused like a wrong guard.
        if (!r.bOk() || guard != TERMINATE_MAGIC) {
            vVxDiagLog(DIAG_STATUS, "BAD Magic Number 0x%x", guard);
            const size_t n = saltrune::uMakeError(m, p._iMyMSQID, ERR_BAD_MAGIC);
            if (!p.b.bBadGuardKeepsReply) m->uCmd &= ~MSG_REPLY;
            return n;
        }
        // The stop comes before the wait and the end after it, which leaves the main loop
        // uStopWaitMs to notice bStopping and wind down.
        p.vStop();
        p.io.vSleepMs(p.b.uStopWaitMs);
        if (p.b.bStopLog) vVxDiagLog(DIAG_DISPLAY, "CMD_TERMINATE in CheckMessages");
        p.io.vEnd(0);
        return 0;
    };
    h.modStat = [&p](ModuleMessage* m) -> size_t {
        vVxDiagLog(DIAG_DUMP, "Module status of 0 being returned.");
        m->vSetWord0(p.lLinkState());
        return uSendLen(4);
    };
    if (p.b.bDebugFile) h.afterSetDiag = [&p] { p.vWriteDebugFile(); };
    h.strayReply = [&p](ModuleMessage* m, size_t uLen) {
        // The main thread waits for it (its name requests use type 4000).
        p.io.iSend(p._iMyMSQID, *m, uLen, true);
        vVxDiagLog(DIAG_DISPLAY, "Captured wrong message, resending");
        // Gives the main thread time to take the message before this thread can pick it up again.
        p.io.vSleepMs(STRAY_PAUSE_MS);
    };
    return h;
}

}  // namespace rbepub
