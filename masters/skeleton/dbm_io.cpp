// One request to the point database and its answer, taken by message type
// from the master's own queue within a bounded time: requests and control
// messages queued meanwhile stay where they are.
#include <cerrno>
#include <ctime>
#include <sys/msg.h>

#include "master.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

long long llMsSince(const timespec& t0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) - t0.tv_sec) * 1000LL + (now.tv_nsec - t0.tv_nsec) / 1000000L;
}

}  // namespace

ssize_t lDbmAsk(ModuleMessage* m, int32_t iQid, size_t uSend, size_t uLimit) {
    const long lType = m->lType;
    // An answer that came after its exchange gave up would pass for this one's.
    ModuleMessage stale;
    while (msgrcv(_iMyMSQID, &stale, MSG_TEXT_MAX, lType, MSG_NOERROR | IPC_NOWAIT) >= 0) {
    }
    if (iQid < 0 || saltrune::iMsgSend(iQid, m, uSend, false) != 0) return DBM_SEND_FAILED;
    const ssize_t n = lDbmAwait(m, uLimit, lType, _lDbmAnswerMs);
    return n >= 0 ? n : DBM_NO_ANSWER_IN_TIME;  // out of time, or the own queue gone
}

ssize_t lDbmAwait(ModuleMessage* m, size_t uLimit, long lType, int32_t lMs) {
    if (uLimit > MSG_TEXT_MAX) uLimit = MSG_TEXT_MAX;
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    DbmWaitPacer pacer;
    for (;;) {
        const ssize_t n = msgrcv(_iMyMSQID, m, uLimit, lType, MSG_NOERROR | IPC_NOWAIT);
        if (n >= 0) return n;
        if (errno != ENOMSG && errno != EINTR) return -1;
        if (llMsSince(t0) >= lMs) {
            errno = ETIMEDOUT;
            return -1;
        }
        pacer.vPause();
    }
}

}  // namespace master
