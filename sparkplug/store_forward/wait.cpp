// The module's reply waits, on the client's exchange over the module's io:
// replies are told from other traffic by the reply flag, the sender and
// the command code.
#include <cerrno>
#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "store_forward.hpp"

namespace snf {

namespace {
constexpr uint32_t CODE_MASK = 0x3FFF;
// Messages taken in one wait before it gives up.
constexpr int WAIT_MESSAGES_MAX = 200;
}  // namespace

bool StoreAndForward::bAnswerFrom(const ModuleMessage& m, ssize_t n, int32_t iTo, uint32_t uCmd, long lType,
                                  const char* sTag, int& iTaken) {
    if (++iTaken > WAIT_MESSAGES_MAX) return true;  // the caller gives up
    const size_t len = static_cast<size_t>(n);
    if (m.uCmd & MSG_REPLY) {
        if ((m.uCmd & CODE_MASK) == (uCmd & CODE_MASK) && m.iReplyId == iTo) return true;
        saltrune::vDiagLogEach(DIAG_STATUS, "%s Discarding Cmd=0x%x from %d", sTag, m.uCmd, m.iReplyId);
        return false;
    }
    if (lType == MT_CONTROL) {
        // A control request: the control thread serves it.
        ModuleMessage& back = const_cast<ModuleMessage&>(m);
        back.lType = MT_CONTROL;
        io.iSend(_iMyMSQID, back, len, true);
        io.vSleepMs(PUT_BACK_PAUSE_MS);
        return false;
    }
    saltrune::vDiagLogEach(DIAG_STATUS, "%s Default Cmd=0x%x", sTag, m.uCmd);
    return false;
}

saltrune::AskOptions StoreAndForward::xAskOptions(long lType) const {
    saltrune::AskOptions o;
    o.eFull = saltrune::FullQueue::Block;
    // A reply that came after an earlier wait gave up would be taken for
    // this one's: the private types are cleared first.
    o.bDropFirst = lType != MT_CONTROL;
    return o;
}

ssize_t StoreAndForward::lAnswerOrLog(ssize_t n, int32_t iTo, size_t uLen, const char* sTag, int iTaken,
                                      bool* pbSendFailed) {
    if (n == saltrune::ASK_SEND_FAILED) {
        if (pbSendFailed) *pbSendFailed = true;
        errno = x_.iLastErrno();
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Sending %d bytes to %s: %m", static_cast<int>(uLen), sTag);
        return -1;
    }
    if (n < 0) {
        errno = x_.iLastErrno();
        if (saltrune::bQueueGone(errno)) {
            vEndProcess(0);
            return -1;
        }
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: no reply from %s (%d) within %d ms: %m", sTag, iTo, REPLY_WAIT_MS);
        return -1;
    }
    if (iTaken > WAIT_MESSAGES_MAX) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: %s: no reply among %d messages", sTag, WAIT_MESSAGES_MAX);
        return -1;
    }
    return n;
}

ssize_t StoreAndForward::lExchange(int32_t iTo, ModuleMessage& m, size_t uLen, long lType, const char* sTag,
                                   bool* pbSendFailed) {
    if (pbSendFailed) *pbSendFailed = false;
    if (iTo < 0) {
        if (pbSendFailed) *pbSendFailed = true;
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: %s has no queue", sTag);
        return -1;
    }
    m.lType = lType;
    m.iReplyId = _iMyMSQID;
    const uint32_t uCmd = m.uCmd;
    // Set before the send: an answer the control thread meets first is put back.
    struct Waiting {
        std::atomic<bool>& b;
        explicit Waiting(std::atomic<bool>& x, bool bOn) : b(x) { b.store(bOn); }
        ~Waiting() { b.store(false); }
    } waiting(bAwaitingControl, lType == MT_CONTROL);
    int iTaken = 0;
    const ssize_t n = x_.lAskMatching(
        m, iTo, uLen, MSG_TEXT_MAX,
        [&](const ModuleMessage& a, ssize_t k) { return bAnswerFrom(a, k, iTo, uCmd, lType, sTag, iTaken); },
        xAskOptions(lType));
    return lAnswerOrLog(n, iTo, uLen, sTag, iTaken, pbSendFailed);
}

}  // namespace snf
