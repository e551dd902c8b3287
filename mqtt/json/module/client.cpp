// Exchanges with the client and the unit's tasks on the client's exchange:
// one bounded reply wait that tells replies from deliveries by the reply
// flag and the command.
#include <cerrno>
#include <cstring>

#include "json_publisher.hpp"
#include "saltrune/diag.hpp"

namespace jsonpub {

namespace {
// Replies are matched to requests on the low 14 bits of the command, so the top bits of either
// side do not count.
constexpr uint32_t CODE_MASK = 0x3FFF;
constexpr uint32_t PUT_BACK_PAUSE_MS = 20;
constexpr size_t KEPT_MAX = 64;
constexpr size_t HELD_MAX = 64;
// Bounds the clearing loop in vDrop, so that a queue being refilled meanwhile cannot hold the
// caller there.
constexpr int LATE_DROP_MAX = 64;
}  // namespace

// Reads io and _iMyMSQID while the publisher is still being constructed: both are declared ahead
// of port_ in JsonPublisher, and must stay so to be set by then.
JsonPort::JsonPort(JsonPublisher& p) : IoPort(p.io, p._iMyMSQID), p_(p) {}

// Empties the own queue of lType without waiting, up to 64 messages. Replies are discarded; the
// rest goes through bTakeWaitMessage, where the -1 and 0 for sender and command play no part
// because they matter for replies alone.
void JsonPort::vDrop(int, long lType) {
    ModuleMessage m;
    for (int k = 0; k < LATE_DROP_MAX; ++k) {
        const ssize_t n = p_.io.lRecv(m, MSG_TEXT_MAX, lType, true, 0);
        if (n < 0) break;
        // Only a late answer goes; anything else is a message for someone.
        if (!(m.uCmd & MSG_REPLY)) p_.bTakeWaitMessage(m, n, -1, 0, lType, "late answer");
    }
    // After the loop, not inside it: with lType MT_CONTROL the next receive would fetch the same
    // request again.
    p_.vPutBackHeld();
}

bool JsonPublisher::bSendOwn(ModuleMessage& m, size_t uLen) { return io.iSend(_iMyMSQID, m, uLen, true) == 0; }

// Stores the message from uCmd onwards without its type, which bTurn sets again when it serves the
// copy. At 64 entries the oldest gives way, so the 65th delivery pushes out the first. A message
// shorter than the header is copied as far as it goes.
void JsonPublisher::vKeep(const ModuleMessage& m, size_t len) {
    if (kept.size() >= KEPT_MAX) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Too many deliveries during a wait: the oldest dropped");
        kept.pop_front();
    }
    std::vector<uint8_t> b(len);
    std::memcpy(b.data(), &m.uCmd, len < MSG_HEAD_LEN ? len : MSG_HEAD_LEN);
    if (len > MSG_HEAD_LEN) std::memcpy(b.data() + MSG_HEAD_LEN, m.abData, len - MSG_HEAD_LEN);
    kept.push_back(std::move(b));
}

// Sorts one message taken from the own queue during a wait. It has already left the queue, so
// whatever is neither the answer nor copied into kept or held is gone after the return.
bool JsonPublisher::bTakeWaitMessage(const ModuleMessage& m, ssize_t n, int32_t iFrom, uint32_t uCmd, long lType,
                                     const char* sTag) {
    const size_t len = static_cast<size_t>(n);
    if (m.uCmd & MSG_REPLY) {
        // A late reply to an earlier request differs in command or sender and is passed over, so
        // it cannot be taken for this answer. A negative iFrom accepts a reply from whichever
        // queue sent it.
        if ((m.uCmd & CODE_MASK) == (uCmd & CODE_MASK) && (m.iReplyId == iFrom || iFrom < 0)) return true;
        saltrune::vDiagLogEach(DIAG_STATUS, "%s Discarding Cmd=0x%x from %d", sTag, m.uCmd, m.iReplyId);
        return false;
    }
    if (m.uCmd == CMD_MQ_SUBDATA) {
        // A delivery that came while a reply was awaited: the main loop serves it.
        vKeep(m, len);
        return false;
    }
    // The type tested is the one waited on, given by the caller.
    if (lType == MT_CONTROL) {
        // A control request meant for the control thread: put back after the
        // wait, so that the wait does not take it again.
        vVxDiagLog(DIAG_STATUS, "Resend cmd=0x%x for CheckLocalMessages()", m.uCmd);
        if (held.size() < HELD_MAX) {
            std::vector<uint8_t> b(len);
            std::memcpy(b.data(), &m.uCmd, len < MSG_HEAD_LEN ? len : MSG_HEAD_LEN);
            if (len > MSG_HEAD_LEN) std::memcpy(b.data() + MSG_HEAD_LEN, m.abData, len - MSG_HEAD_LEN);
            held.push_back(std::move(b));
        }
        return false;
    }
    saltrune::vDiagLogEach(DIAG_STATUS, "%s Default Cmd=0x%x", sTag, m.uCmd);
    return false;
}

// Sends the held requests back to the own queue in the order they were met. The swap leaves held
// empty before the first send. Three requests delay the caller by about 60 ms.
void JsonPublisher::vPutBackHeld() {
    std::vector<std::vector<uint8_t>> v;
    v.swap(held);
    for (const auto& b : v) {
        ModuleMessage m{};
        m.lType = MT_CONTROL;
        std::memcpy(&m.uCmd, b.data(), b.size() < MSG_HEAD_LEN ? b.size() : MSG_HEAD_LEN);
        if (b.size() > MSG_HEAD_LEN) std::memcpy(m.abData, b.data() + MSG_HEAD_LEN, b.size() - MSG_HEAD_LEN);
        bSendOwn(m, b.size());
        io.vSleepMs(PUT_BACK_PAUSE_MS);
    }
}

// On success m holds the reply in place of the request, so callers read their answer from the same
// buffer. On -1 its content must not be used as an answer.
ssize_t JsonPublisher::lExchange(int32_t iTo, ModuleMessage& m, size_t uLen, long lType, const char* sTag) {
    if (clientGone.bGone && iTo == _lProcessMSQID) return -1;
    if (iTo < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: %s has no queue", sTag);
        return -1;
    }
    m.lType = lType;
    m.iReplyId = _iMyMSQID;
    // Copied now because m is overwritten by the answer while the matching still needs the
    // request's command.
    const uint32_t uCmd = m.uCmd;
    saltrune::AskOptions o;
    o.eFull = saltrune::FullQueue::Block;
    const ssize_t n = x_.lAskMatching(
        m, iTo, uLen, MSG_TEXT_MAX,
        [&](const ModuleMessage& a, ssize_t k) { return bTakeWaitMessage(a, k, iTo, uCmd, lType, sTag); }, o);
    vPutBackHeld();
    if (n >= 0) return n;
    // Taken from the exchange, since the sends and sleeps of vPutBackHeld may have changed errno.
    errno = x_.iLastErrno();
    if (n == saltrune::ASK_SEND_FAILED && iTo == _lProcessMSQID && saltrune::bQueueGone(errno)) {
        // In a unit's stop the client ends a little ahead of this module.
        vVxDiagLog(DIAG_DISPLAY, "%s queue gone (%m), waiting for the stop", sClientName().c_str());
        // From here on, requests to the client return -1 at once and bTurn changes over to waiting
        // for the stop.
        clientGone.bNote(errno);
        return -1;
    }
    if (n == saltrune::ASK_SEND_FAILED) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Sending %d bytes to %s: %m", static_cast<int>(uLen), sTag);
        io.vSleepMs(10);
        return -1;
    }
    // EIDRM on the receive means that the module's own queue was removed, so no further exchange
    // can succeed and the process ends with status 0.
    if (n == saltrune::ASK_RECV_FAILED && errno == EIDRM) {
        vEndProcess(0);
        return -1;
    }
    // Gives the %m below, and callers that log errno, a timeout to report.
    if (n == saltrune::ASK_NO_ANSWER) errno = ETIMEDOUT;
    saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: no reply from %s (%d): %m", sTag, iTo);
    return -1;
}

saltrune::dbm::RbeCollection JsonPublisher::xRbe(ModuleMessage& m, const char* sTag) {
    saltrune::AskOptions o;
    o.eFull = saltrune::FullQueue::Block;
    saltrune::dbm::RbeCollection rbe(x_, m, o, MSG_TEXT_MAX);
    rbe.vSegments(&utf_);
    // The collection keeps this hook and with it the bare pointer sTag, so the string must outlive
    // the collection; a literal does. The message's own type stands in for the type waited on.
    rbe.vAccept([this, sTag](const ModuleMessage& a, ssize_t n, uint32_t uCmd, int iQid) {
        return bTakeWaitMessage(a, n, iQid, uCmd, a.lType, sTag);
    });
    return rbe;
}

// Returns 0 once the client has acknowledged the document, else -1. sFile merely tells whether a
// spool copy may be made: its name is not used, and an empty one limits the document to a single
// message.
int JsonPublisher::iPublish(const std::string& sTopic, const std::string& sDoc, const std::string& sFile,
                            uint8_t bRetain) {
    ModuleMessage& m = *_pMqMsg;
    m = ModuleMessage{};
    const auto doc = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sDoc.data()), sDoc.size());
    size_t uLen = saltrune::uBuildMqttPublish(m, sTopic, doc, 0, 2, bRetain);
    // These tests leave size as the cause worth a second try. A topic containing '~' is excluded
    // because it could not be told from a converted '/'.
    if (uLen == 0 && !sTopic.empty() && sTopic.size() <= saltrune::MQ_TOPIC_MAX &&
        sTopic.find('~') == std::string::npos) {
        // Larger than one message: the client reads a spool copy whose name
        // carries the topic after "~~", levels split by '~'.
        std::string sName = sTopic;
        // Topic a/b of instance 2 gives a file name ending in JsonPub2~~a~b.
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
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: document of %d bytes for <%s> cannot be published",
                               static_cast<int>(sDoc.size()), sTopic.c_str());
        return -1;
    }
    const ssize_t n = lExchange(_lProcessMSQID, m, uLen, MT_PUBLISH, sClientName().c_str());
    if (n < 0) return -1;
    // Checked before bRefused, so that an acknowledgement under 12 bytes is not read for a refusal
    // code it may not contain.
    if (n <= 11) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: only got %d bytes from PUBLISH ACK", static_cast<int>(n));
        return -1;
    }
    if (saltrune::bRefused(m)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: PUBLISH NACK Code=%d", saltrune::iRefusal(m));
        return -1;
    }
    return 0;
}

}  // namespace jsonpub
