// The bounded send-and-wait of the clients.
#include "saltrune/clients/exchange.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>


namespace saltrune {

int64_t lMonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

namespace {
// The port of a process without the runtime: nothing goes out.
class NoPort final : public MsgPort {
public:
    int iSend(int, const ModuleMessage*, size_t, bool) override {
        errno = ENOSYS;
        return -1;
    }
    ssize_t lRecvWithin(int, ModuleMessage*, size_t, long, int, bool) override {
        errno = ENOSYS;
        return -1;
    }
    void vDrop(int, long) override {}
    int iOwnQid() const override { return -1; }
    int32_t lPending(int, int32_t*) override {
        errno = ENOSYS;
        return -8;
    }
};

MsgPort* pSystemPort = nullptr;
}  // namespace

// The port is not owned and must outlive its use; null brings back the port that fails with
// ENOSYS.
void vSetSystemPort(MsgPort* p) { pSystemPort = p; }

MsgPort& xSystemPort() {
    static NoPort none;
    return pSystemPort ? *pSystemPort : none;
}

// The base methods forward to the registered port, so a derived port overrides only what it
// changes. The registered port itself must override them, or the call would come back here without
// end.
int MsgPort::iSend(int iQid, const ModuleMessage* m, size_t uLen, bool bWait) {
    return xSystemPort().iSend(iQid, m, uLen, bWait);
}
ssize_t MsgPort::lRecvWithin(int iQid, ModuleMessage* m, size_t uLimit, long lType, int iMs, bool bTruncate) {
    return xSystemPort().lRecvWithin(iQid, m, uLimit, lType, iMs, bTruncate);
}
void MsgPort::vDrop(int iQid, long lType) { xSystemPort().vDrop(iQid, lType); }
int MsgPort::iOwnQid() const { return xSystemPort().iOwnQid(); }
int32_t MsgPort::lPending(int iQid, int32_t* plCount) { return xSystemPort().lPending(iQid, plCount); }
int64_t MsgPort::lNowNs() const { return lMonotonicNs(); }

void MsgPort::vSleepMs(int iMs) {
    timespec t{iMs / 1000, static_cast<long>(iMs % 1000) * 1000000L};
    // nanosleep stores the time left in t, so an interrupted sleep goes on instead of starting
    // over.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

namespace {
// Whole milliseconds from lNowNs to lEndNs, at least 1 while it is not past.
int iMsLeft(int64_t lEndNs, int64_t lNowNs) {
    const int64_t ns = lEndNs - lNowNs;
    if (ns <= 0) return 0;
    // Rounded up: 1 ns left gives 1 ms and 1500000 ns give 2, so a receive is not handed a zero
    // wait before the deadline.
    const int64_t ms = (ns + 999999) / 1000000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}
}  // namespace

Exchange::~Exchange() { delete[] pHeld_; }

bool Exchange::bHoldAside(const ModuleMessage& m, ssize_t n, const AskOptions& o) {
    // Only requests are put aside; a reply is left to the caller to judge.
    if (!o.bHoldRequests || (m.uCmd & MSG_REPLY)) return false;
    vHold(m, n);
    return true;
}

void Exchange::vHold(const ModuleMessage& m, ssize_t n) {
    if (!pHeld_) pHeld_ = new Held[HELD_MAX];
    // A message beyond the room is lost, as a full queue would lose it.
    if (nHeld_ < HELD_MAX) {
        // n counts the bytes after the leading long message type, as System V queues do, so the
        // copy adds that long.
        std::memcpy(&pHeld_[nHeld_].m, &m, sizeof(long) + static_cast<size_t>(n));
        pHeld_[nHeld_++].uLen = static_cast<size_t>(n);
    }
}

void Exchange::vPutBackHeld() {
    // Sent without waiting, since this process reads the queue itself and could block on it for
    // good. A message that does not fit is lost.
    for (size_t i = 0; i < nHeld_; ++i) port().iSend(port().iOwnQid(), &pHeld_[i].m, pHeld_[i].uLen, false);
    nHeld_ = 0;
}

void Exchange::vDropLate(long lType) {
    // Only a type whose wait timed out earlier is cleared, so an old answer is not taken for the
    // next one.
    if (late_.bTake(lType)) port().vDrop(port().iOwnQid(), lType);
}

bool Exchange::bSend(const ModuleMessage& m, int iQid, size_t uSend, const AskOptions& o, int64_t lEndNs) {
    if (iQid < 0) {
        iErrno_ = errno = EINVAL;
        return false;
    }
    for (;;) {
        if (port().iSend(iQid, &m, uSend, o.eFull == FullQueue::Block) == 0) return true;
        iErrno_ = errno;
        // Only Retry tries again, and only for a full queue or an interruption. The deadline is
        // tested after an attempt, so even an expired one gets a single try.
        if (o.eFull != FullQueue::Retry || (errno != EAGAIN && errno != EINTR)) return false;
        if (iMsLeft(lEndNs, port().lNowNs()) == 0) {
            // A last attempt ended by EINTR is reported as EAGAIN too, so callers can recognise a
            // spent deadline by one value.
            iErrno_ = errno = EAGAIN;
            return false;
        }
        port().vSleepMs(2);
    }
}

ssize_t Exchange::lRecvUntil(ModuleMessage& m, size_t uLimit, long lType, int64_t lEndNs, bool bTruncate, int iQid) {
    // The wait is worked out from the deadline on each call, so several receives share one bound.
    const ssize_t n = port().lRecvWithin(iQid, &m, uLimit, lType, iMsLeft(lEndNs, port().lNowNs()), bTruncate);
    if (n >= 0) return n;
    iErrno_ = errno;
    if (errno == ETIMEDOUT) {
        late_.vExpect(lType);
        return ASK_NO_ANSWER;
    }
    return ASK_RECV_FAILED;
}

ssize_t Exchange::lTimedOut(long lType) {
    iErrno_ = errno = ETIMEDOUT;
    late_.vExpect(lType);
    return ASK_NO_ANSWER;
}

ssize_t Exchange::lAsk(ModuleMessage& m, int iQid, size_t uSend, size_t uLimit, const AskOptions& o) {
    return lAskMatching(m, iQid, uSend, uLimit, [](const ModuleMessage&, ssize_t) { return true; }, o);
}

// A negative lMs takes the default wait and a negative iQid the own queue. Failures return the
// port's own result, not the ASK_ codes.
ssize_t Exchange::lAwait(ModuleMessage& m, size_t uLimit, long lType, int32_t lMs, bool bTruncate, int iQid) {
    const int32_t ms = lMs >= 0 ? lMs : lWaitMs_;
    const int iOwn = port().iOwnQid();
    const ssize_t n = port().lRecvWithin(iQid >= 0 ? iQid : iOwn, &m, uLimit, lType, ms, bTruncate);
    if (n < 0) {
        iErrno_ = errno;
        // vDropLate clears the own queue; a private queue's late answer is
        // its reader's.
        if (errno == ETIMEDOUT && (iQid < 0 || iQid == iOwn)) late_.vExpect(lType);
    }
    return n;
}

int Exchange::iTellWithin(const ModuleMessage& m, int iQid, size_t uSend, int32_t lMs) {
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const int32_t ms = lMs >= 0 ? lMs : lWaitMs_;
    // The cast comes before the product: 3000 ms are 3000000000 ns, too many for 32 signed bits.
    return bSend(m, iQid, uSend, o, port().lNowNs() + static_cast<int64_t>(ms) * 1000000) ? 0 : -1;
}

}  // namespace saltrune
