// One request to the point database and its answer, taken by message type
// from the master's own queue within a bounded time: requests and control
// messages queued meanwhile stay where they are. The wait is one blocking
// receive; answers of a type whose wait ran out are cleared before that
// type's next request, and only then.
#include <atomic>
#include <cerrno>
#include <sys/msg.h>

#include "master.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace master {

namespace {
saltrune::Exchange g_dbm;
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

saltrune::Exchange& xDbm() {
    g_dbm.vSetWaitMs(_lDbmAnswerMs);
    return g_dbm;
}

void vDbmDropLate(long lType) { g_dbm.vDropLate(lType); }

ssize_t lDbmAsk(ModuleMessage* m, int32_t iQid, size_t uSend, size_t uLimit) {
    if (iQid < 0) {
        vDbmDropLate(m->lType);
        return DBM_SEND_FAILED;
    }
    const ssize_t n = xDbm().lAsk(*m, iQid, uSend, uLimit);
    if (n == saltrune::ASK_SEND_FAILED) {
        bNoteDbmGone(g_dbm.iLastErrno());
        return DBM_SEND_FAILED;
    }
    return n >= 0 ? n : DBM_NO_ANSWER_IN_TIME;  // out of time, or the own queue gone
}

ssize_t lDbmAwait(ModuleMessage* m, size_t uLimit, long lType, int32_t lMs) {
    return g_dbm.lAwait(*m, uLimit, lType, lMs);
}

}  // namespace master
