// The reply wait: every reply the module awaits comes through here, and so
// do the requests that arrive meanwhile (host messages, RBE updates, a stop).
#include <cerrno>
#include <cstring>

#include "publisher.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/clients/rbe_update.hpp"

namespace rbepub {

namespace {
// Codes are compared on these low 14 bits only, so a bit set above them cannot make an otherwise
// matching reply look like another command.
constexpr uint32_t CODE_MASK = 0x3FFF;
// Requests held behind a pending forced one; more are dropped.
constexpr size_t HELD_UPDATES_MAX = 31;
}  // namespace

// m is request and receive buffer in one: the caller passes the message it has just sent,
// unchanged, because the code to expect is taken from it. Returns the length of the answer, 0 when
// a no-wait pass finds nothing, and -9 on a failed receive or once the process was ended. A
// refusal comes back as an answer too, so callers test bRefused themselves.
ssize_t RbePublisher::lGeneralMsgRcv(int32_t iFromQid, long lType, const char* sTag, ModuleMessage& m,
                                     bool bNoWait) {
    // Must be read before the loop, since the first receive overwrites m.
    const uint32_t uExpect = m.uCmd & CODE_MASK;
    for (;;) {
        // A no-wait pass is the module's own request loop; every other one
        // awaits an answer, each receive with the whole bound.
        const ssize_t n = bNoWait ? io.lRecv(m, MSG_TEXT_MAX, lType, true, 0)
                                  : x_.lAwait(m, MSG_TEXT_MAX, lType, REPLY_WAIT_MS);
        if (n < 0) {
            if (bNoWait && errno == ENOMSG) return 0;
            // A signal broke the receive off; nothing was lost, so it is simply repeated.
            if (errno == EINTR) continue;
            // %m prints errno, so the line is logged before the sleep can change it.
            saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: %s MsgQue %m", sTag);
            io.vSleepMs(100);
            return -9;
        }
        if (bWaitMessage(m, n, iFromQid, uExpect, sTag)) return n;
        if (bEnded) return -9;
        // In a no-wait pass one served request ends the call, and its length tells the caller that
        // something was done. A stray reply does not count, and the loop reads on.
        if (bNoWait && !(m.uCmd & MSG_REPLY)) return n;
    }
}

// Also called from the accept callback in xRbe, with the code that client expects, which is why
// uExpect is masked again here. An uExpect of 0 accepts a reply of whatever code from iFromQid.
bool RbePublisher::bWaitMessage(ModuleMessage& m, ssize_t n, int32_t iFromQid, uint32_t uExpect, const char* sTag) {
    const size_t len = static_cast<size_t>(n);
    const int code = static_cast<int>(m.uCmd & CODE_MASK);
    uExpect &= CODE_MASK;
    if (m.uCmd & MSG_REPLY) {
        // The sender is checked before the code. A late reply from the right peer to an earlier
        // request is thus dropped when its code differs, and the wait goes on.
        if (m.iReplyId == iFromQid) {
            if (uExpect == 0 || static_cast<uint32_t>(code) == uExpect) return true;
            saltrune::vDiagLogEach(DIAG_STATUS, "%s Discarding Cmd=%d CmdExpect=%d from %d", sTag, code,
                                   static_cast<int>(uExpect), m.iReplyId);
        } else if (saltrune::bRefused(m)) {
            saltrune::vDiagLogEach(DIAG_STATUS, "%s Error(0x%x returned from %d", sTag, m.uCmd, m.iReplyId);
        } else {
            saltrune::vDiagLogEach(DIAG_STATUS, "%s Discarding Cmd=%d from %d Expected %d", sTag, code, m.iReplyId,
                                   iFromQid);
        }
        return false;
    }
    // Requests are only noted or queued here, apart from a stop. A handler that waited for a reply
    // itself would receive into a buffer the outer wait may still be using.
    vTakeRequest(m, len, sTag);
    return false;
}

void RbePublisher::vTakeRequest(ModuleMessage& m, size_t uLen, const char* sTag) {
    switch (m.uCmd) {
        case CMD_MQ_SUBDATA:
            vQueueHostMessage(m, uLen, sTag);
            return;
        case CMD_RBE_UPDATE:
            vRbeUpdate(m, uLen, sTag);
            return;
        // The stop must carry the magic number in its first word; a body too short for that word
        // fails bOk and is ignored like a wrong number.
        case CMD_TERMINATE: {
            saltrune::ByteReader r(m.abData, ModuleMessage::uSent(uLen));
            const uint32_t guard = r.u32();
            if (!r.bOk() || guard != TERMINATE_MAGIC) {
                saltrune::vDiagLogEach(DIAG_STATUS, "BAD Magic Number 0x%x", guard);
                return;
            }
            // The flag is raised before the sleep so that bStopping already reads true while
            // uStopWaitMs runs down. Where vEndProcess returns, the waits above see bEnded and
            // unwind.
            vStop();
            io.vSleepMs(b.uStopWaitMs);
            vVxDiagLog(DIAG_DISPLAY, "CMD_TERMINATE in GMR");
            vEndProcess(0);
            return;
        }
        default:
            saltrune::vDiagLogEach(DIAG_STATUS, "%s Default Cmd=0x%x", sTag, m.uCmd);
            return;
    }
}

void RbePublisher::vQueueHostMessage(const ModuleMessage& m, size_t uLen, const char* sTag) {
    vVxDiagLog(DIAG_DISPLAY, "Subscribe Data Recv %d bytes", static_cast<int>(uLen));
    vVxDiagHex(DIAG_DUMP, m.abData, static_cast<uint16_t>(ModuleMessage::uHave(uLen)));
    std::string_view sTopic;
    std::span<const uint8_t> payload;
    if (!saltrune::bReadMqttSubData(m, uLen, sTopic, payload)) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Subscribed data of %d bytes without a topic dropped",
                               static_cast<int>(uLen));
        return;
    }
    // With 64 waiting, the front one goes and the push below brings the count back to 64, so the
    // newest command is kept. The log line reads the front entry and has to come before the pop.
    if (hostQueue.size() >= HOST_QUEUE_MAX) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Host message queue full (%zu): oldest <%s> dropped", hostQueue.size(),
                               hostQueue.front().sTopic.c_str());
        hostQueue.pop_front();
    }
    // Topic and payload are views that own nothing, so both are copied: the message buffer is
    // reused by the next receive.
    hostQueue.push_back(HostMessage{std::string(sTopic), std::vector<uint8_t>(payload.begin(), payload.end())});
    vVxDiagLog(b.uSubDataLevel, "%s DATA_SUBDATA=%d", sTag, static_cast<int>(uLen));
}

void RbePublisher::vRbeUpdate(const ModuleMessage& m, size_t uLen, const char* sTag) {
    int32_t lCommand = 0;
    if (!saltrune::bRbeUpdateCommand(m, uLen, lCommand)) {
        saltrune::vDiagLogEach(DIAG_ERROR, "RbeUpdate without a command (%d bytes) dropped", static_cast<int>(uLen));
        return;
    }
    const size_t uSent = ModuleMessage::uSent(uLen);
    // A path message has its own layout, so it is dealt with before the body is read as a request.
    if (lCommand == saltrune::RBE_UPDATE_PATH) {
        saltrune::RbeUpdatePath p;
        saltrune::ByteReader r(m.abData, uSent);
        if (!p.bRead(r)) {
            saltrune::vDiagLogEach(DIAG_ERROR, "RbeUpdate path of %d bytes too short, dropped", static_cast<int>(uLen));
            return;
        }
        abPathAddress = p.abAddress;
        std::memcpy(acPath.data(), p.acPath, acPath.size());
        const std::string sPath(p.sPath());
        vVxDiagLog(DIAG_DISPLAY, "MQ Path = %d.%d.%d.%d - %s", abPathAddress[0], abPathAddress[1], abPathAddress[2],
                   abPathAddress[3], sPath.c_str());
        return;
    }
    // Words that did not arrive read as 0.
    uint8_t raw[saltrune::RbeUpdateRequest::SIZE] = {};
    std::memcpy(raw, m.abData, uSent < sizeof raw ? uSent : sizeof raw);
    saltrune::ByteReader r(raw, sizeof raw);
    saltrune::RbeUpdateRequest q;
    q.bRead(r);
    if (q.lCommand <= saltrune::RBE_UPDATE_BIRTH) {
        // Behind a pending one (or others held), a request waits its turn in
        // order; it is logged once, when taken or dropped.
        if (_auKalCMDBUF.bPending || !heldUpdates.empty()) {
            // Holding needs a link state above 1 and fewer than 31 held; otherwise the request is
            // dropped. sTag is held as a bare pointer, so it must be a string that outlives the
            // wait, such as a literal.
            if (heldUpdates.size() < HELD_UPDATES_MAX && _xBrokerInfo.wState > 1) {
                heldUpdates.emplace_back(q, sTag);
                return;
            }
            vVxDiagLog(DIAG_STATUS, "RbeUpdate Cmd=%d Chan=%d RTU=%d dropped", q.lCommand, q.lChannel, q.lRtu);
            return;
        }
        vForceUpdate(q, sTag);
        return;
    }
    vVxDiagLog(DIAG_DISPLAY, "RbeUpdate Cmd=%d Chan=%d RTU=%d (%s)", q.lCommand, q.lChannel, q.lRtu, sTag);
    // A renew only clears the remembered connect count; nothing is published from inside the wait.
    if (q.lCommand == saltrune::RBE_UPDATE_RENEW) _uLastConnects = 0;
}

// Fills the single pending record, so it may be called only when none is pending. A channel and
// RTU pair not in rtus is logged and leaves the record untouched. Every command except a DEATH
// becomes a BIRTH.
void RbePublisher::vForceUpdate(const saltrune::RbeUpdateRequest& q, const char* sTag) {
    vVxDiagLog(DIAG_DISPLAY, "RbeUpdate Cmd=%d Chan=%d RTU=%d (%s)", q.lCommand, q.lChannel, q.lRtu, sTag);
    for (size_t i = 0; i < rtus.size(); ++i) {
        if (rtus[i].uChannel != q.lChannel || rtus[i].uRtu != q.lRtu) continue;
        ForcedRecord& f = _auKalCMDBUF;
        f.bPending = true;
        f.iIndex = static_cast<int>(i);
        f.uChannel = rtus[i].uChannel;
        f.uRtu = rtus[i].uRtu;
        f.uStatus = q.lCommand == saltrune::RBE_UPDATE_DEATH ? 3 : 0;
        // Only the low word is kept: 0x00012345 gives 0x2345.
        f.uSeqWord = static_cast<uint16_t>(q.lReserved & 0xFFFF);
        return;
    }
}

}  // namespace rbepub
