/*
 * Asks a module to stop through its message queue, falls back to a signal when the queue stays
 * full, and detects or clears queues whose owner has ended. It all rests on one convention: a
 * module's queue key is its pid, so a queue leads to the process and a pid leads to its queue.
 */
#include "module_stop.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/msg.h>
#include <unistd.h>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace saltrune::core {

namespace {
constexpr int kRetryStepMs = 10;
}

int iQueueOwner(int32_t iQid) {
    msqid_ds ds;
    if (msgctl(iQid, IPC_STAT, &ds) != 0) return 0;
    const long key = static_cast<long>(ds.msg_perm.__key);
    if (key <= 1 || key == static_cast<long>(getpid())) return 0;
    return static_cast<int>(key);
}

bool bQueueOwnerGone(int32_t iQid) {
    msqid_ds ds;
    if (msgctl(iQid, IPC_STAT, &ds) != 0) return errno == EINVAL || errno == EIDRM;
    const int pid = iQueueOwner(iQid);
    // Signal 0 only probes. EPERM would mean the process exists, so ESRCH alone counts as ended; a
    // key without a usable pid gives false.
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

int iRemoveQueueOfEnded(int iPid) {
    // Key 0 is IPC_PRIVATE, for which msgget would make a new queue instead of finding one.
    if (iPid <= 1) return -1;
    const int qid = msgget(static_cast<key_t>(iPid), 0);
    if (qid < 0 || iQueueRemove(qid) != 0) return -1;
    return qid;
}

StopResult eTerminateModule(const char* sName, int32_t iQid, int32_t iOwnQid) {
    ModuleMessage m;
    std::memset(&m, 0, MSG_BUFFER_SIZE);
    const size_t uSend = control::uTerminateRequest(m, MT_CONTROL, iOwnQid);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TERMINATE_RETRY_MS);
    for (;;) {
        if (iMsgSend(iQid, &m, uSend) == 0) return StopResult::Sent;
        if (errno != EAGAIN) return StopResult::Failed;
        if (std::chrono::steady_clock::now() >= deadline) break;
        usleep(kRetryStepMs * 1000);
    }
    // The module is not reading its queue; the signal reaches it anyway.
    const int pid = iQueueOwner(iQid);
    if (pid <= 0 || kill(pid, SIGTERM) != 0) {
        vVxDiagLog(DIAG_ERROR, "Queue of %s @ %d stays full, no process to signal", sName, iQid);
        // Set last, since kill and the logging may change errno, which iStopModules reads on
        // Failed.
        errno = EAGAIN;
        return StopResult::Failed;
    }
    vVxDiagLog(DIAG_ERROR, "Queue of %s @ %d stays full, SIGTERM to %d", sName, iQid, pid);
    return StopResult::Signalled;
}

}  // namespace saltrune::core
