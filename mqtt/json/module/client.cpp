// Exchanges with the client and the unit's tasks: one bounded reply wait
// that tells replies from deliveries by the reply flag and the command.
#include <cerrno>
#include <cstring>

#include "json_publisher.hpp"
#include "saltrune/diag.hpp"

namespace jsonpub {

namespace {
constexpr uint32_t CODE_MASK = 0x3FFF;
constexpr uint32_t PUT_BACK_PAUSE_MS = 20;
constexpr size_t KEPT_MAX = 64;
// Messages taken in one wait before it gives up.
constexpr int WAIT_MESSAGES_MAX = 200;
}  // namespace

bool JsonPublisher::bSendOwn(ModuleMessage& m, size_t uLen) { return io.iSend(_iMyMSQID, m, uLen, true) == 0; }

ssize_t JsonPublisher::lExchange(int32_t iTo, ModuleMessage& m, size_t uLen, long lType, const char* sTag) {
    if (iTo < 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: %s has no queue", sTag);
        return -1;
    }
    m.lType = lType;
    m.iReplyId = _iMyMSQID;
    const uint32_t uCmd = m.uCmd;
    if (io.iSend(iTo, m, uLen, true) != 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Sending %d bytes to %s: %m", static_cast<int>(uLen), sTag);
        io.vSleepMs(10);
        return -1;
    }
    return lAwaitReply(iTo, uCmd, lType, m, sTag);
}

ssize_t JsonPublisher::lAwaitReply(int32_t iFrom, uint32_t uCmd, long lType, ModuleMessage& m, const char* sTag) {
    for (int k = 0; k < WAIT_MESSAGES_MAX; ++k) {
        const ssize_t n = io.lRecv(m, MSG_TEXT_MAX, lType, false, REPLY_WAIT_MS);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EIDRM) {
                vEndProcess(0);
                return -1;
            }
            vVxDiagLog(DIAG_STATUS, "ERROR: no reply from %s (%d): %m", sTag, iFrom);
            return -1;
        }
        const size_t len = static_cast<size_t>(n);
        if (m.uCmd & MSG_REPLY) {
            if ((m.uCmd & CODE_MASK) == (uCmd & CODE_MASK) && (m.iReplyId == iFrom || iFrom < 0)) return n;
            vVxDiagLog(DIAG_STATUS, "%s Discarding Cmd=0x%x from %d", sTag, m.uCmd, m.iReplyId);
            continue;
        }
        if (m.uCmd == CMD_MQ_SUBDATA) {
            // A delivery that came while a reply was awaited: the main loop serves it.
            if (kept.size() >= KEPT_MAX) {
                vVxDiagLog(DIAG_ERROR, "Too many deliveries during a wait: the oldest dropped");
                kept.pop_front();
            }
            std::vector<uint8_t> b(len);
            std::memcpy(b.data(), &m.uCmd, len < MSG_HEAD_LEN ? len : MSG_HEAD_LEN);
            if (len > MSG_HEAD_LEN) std::memcpy(b.data() + MSG_HEAD_LEN, m.abData, len - MSG_HEAD_LEN);
            kept.push_back(std::move(b));
            continue;
        }
        if (lType == MT_CONTROL) {
            // A control request meant for the control thread.
            vVxDiagLog(DIAG_STATUS, "Resend cmd=0x%x for CheckLocalMessages()", m.uCmd);
            m.lType = MT_CONTROL;
            bSendOwn(m, len);
            io.vSleepMs(PUT_BACK_PAUSE_MS);
            continue;
        }
        vVxDiagLog(DIAG_STATUS, "%s Default Cmd=0x%x", sTag, m.uCmd);
    }
    vVxDiagLog(DIAG_STATUS, "ERROR: %s: no reply among %d messages", sTag, WAIT_MESSAGES_MAX);
    return -1;
}

int JsonPublisher::iPublish(const std::string& sTopic, const std::string& sDoc, const std::string& sFile,
                            uint8_t bRetain) {
    ModuleMessage& m = *_pMqMsg;
    m = ModuleMessage{};
    const auto doc = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sDoc.data()), sDoc.size());
    size_t uLen = saltrune::uBuildMqttPublish(m, sTopic, doc, 0, 2, bRetain);
    if (uLen == 0 && !sTopic.empty() && sTopic.size() <= saltrune::MQ_TOPIC_MAX &&
        sTopic.find('~') == std::string::npos) {
        // Larger than one message: the client reads a spool copy whose name
        // carries the topic after "~~", levels split by '~'.
        std::string sName = sTopic;
        for (char& c : sName)
            if (c == '/') c = '~';
        const std::string sSpool =
            sFile.empty() ? std::string() : sPath("/tmp/saltrune") + "/JsonPub" + std::to_string(_iMyInstance) + "~~" + sName;
        if (!sSpool.empty() && io.iWriteFile(sSpool, doc, 0644, false) == 0) {
            m = ModuleMessage{};
            uLen = saltrune::uBuildMqttPublishFile(m, sSpool, 0, 2, bRetain);
        }
    }
    if (uLen == 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: document of %d bytes for <%s> cannot be published",
                   static_cast<int>(sDoc.size()), sTopic.c_str());
        return -1;
    }
    const ssize_t n = lExchange(_lProcessMSQID, m, uLen, MT_PUBLISH, sClientName().c_str());
    if (n < 0) return -1;
    if (n <= 11) {
        vVxDiagLog(DIAG_STATUS, "ERROR: only got %d bytes from PUBLISH ACK", static_cast<int>(n));
        return -1;
    }
    if (m.uCmd & MSG_ERROR) {
        saltrune::ByteReader r(m.abData, 4);
        vVxDiagLog(DIAG_STATUS, "ERROR: PUBLISH NACK Code=%d", r.i32());
        return -1;
    }
    return 0;
}

}  // namespace jsonpub
