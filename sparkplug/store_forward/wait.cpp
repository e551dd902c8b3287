// The one bounded reply wait of the module: replies are told from other
// traffic by the reply flag, the sender and the command code.
#include <cerrno>
#include <cstring>

#include "saltrune/diag.hpp"
#include "store_forward.hpp"

namespace snf {

namespace {
constexpr uint32_t CODE_MASK = 0x3FFF;
// Messages taken in one wait before it gives up.
constexpr int WAIT_MESSAGES_MAX = 200;
constexpr int STALE_MAX = 32;

int64_t llMs(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }
}  // namespace

ssize_t StoreAndForward::lExchange(int32_t iTo, ModuleMessage& m, size_t uLen, long lType, const char* sTag,
                                   bool* pbSendFailed) {
    if (pbSendFailed) *pbSendFailed = false;
    if (iTo < 0) {
        if (pbSendFailed) *pbSendFailed = true;
        vVxDiagLog(DIAG_STATUS, "ERROR: %s has no queue", sTag);
        return -1;
    }
    m.lType = lType;
    m.iReplyId = _iMyMSQID;
    const uint32_t uCmd = m.uCmd & CODE_MASK;
    // A reply that came after an earlier wait gave up would be taken for
    // this one's: the private types are cleared first.
    if (lType != MT_CONTROL) {
        ModuleMessage stale;
        for (int k = 0; k < STALE_MAX && io.lRecv(stale, MSG_TEXT_MAX, lType, true, 0) >= 0; ++k) {
        }
    }
    // Set before the send: an answer the control thread meets first is put back.
    struct Waiting {
        std::atomic<bool>& b;
        explicit Waiting(std::atomic<bool>& x, bool bOn) : b(x) { b.store(bOn); }
        ~Waiting() { b.store(false); }
    } waiting(bAwaitingControl, lType == MT_CONTROL);
    if (io.iSend(iTo, m, uLen, true) != 0) {
        if (pbSendFailed) *pbSendFailed = true;
        vVxDiagLog(DIAG_STATUS, "ERROR: Sending %d bytes to %s: %m", static_cast<int>(uLen), sTag);
        return -1;
    }
    const int64_t tEnd = llMs(io.tvNow()) + REPLY_WAIT_MS;
    for (int k = 0; k < WAIT_MESSAGES_MAX; ++k) {
        const int64_t left = tEnd - llMs(io.tvNow());
        const ssize_t n = left > 0 ? io.lRecv(m, MSG_TEXT_MAX, lType, false, static_cast<int>(left)) : -1;
        if (left <= 0) errno = ETIMEDOUT;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (saltrune::bQueueGone(errno)) {
                vEndProcess(0);
                return -1;
            }
            vVxDiagLog(DIAG_STATUS, "ERROR: no reply from %s (%d) within %d ms: %m", sTag, iTo, REPLY_WAIT_MS);
            return -1;
        }
        const size_t len = static_cast<size_t>(n);
        if (m.uCmd & MSG_REPLY) {
            if ((m.uCmd & CODE_MASK) == uCmd && m.iReplyId == iTo) return n;
            vVxDiagLog(DIAG_STATUS, "%s Discarding Cmd=0x%x from %d", sTag, m.uCmd, m.iReplyId);
            continue;
        }
        if (lType == MT_CONTROL) {
            // A control request: the control thread serves it.
            m.lType = MT_CONTROL;
            io.iSend(_iMyMSQID, m, len, true);
            io.vSleepMs(PUT_BACK_PAUSE_MS);
            continue;
        }
        vVxDiagLog(DIAG_STATUS, "%s Default Cmd=0x%x", sTag, m.uCmd);
    }
    vVxDiagLog(DIAG_STATUS, "ERROR: %s: no reply among %d messages", sTag, WAIT_MESSAGES_MAX);
    return -1;
}

}  // namespace snf
