#include "saltrune/message.hpp"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

void ModuleMessage::vClearBehind(size_t uLen) {
    const size_t have = uHave(uLen);
    std::memset(abData + have, 0, sizeof abData - have);
}

namespace saltrune {

// Owner and group only: any local user could otherwise stop modules or
// write to field devices through a module's queue.
static constexpr int kQueueMode = 0660;

int iQueueCreate(key_t key) { return msgget(key, IPC_CREAT | kQueueMode); }

namespace {

// The private queues, each as its id + 1 (0: a free slot), with the process
// that made them: a child forked without exec must not remove its parent's
// on its own end.
constexpr int PRIVATE_MAX = 16;
std::atomic<int> g_aiPrivate[PRIVATE_MAX] = {};
std::atomic<pid_t> g_privateOwner{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

}  // namespace

int iPrivateQueueCreate(key_t key) {
    int q = msgget(key, IPC_CREAT | IPC_EXCL | kQueueMode);
    if (q < 0 && errno == EEXIST) {
        const int old = msgget(key, 0);
        if (old >= 0 && msgctl(old, IPC_RMID, nullptr) != 0) return -1;
        q = msgget(key, IPC_CREAT | IPC_EXCL | kQueueMode);
    }
    if (q < 0) return -1;
    if (g_privateOwner.exchange(getpid()) != getpid())
        for (auto& slot : g_aiPrivate) slot.store(0);  // a forked child's copies are its parent's
    for (auto& slot : g_aiPrivate) {
        int free = 0;
        if (slot.compare_exchange_strong(free, q + 1)) return q;
    }
    // No room to note it: a queue nobody would remove is not made.
    msgctl(q, IPC_RMID, nullptr);
    errno = ENOSPC;
    return -1;
}

int iPrivateQueueRemove(int qid) {
    if (qid < 0) return -1;
    for (auto& slot : g_aiPrivate) {
        int want = qid + 1;
        // Whoever clears the slot removes the queue, so an id is never
        // removed twice (by then it could name another process's queue).
        if (slot.compare_exchange_strong(want, 0)) return msgctl(qid, IPC_RMID, nullptr);
    }
    return -1;
}

void vRemovePrivateQueues() {
    if (g_privateOwner.load() != getpid()) return;
    for (auto& slot : g_aiPrivate) {
        const int q = slot.exchange(0) - 1;
        if (q >= 0) msgctl(q, IPC_RMID, nullptr);
    }
}

int iShmCreate(key_t key, size_t uBytes) { return shmget(key, uBytes, IPC_CREAT | kQueueMode); }

int iQueueRemove(int qid) {
    // Noted before the queue goes, so no other thread sees it gone first.
    if (qid >= 0 && qid == _iMyMSQID) vNoteOwnQueueRemoval();
    return msgctl(qid, IPC_RMID, nullptr);
}

int iMsgSend(int qid, const ModuleMessage* m, size_t len, bool bWait) {
    if (len > MSG_TEXT_MAX) {
        errno = EINVAL;
        return -1;
    }
    return msgsnd(qid, m, len, bWait ? 0 : IPC_NOWAIT);
}

ssize_t lMsgRecv(int qid, ModuleMessage* m, size_t limit, long type, bool bNoWait) {
    if (limit > MSG_TEXT_MAX) limit = MSG_TEXT_MAX;
    if (!bNoWait) saltrune::vTrimHeapBeforeFirstWait(qid, type);
    const int flags = bNoWait ? IPC_NOWAIT : 0;
    for (;;) {
        ssize_t n = msgrcv(qid, m, limit, type, flags);
        if (n >= 0 || errno != E2BIG) return n;
        // Take the oversize message off the queue (truncated) and drop it;
        // leaving it would make every later receive fail the same way.
        ssize_t d = msgrcv(qid, m, limit, type, flags | MSG_NOERROR | IPC_NOWAIT);
        if (d >= 0) {
            vVxDiagLog(DIAG_ERROR, "Dropped oversize message type %ld cmd 0x%x (limit %zu)",
                       m->lType, m->uCmd, limit);
        }
    }
}

bool bQueueGone(int err) { return err == EIDRM || err == EINVAL; }

void vDropQueued(int qid, long type) {
    ModuleMessage stale;
    while (msgrcv(qid, &stale, MSG_TEXT_MAX, type, MSG_NOERROR | IPC_NOWAIT) >= 0) {
    }
}

}  // namespace saltrune
