// A program's own io (a class with iSend(qid, m, len, wait) and
// lRecv(m, limit, type, no-wait, ms), as the publishers' io classes have
// it) as the MsgPort of an Exchange, so the clients run over the same io
// the program's tests drive. A receive whose time is up does not wait.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_rbe.hpp"
#include "saltrune/message.hpp"

namespace saltrune::dbm {

template <class Io>
class IoPort : public MsgPort {
public:
    // iOwnQid is read at every use: the program may learn its queue later.
    IoPort(Io& io, const int32_t& iOwnQid) : io_(io), iOwn_(iOwnQid) {}

    int iSend(int iQid, const ModuleMessage* m, size_t uLen, bool bWait) override {
        return io_.iSend(iQid, *m, uLen, bWait);
    }
    ssize_t lRecvWithin(int, ModuleMessage* m, size_t uLimit, long lType, int iMs, bool) override {
        for (;;) {
            const ssize_t n = io_.lRecv(*m, uLimit, lType, iMs <= 0, iMs);
            if (n >= 0) return n;
            if (errno == ENOMSG && iMs <= 0) errno = ETIMEDOUT;
            if (errno == EINTR && !(onInterrupt && onInterrupt())) continue;
            return -1;
        }
    }
    void vDrop(int, long lType) override {
        ModuleMessage m;
        for (int k = 0; k < DROP_MAX && io_.lRecv(m, MSG_TEXT_MAX, lType, true, 0) >= 0; ++k) {
        }
    }
    void vSleepMs(int iMs) override { io_.vSleepMs(static_cast<uint32_t>(iMs)); }
    int iOwnQid() const override { return iOwn_; }
    // A queue's status through the io when it has one, so its tests judge
    // the queues they play.
    int32_t lPending(int iQid, int32_t* plCount) override {
        if constexpr (requires(Io& o) { o.iQueueDepth(iQid); }) {
            const int n = io_.iQueueDepth(iQid);
            if (n < 0) return -8;
            *plCount = n;
            return 0;
        } else {
            return MsgPort::lPending(iQid, plCount);
        }
    }

    // The exchange's bounds on the io's clock when it has one (monotonic
    // milliseconds), so a test's io sees them pass as the program would.
    int64_t lNowNs() const override {
        return nowMs ? static_cast<int64_t>(nowMs()) * 1000000 : MsgPort::lNowNs();
    }

    // Called when a wait was interrupted by a signal: true ends the wait
    // (errno EINTR), false waits on.
    std::function<bool()> onInterrupt;
    // The io's clock, when the bounds are to run on it.
    std::function<uint64_t()> nowMs;

private:
    static constexpr int DROP_MAX = 64;
    Io& io_;
    const int32_t& iOwn_;
};

// The UTF-STRING segments of an io with iUtfSegment(bytes) and
// vReleaseUtfSegment().
template <class Io>
class IoSegments : public UtfSegments {
public:
    IoSegments(Io& io, size_t uBytes) : io_(io), uBytes_(uBytes) {}
    int32_t iTake() override { return io_.iUtfSegment(uBytes_); }
    void vRelease() override { io_.vReleaseUtfSegment(); }

private:
    Io& io_;
    size_t uBytes_;
};

}  // namespace saltrune::dbm
