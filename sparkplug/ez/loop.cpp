// The main loop: the client's log channel, its hello, the relay of history
// requests, and the check counter.
#include <cerrno>
#include <cstring>
#include <vector>

#include "ez.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/clients/spb_bridge.hpp"

namespace spbez {

namespace spb = saltrune::spb;

// Replaces last.sPassword wherever it occurs in s, which is a copy, so the caller's text stays as
// it was. A password shorter than PASSWORD_MASK_MIN leaves the text unchanged.
std::string SparkplugEz::sMasked(std::string s) const {
    const std::string& pw = last.sPassword;
    if (pw.size() < PASSWORD_MASK_MIN) return s;
    // The search resumes behind the mask just written, so a password that is itself part of the
    // mask cannot match there again and loop for ever.
    for (size_t at = s.find(pw); at != std::string::npos; at = s.find(pw, at + std::strlen(PASSWORD_MASK)))
        s.replace(at, pw.size(), PASSWORD_MASK);
    return s;
}

void SparkplugEz::vClientLog(const ModuleMessage& m, size_t uLen) {
    int32_t iLevel = 0;
    if (m.uCmd == CMD_SPB_LOG) {
        std::string text;
        if (!spb::bParseLog(m, uLen, iLevel, text)) return;
        const uint16_t uLevel = static_cast<uint16_t>(uDiagClamp(static_cast<uint16_t>(iLevel)));
        vVxDiagLog(uLevel, "%s", sMasked(text).c_str());
        return;
    }
    std::vector<uint8_t> bytes;
    if (!spb::bParseHexDump(m, uLen, iLevel, bytes)) {
        vVxDiagLog(DIAG_ERROR, "ERROR: hex dump from PellarLink without its bytes (%zu)", uLen);
        return;
    }
    vVxDiagHex(static_cast<uint16_t>(uDiagClamp(static_cast<uint16_t>(iLevel))), bytes.data(),
               static_cast<uint16_t>(bytes.size()));
}

// Answers the requester first, then relays the same message to the client. The answer therefore
// tells only whether a client queue is known, not whether the relay succeeded. The caller's m is
// changed: its type and reply field are overwritten for the relay.
void SparkplugEz::vHistoric(ModuleMessage& m, size_t uLen) {
    const bool bKnown = iClientQid >= 0;
    if (m.iReplyId != -1) {
        // The answer is built in pWork because m still holds the payload to be relayed.
        ModuleMessage& a = *pWork;
        a.lType = m.lType;
        a.uCmd = CMD_SPB_HISTORIC | MSG_REPLY | (bKnown ? 0 : MSG_ERROR);
        a.iReplyId = _iMyMSQID;
        a.vSetWord0(bKnown ? 0 : ERR_NOT_SUPPORTED);
        if (io.iSend(m.iReplyId, a, uSendLen(4), true) != 0)
            vVxDiagLog(DIAG_ERROR, "ERROR: 601 answer to %d lost: %m", m.iReplyId);
    }
    if (!bKnown) {
        vVxDiagLog(DIAG_STATUS, "CMD_SPB_HISTORIC not relayed: PellarLink has not said hello");
        return;
    }
    m.lType = MT_SPB_REQUEST;
    m.iReplyId = -1;
    if (io.iSend(iClientQid, m, uLen, true) != 0) {
        // Kept before logging, since the log call may change errno and the test below depends on
        // it.
        const int e = errno;
        vVxDiagLog(DIAG_ERROR, "ERROR: CMD_SPB_HISTORIC to PellarLink @%d: %m", iClientQid);
        // Its queue is gone with it.
        if (e == EIDRM || e == EINVAL) iClientQid = -1;
    }
}

void SparkplugEz::vServe(ModuleMessage& m, size_t uLen) {
    switch (m.uCmd) {
        case CMD_SPB_LOG:
        case CMD_SPB_HEXDUMP:
            vClientLog(m, uLen);
            break;
        case CMD_SPB_HELLO: {
            int32_t iQid = -1, iValue = 0;
            if (!spb::bParseHello(m, uLen, iQid, iValue) || iQid < 0) {
                vVxDiagLog(DIAG_ERROR, "ERROR: hello without a queue (%d)", m.iReplyId);
                break;
            }
            iClientQid = iQid;
            vVxDiagLog(DIAG_STATUS, "SparkplugB got Cmd=0x%x lVal=%d CmdResp=%d MyID=%d", m.uCmd, iValue, iQid,
                       _iMyMSQID);
            // The queue is used even when no pid is found for it; iRecordedPid changes only when
            // bIsClient also confirms the process.
            const pid_t pid = io.iQueueOwnerPid(iQid);
            if (pid > 1 && io.bIsClient(pid, sConfigPath)) iRecordedPid = pid;
            break;
        }
        case CMD_SPB_HISTORIC:
            vHistoric(m, uLen);
            break;
        default:
            // CMD_SPB_HISTORICAL, CMD_FILE_READY and the rest: not this module's.
            vVxDiagLog(DIAG_DUMP, "Dropped 0x%x from %d", m.uCmd, m.iReplyId);
            break;
    }
}

// One pass of the loop; false only when the module's own queue is gone. While stopping it returns
// true without reading the queue or running the checks.
bool SparkplugEz::bTick() {
    io.vSleepMs(TICK_MS);
    if (sigpipe.exchange(false)) vVxDiagLog(DIAG_STATUS, "Detected SIGPIPE");
    if (stopping.load()) {
        if (!bShutdownSent) {
            // Set before the send, so later ticks do not repeat the shutdown.
            bShutdownSent = true;
            if (iClientQid >= 0) {
                ModuleMessage& m = *pWork;
                const size_t len = spb::uBuildShutdown(m, SHUTDOWN_MODULE_STOP);
                if (io.iSend(iClientQid, m, len, true) != 0)
                    vVxDiagLog(DIAG_ERROR, "ERROR: CMD_SPB_SHUTDOWN to PellarLink @%d: %m", iClientQid);
            } else {
                vEndClientProcess("the module stops and the client has not said hello");
            }
        }
        return true;
    }
    ModuleMessage& m = *pMsg;
    for (;;) {
        const ssize_t n = io.lRecv(m, MSG_TEXT_MAX, MT_SPB_PARENT, true, 0);
        if (n < 0) {
            if (saltrune::bQueueGone(errno)) return false;
            break;
        }
        if (static_cast<size_t>(n) < MIN_MESSAGE) break;
        // m is reused for each message, so leftovers behind the n received bytes are cleared
        // before a handler reads them.
        m.vClearBehind(static_cast<size_t>(n));
        vServe(m, static_cast<size_t>(n));
    }
    // A status request brings the check forward to this tick.
    const bool bAsked = statusAsked.exchange(0) != 0;
    // The old count is compared, then raised: with wConnectDelay 10 the limit is 60, and the check
    // runs on the 62nd tick after a reset, when the old count is 61.
    if (bAsked || iCheckCounter++ > 6 * static_cast<int>(rec.wConnectDelay)) {
        iCheckCounter = 0;
        vCheckConnection();
    }
    if (++iQueueTick >= QUEUE_CHECK_TICKS) {
        iQueueTick = 0;
        vFollowChannelQueues();
    }
    return true;
}

}  // namespace spbez
