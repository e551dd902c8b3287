// One request to the point database and its answer, taken by message type
// from the master's own queue within a bounded time: requests and control
// messages queued meanwhile stay where they are. The wait is one blocking
// receive; answers of a type whose wait ran out are cleared before that
// type's next request, and only then.
#include <atomic>
#include <cerrno>
#include <sys/msg.h>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace master {

namespace {
saltrune::LateAnswers g_late;
// Set from the main thread and from a library's receive thread that stores
// a response for the request in progress.
std::atomic<bool> g_bDbmGone{false};
}  // namespace

bool bNoteDbmGone(int iErrno) {
    if (!saltrune::bQueueGone(iErrno)) return false;
    g_bDbmGone.store(true);
    errno = iErrno;
    return true;
}

bool bDbmGone() { return g_bDbmGone.load(); }

void vDbmGoneForget() { g_bDbmGone.store(false); }

uint16_t uDbmFailLevel(uint16_t uLevel) {
    if (!bDbmGone()) return uLevel;
    return static_cast<uint16_t>((uLevel & ~0xFu) | DIAG_DISPLAY);
}

void vDbmDropLate(long lType) {
    if (g_late.bTake(lType)) saltrune::vDropQueued(_iMyMSQID, lType);
}

ssize_t lDbmAsk(ModuleMessage* m, int32_t iQid, size_t uSend, size_t uLimit) {
    const long lType = m->lType;
    vDbmDropLate(lType);
    if (iQid < 0) return DBM_SEND_FAILED;
    if (saltrune::iMsgSend(iQid, m, uSend, false) != 0) {
        bNoteDbmGone(errno);
        return DBM_SEND_FAILED;
    }
    const ssize_t n = lDbmAwait(m, uLimit, lType, _lDbmAnswerMs);
    return n >= 0 ? n : DBM_NO_ANSWER_IN_TIME;  // out of time, or the own queue gone
}

ssize_t lDbmAwait(ModuleMessage* m, size_t uLimit, long lType, int32_t lMs) {
    const ssize_t n = saltrune::lMsgRecvWithin(_iMyMSQID, m, uLimit, lType, lMs, true);
    if (n < 0 && errno == ETIMEDOUT) g_late.vExpect(lType);
    return n;
}

}  // namespace master
