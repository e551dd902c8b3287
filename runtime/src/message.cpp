#include "saltrune/message.hpp"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

int32_t ModuleMessage::iWord0() const {
    saltrune::ByteReader r(abData, 4);
    return r.i32();
}

void ModuleMessage::vSetWord0(int32_t v) {
    saltrune::ByteWriter w(abData, 4);
    w.i32(v);
}

void ModuleMessage::vClearBehind(size_t uLen) {
    const size_t have = uHave(uLen);
    std::memset(abData + have, 0, sizeof abData - have);
}

namespace saltrune {

// Owner and group only: any local user could otherwise stop modules or
// write to field devices through a module's queue.
static constexpr int kQueueMode = 0660;

int iQueueCreate(key_t key) { return msgget(key, IPC_CREAT | kQueueMode); }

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

int iMakeReply(ModuleMessage* m, int iOwnQid) {
    const int iTo = m->iReplyId;
    m->iReplyId = iOwnQid;
    m->uCmd |= MSG_REPLY;
    return iTo;
}

size_t uMakeError(ModuleMessage* m, int iOwnQid, int32_t code) {
    m->iReplyId = iOwnQid;
    m->uCmd |= MSG_REPLY | MSG_ERROR;
    m->vSetWord0(code);
    return uSendLen(4);
}

}  // namespace saltrune
