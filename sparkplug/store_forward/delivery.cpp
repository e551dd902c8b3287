// The delivery of what was stored, once per RTU when the watched process
// is back: a replay request to a publisher, or the reconnect script.
#include <cerrno>
#include <cstring>

#include "saltrune/clients/spb_bridge.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "store_forward.hpp"

namespace snf {

namespace {
// One row per JSON delivery technique; vAutoDelivery finds the publisher's queue by sName, and
// sDone appears only in the closing log line.
struct JsonTarget {
    uint16_t uTechnique;
    const char* sName;
    const char* sMarker;  // created first; empty: none
    const char* sDone;
};
// Rows are picked by position, not by searching uTechnique, so their order must follow the numeric
// order of the DELIVER_JSON_ constants without gaps.
constexpr JsonTarget JSON_TARGETS[] = {
    {DELIVER_JSON_LEG0, "JSON_Leg0", "/tmp/saltrune/JSON_0.sh", "JSON_0"},
    {DELIVER_JSON_PUB0, "JsonPublisher0", "", "JSON_0"},
    {DELIVER_JSON_PUB1, "JsonPublisher1", "", "JSON_1"},
};
constexpr size_t HISTORICAL_PAYLOAD = 12;  // four words and the pad the receivers count
}  // namespace

// Builds the request in the shared *_pMsg, sends it to iQid, pauses, then reads at most one
// message into the same buffer, so whatever *_pMsg held before is lost.
void StoreAndForward::vSendHistorical(size_t i, int32_t iQid) {
    const SnfRtu& r = rtus[i];
    ModuleMessage& m = *_pMsg;
    // Only the low 16 bits of the pacing travel: 65541 would go out as 5.
    const saltrune::spb::SpbHistorical h{r.uChan, r.uRtu, cfg.wDaysToRetain,
                                         static_cast<uint16_t>(cfg.uPacingSec & 0xFFFF)};
    const size_t uSend = saltrune::spb::uBuildHistorical(m, h, _iMyMSQID, MT_SPB_PARENT, HISTORICAL_PAYLOAD);
    if (io.iSend(iQid, m, uSend, true) != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Sending CMD_SPB_HISTORICAL to %d: %m", iQid);
        return;
    }
    io.vSleepMs(HISTORICAL_SETTLE_MS);
    // The answer is not examined; a log line met instead is still logged.
    const ssize_t n = io.lRecv(m, MSG_TEXT_MAX, MT_SPB_PARENT, true, 0);
    if (n >= 0 && !(m.uCmd & MSG_REPLY)) vLogChannel(m, static_cast<size_t>(n));
}

// Called by vPortStep and vCycleStep when the link is up and the RTU's bConnected is still 0.
// Failures leave the switch with break rather than return, so each outcome ends with bConnected
// set and delivery is not tried again until something clears that flag.
void StoreAndForward::vAutoDelivery(size_t i, const std::string& sName) {
    SnfRtu& r = rtus[i];
    vVxDiagLog(DIAG_STATUS, "%s is connected (%d/%d Delivery=%d)", sName.c_str(), r.bConnected, static_cast<int>(i),
               cfg.wDeliveryMode);
    // Takes one message off the parent type before a request is sent; a leftover reply is dropped,
    // anything else goes to the log channel.
    auto vTakeOne = [this] {
        ModuleMessage& m = *_pMsg;
        const ssize_t n = io.lRecv(m, MSG_TEXT_MAX, MT_SPB_PARENT, true, 0);
        if (n >= 0 && !(m.uCmd & MSG_REPLY)) vLogChannel(m, static_cast<size_t>(n));
    };
    // Writes an empty file at the path sPath maps to; on false the caller skips the request
    // altogether.
    auto bMarker = [this](const char* sAbsolute) {
        const std::string p = sPath(sAbsolute);
        if (io.iWriteFile(p, {}, 0644, false) == 0) return true;
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: could not create %s: %m", p.c_str());
        return false;
    };
    const uint16_t t = cfg.wDeliveryMode;
    switch (t) {
    case DELIVER_NONE: vVxDiagLog(DIAG_STATUS, "No Automatic delivery of Stored Data"); break;
    // Nothing is sent for these two modes, but they still mark the RTU connected; without the
    // cases they would be logged as unknown techniques.
    case 1:
    case 3: break;
    case DELIVER_SPARKPLUG: {
        // The second name is looked up only when the first has no queue.
        int32_t q = io.iFindRoot("SparkplugBEz");
        if (q < 0) q = io.iFindRoot("SparkplugPublisher0");
        if (q < 0) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: did not get MSQID for SparkplugPublisher0");
            break;
        }
        vVxDiagLog(DIAG_STATUS, "Forcing Undelivered RBE data via %s (%d) RTU=%s", "SparkPlugB", q, r.sName.c_str());
        if (!bMarker("/tmp/saltrune/Sparkplug.sh")) break;
        vTakeOne();
        vSendHistorical(i, q);
        vVxDiagLog(DIAG_STATUS, "SparkplugB processed CMD_SPB_HISTORICAL request");
        break;
    }
    case DELIVER_SCRIPT: {
        // strnlen bounds the read, so a script that fills the whole array without a terminating
        // zero is still taken correctly. The command runs once per call: three RTUs coming back
        // start it three times.
        const std::string cmd(cfg.acReconnectScript, strnlen(cfg.acReconnectScript, sizeof cfg.acReconnectScript));
        vVxDiagLog(DIAG_STATUS, "Re-Established, Running %s bash script", cmd.c_str());
        // The operator's configured script, as configured; nothing of the
        // unit's data goes into its text.
        if (!cmd.empty() && io.iRunProgram({"sh", "-c", cmd}) != 0)
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: reconnect script <%s> failed", cmd.c_str());
        break;
    }
    case DELIVER_JSON_LEG0:
    case DELIVER_JSON_PUB0:
    case DELIVER_JSON_PUB1: {
        // With t equal to DELIVER_JSON_LEG0 the index is 0, the first row; the case labels above
        // keep other techniques away from the table.
        const JsonTarget& j = JSON_TARGETS[t - DELIVER_JSON_LEG0];
        const int32_t q = io.iFindRoot(j.sName);
        if (q < 0) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: did not get MSQID for %s", j.sName);
            break;
        }
        vVxDiagLog(DIAG_STATUS, "Forcing Undelivered RBE data via %s (%d)", j.sName, q);
        // A row with an empty marker skips both the file and the extra read.
        if (*j.sMarker) {
            if (!bMarker(j.sMarker)) break;
            vTakeOne();
        }
        vSendHistorical(i, q);
        vVxDiagLog(DIAG_STATUS, "%s processed CMD_SPB_HISTORICAL request", j.sDone);
        // An RTU that already has a current file gets the path for the present day; an empty
        // sCurFile stays empty.
        if (!r.sCurFile.empty()) r.sCurFile = sDayPath(r, uNowSeconds());
        break;
    }
    default: saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Unknown Delivery Technique %d", t); break;
    }
    r.bConnected = 1;
}

}  // namespace snf
