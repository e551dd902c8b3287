#include "saltrune/clients/queue_ref.hpp"

#include <cerrno>

#include "saltrune/queue_status.hpp"

namespace saltrune {

int32_t iFindQueue(int iChannel, const char* sName) { return MyMSQID_Find_Channel(iChannel, sName); }

void QueueRef::vName(int iChannel, const char* sName) {
    iChannel_ = iChannel;
    sName_ = sName ? sName : "";
    iQid_ = -1;
}

int32_t QueueRef::iQid() { return iQid(f_); }

int32_t QueueRef::iQid(const QueueFinder& f) {
    if (iQid_ >= 0) return iQid_;
    if (sName_.empty()) return -1;
    ++uLookUps_;
    const int32_t q = f ? f(iChannel_, sName_.c_str()) : iFindQueue(iChannel_, sName_.c_str());
    iQid_ = q >= 0 ? q : -1;
    return iQid_;
}

bool QueueRef::bForgetIfGone(int iErrno) {
    if (!bQueueGone(iErrno)) return false;
    iQid_ = -1;
    return true;
}

bool QueueRef::bForgetIfMissing(MsgPort* pPort) {
    if (iQid_ < 0) return true;
    int32_t n = 0;
    const int32_t r = pPort ? pPort->lPending(iQid_, &n) : lPendingMsgs(iQid_, &n);
    if (r != -8) return false;
    iQid_ = -1;
    return true;
}

int iSendVia(QueueRef& q, const std::function<int(int32_t)>& fSend) {
    for (int pass = 0; pass < 2; ++pass) {
        const int32_t id = q.iQid();
        if (id < 0) {
            errno = ENOENT;
            return -1;
        }
        if (fSend(id) == 0) return 0;
        const int e = errno;
        if (!q.bForgetIfGone(e)) {
            errno = e;
            return -1;
        }
        errno = e;
    }
    return -1;
}

ssize_t lAskVia(Exchange& x, ModuleMessage& m, QueueRef& q, size_t uSend, size_t uLimit, const AskOptions& o) {
    for (int pass = 0; pass < 2; ++pass) {
        const int32_t id = q.iQid();
        if (id < 0) {
            errno = ENOENT;
            return ASK_SEND_FAILED;
        }
        const ssize_t n = x.lAsk(m, id, uSend, uLimit, o);
        if (n == ASK_NO_ANSWER) q.bForgetIfMissing(&x.port());
        if (n != ASK_SEND_FAILED || !q.bForgetIfGone(x.iLastErrno())) return n;
    }
    errno = x.iLastErrno();
    return ASK_SEND_FAILED;
}

int iTellVia(Exchange& x, const ModuleMessage& m, QueueRef& q, size_t uSend, bool bWait) {
    return iSendVia(q, [&](int32_t id) { return x.iTell(m, id, uSend, bWait); });
}

}  // namespace saltrune
