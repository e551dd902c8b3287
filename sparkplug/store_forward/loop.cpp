// The main loop: a tick every 240 ms, the log channel of type 2222, and a
// cycle over the RTUs every Pace * 4 + 1 ticks.
#include <cerrno>
#include <cstring>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "store_forward.hpp"

namespace snf {

// Handles one message of the parent type, whether it was met by vDrainLogChannel or by the reads
// around a delivery. uLen is the size lRecv returned; uSent turns it into the count of data bytes
// that bounds the reads below.
void StoreAndForward::vLogChannel(const ModuleMessage& m, size_t uLen) {
    saltrune::ByteReader r = m.received(uLen);
    const size_t have = ModuleMessage::uSent(uLen);
    switch (m.uCmd) {
    case CMD_SPB_LOG: {
        const uint32_t lvl = uDiagClamp(static_cast<uint32_t>(r.i32()));
        // The text follows the 4-byte level: 10 data bytes leave at most 6 characters, fewer if a
        // zero comes first. It is logged through "%s" so that percent signs in it are not taken as
        // formats.
        const size_t k = have > 4 ? have - 4 : 0;
        const char* p = reinterpret_cast<const char*>(m.abData) + 4;
        const std::string text(p, strnlen(p, k));
        vVxDiagLog(static_cast<uint16_t>(lvl), "%s", text.c_str());
        break;
    }
    case CMD_SPB_HEXDUMP: {
        // The count is byte 4 and the data starts at byte 5. The sender's count is capped by what
        // arrived: a count of 32 in a 15-byte message dumps 10 bytes.
        r.bSkip(4);
        const uint8_t count = r.u8();
        if (!r.bOk()) break;
        const size_t room = have > 5 ? have - 5 : 0;
        vVxDiagHex(DIAG_STATUS, m.abData + 5, static_cast<uint16_t>(count < room ? count : room));
        break;
    }
    case CMD_SPB_HELLO:
        vVxDiagLog(DIAG_STATUS, "StoreAndForward got Cmd=0x%x lVal=%d CmdResp=%d MyID=%d", m.uCmd, r.i32(),
                   m.iReplyId, _iMyMSQID);
        break;
    default:
        vVxDiagLog(DIAG_DUMP, "Type 2222 Cmd=0x%x from %d passed over", m.uCmd, m.iReplyId);
        break;
    }
}

void StoreAndForward::vDrainLogChannel() {
    ModuleMessage& m = *_pMsg;
    // Bounded, so a flood of log lines cannot hold the cycle.
    for (int k = 0; k < LOG_LINES_PER_TICK; ++k) {
        const ssize_t n = io.lRecv(m, MSG_TEXT_MAX, MT_SPB_PARENT, true, 0);
        if (n < 0) {
            // errno must be tested straight after lRecv, before another call can change it. A
            // vanished queue ends the process; other failures only end this drain.
            if (saltrune::bQueueGone(errno)) vEndProcess(0);
            return;
        }
        vLogChannel(m, static_cast<size_t>(n));
    }
}

// Returns false only once bEnded is set, which ends the main loop. While bStopping() holds, ticks
// just sleep and return, with no draining and no storing.
bool StoreAndForward::bTick() {
    if (bEnded) return false;
    io.vSleepMs(TICK_MS);
    if (bStopping()) return !bEnded;
    vDrainLogChannel();
    if (bEnded) return false;
    if (rtus.empty()) {
        vVxDiagLog(DIAG_STATUS, "Did not find any RTUs for RBE Data");
        io.vSleepMs(NO_RTU_NAP_MS);
        return !bEnded;
    }
    // With a pacing of 5 the limit is 20: twenty ticks only count, the twenty-first runs the
    // cycle, about 5 seconds at 240 ms each. A pacing of 0 runs it on every tick.
    if (uTicks++ >= cfg.uPacingSec * 4) {
        uTicks = 0;
        vCycle();
    }
    return !bEnded;
}

// The port is tested once per cycle so that all RTUs act on the same answer. Ending and stopping
// are checked again before each RTU, since a step can take long.
void StoreAndForward::vCycle() {
    bool bEstablished = false;
    if (watch.eWatch == Watch::Port) bEstablished = bPortEstablished();
    for (size_t i = 0; i < rtus.size() && !bEnded && !bStopping(); ++i) {
        if (watch.eWatch == Watch::Port) vPortStep(i, bEstablished);
        else vCycleStep(i);
    }
}

void StoreAndForward::vPortStep(size_t i, bool bEstablished) {
    SnfRtu& r = rtus[i];
    if (!bEstablished) {
        // The first RTU's flag stands for the whole port. With three RTUs, step 0 logs the loss
        // and clears all flags, so steps 1 and 2 and later cycles stay quiet until the port is
        // back.
        if (rtus.front().bConnected)
            vVxDiagLog(DIAG_STATUS, "Port0 %d not ESTABLISHED for %d RTUs", cfg.wPort, static_cast<int>(rtus.size()));
        for (SnfRtu& e : rtus) e.bConnected = 0;
        lStoreRbe(i, 0);
        return;
    }
    // The second argument is 1 when the watched side is up or nothing is watched, and 0 when it
    // could not be confirmed. Here storing comes before the delivery.
    if (cfg.wOperationMode == 1) lStoreRbe(i, 1);
    if (!r.bConnected) {
        vAutoDelivery(i, "Port " + std::to_string(cfg.wPort));
        r.bConnected = 1;
    } else {
        vCheckNewDay(r, uNowSeconds());
    }
}

// Handles one RTU for the watch kinds other than Port. Only Watch::Process leaves the switch and
// goes on to the code below it.
void StoreAndForward::vCycleStep(size_t i) {
    SnfRtu& r = rtus[i];
    switch (watch.eWatch) {
    case Watch::Nothing:
        vVxDiagLog(DIAG_DISPLAY, "Calling StoreRbe(%d) i=%d/%d", r.uRtu, static_cast<int>(i), static_cast<int>(rtus.size()));
        lStoreRbe(i, 1);
        return;
    case Watch::Off: return;
    case Watch::Unknown: saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: No process to monitor named %s",
                                                sMonitor.c_str()); return;
    case Watch::Port: return;  // served by vPortStep
    case Watch::MbTcpSlave: {
        const int32_t q = iFindMbTcpSlave();
        if (q < 0) {
            lStoreRbe(i, 0);
            return;
        }
        // Asked without a reply: the answer would only circulate on the queue.
        ModuleMessage& m = *_pMsg;
        // The shared buffer may still hold an earlier log message, so it is cleared before the
        // request is built.
        m = ModuleMessage{};
        // A successful send is the only sign of life taken from the slave.
        if (io.iSend(q, m, saltrune::control::uModStatShortRequest(m, MT_CONTROL, -1), false) != 0) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Sending CMD_MOD_STAT to %s: %m", sWatchedName.c_str());
            r.bConnected = 0;
            lStoreRbe(i, 0);
            return;
        }
        vCheckNewDay(r, uNowSeconds());
        if (!r.bConnected) vAutoDelivery(i, sWatchedName);
        r.bConnected = 1;
        // Any nonzero mode stores here, while the Port and Process paths store only in mode 1.
        if (cfg.wOperationMode != 0) lStoreRbe(i, 1);
        return;
    }
    case Watch::Process: break;
    }
    // A negative id means the process is not located yet; one search is made per step, and without
    // a result nothing is stored for this RTU.
    if (iWatchedQid < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Still looking for %s ID", sMonitor.c_str());
        vFindWatched();
        if (iWatchedQid < 0) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Still no ID for %s", sMonitor.c_str());
            return;
        }
    }
    const int st = iAskWatched(i);
    if (bEnded) return;
    // Of the negative results only -2 clears bConnected. After another one the RTU still counts as
    // connected, so the next good answer does not trigger a delivery.
    if (st < 0) {
        if (st == -2) r.bConnected = 0;
        lStoreRbe(i, 0);
        return;
    }
    if (st == 0) {
        r.bConnected = 0;
        lStoreRbe(i, 0);
        return;
    }
    vCheckNewDay(r, uNowSeconds());
    if (!r.bConnected) vAutoDelivery(i, sWatchedName);
    r.bConnected = 1;
    if (cfg.wOperationMode == 1) lStoreRbe(i, 1);
}

}  // namespace snf
