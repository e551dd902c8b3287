// ModuleMessage: the one message format of all processes, and the queue
// operations every module uses to send and receive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

#include "saltrune/commands.hpp"
#include "saltrune/wire.hpp"

// The queue counts lengths after its selector word. That word is a C long:
// four bytes on the board, eight here. Everything after it keeps the same
// layout on both: command word, reply queue id, payload.
inline constexpr size_t MSG_TEXT_MAX = 4056;      // largest receive, after the type
inline constexpr size_t MSG_LEN_BASE = 12;        // senders pass 12 + payload length
inline constexpr size_t MSG_PAYLOAD_MAX = 4044;   // 12 + 4044 = 4056
inline constexpr size_t MSG_HEAD_LEN = 8;         // command word + reply queue id
inline constexpr size_t MSG_PAYLOAD_ROOM = MSG_TEXT_MAX - MSG_HEAD_LEN;

struct ModuleMessage {
    long lType;        // chosen by the requester, echoed in the reply
    uint32_t uCmd;     // code | MSG_REPLY | MSG_ERROR
    int32_t iReplyId;  // requester's queue (-1: no reply); a server's own in replies
    uint8_t abData[MSG_PAYLOAD_ROOM];

    std::span<uint8_t> payload() { return {abData, sizeof abData}; }
    std::span<const uint8_t> payload() const { return {abData, sizeof abData}; }
    // The whole buffer: for a message the process built itself.
    saltrune::ByteReader reader() const { return saltrune::ByteReader(payload()); }
    // Payload bytes that a receive of uLen (the length after the type word,
    // as lMsgRecv gives it) brought in; a parse of outside input reads only
    // these, so a short request cannot be read with an older one's bytes.
    static constexpr size_t uHave(size_t uLen) {
        return uLen > MSG_HEAD_LEN ? (uLen - MSG_HEAD_LEN < MSG_PAYLOAD_ROOM ? uLen - MSG_HEAD_LEN : MSG_PAYLOAD_ROOM)
                                   : 0;
    }
    // The payload as its sender counted it (uSendLen): the bytes that arrived
    // less the four the length counts for the board's type word.
    static constexpr size_t uSent(size_t uLen) { return uLen > MSG_LEN_BASE ? uHave(uLen) - 4 : 0; }
    saltrune::ByteReader received(size_t uLen) const { return saltrune::ByteReader(abData, uHave(uLen)); }
    std::span<const uint8_t> receivedSpan(size_t uLen) const { return {abData, uHave(uLen)}; }
    // Zeroes the payload behind what arrived, for code that reads fixed
    // words of a request: a missing byte reads as 0, never as stale data.
    void vClearBehind(size_t uLen);
    saltrune::ByteWriter writer() { return saltrune::ByteWriter(payload()); }

    // First int32 of the payload: a result, a level, a guard or an error code.
    int32_t iWord0() const { return saltrune::ByteReader(abData, 4).i32(); }
    void vSetWord0(int32_t v) { saltrune::ByteWriter(abData, 4).i32(v); }
};

static_assert(offsetof(ModuleMessage, uCmd) == sizeof(long));
static_assert(offsetof(ModuleMessage, abData) == sizeof(long) + MSG_HEAD_LEN);
static_assert(sizeof(ModuleMessage) == sizeof(long) + MSG_TEXT_MAX);

// Bytes of every message buffer: the selector plus the largest receive.
inline constexpr size_t MSG_BUFFER_SIZE = sizeof(ModuleMessage);

// Send length for a binary payload of n bytes.
constexpr size_t uSendLen(size_t n) { return MSG_LEN_BASE + n; }

namespace saltrune {

// Creates (or opens) the queue keyed by key, with mode 0660. Returns the id
// or -1 with errno set.
int iQueueCreate(key_t key);
// Removes a queue; 0 or -1.
int iQueueRemove(int qid);

// A queue of the process's own under a fixed key, beside the one it
// registers (a mailbox other modules answer to). Made afresh with the
// queues' mode: one an earlier run left under the key is removed first, as
// its mode and its messages are not this run's; -1 with errno set when it
// cannot be (EPERM: another user's). It is removed with the own queue at
// every end of the process: the stop signals, a stop request, the own queue
// removed from outside.
int iPrivateQueueCreate(key_t key);
// Removes one of them now; 0 or -1.
int iPrivateQueueRemove(int qid);
// Removes every one left; safe in a signal handler, done once per queue.
void vRemovePrivateQueues();

// A shared-memory segment keyed by key, with the queues' mode; the id or -1
// with errno set.
int iShmCreate(key_t key, size_t uBytes);

// Sends len bytes after the type word. Without bWait a full queue fails at
// once (errno EAGAIN). Returns 0 or -1.
int iMsgSend(int qid, const ModuleMessage* m, size_t len, bool bWait = false);

// Receives one message of the selected type, at most limit bytes after the
// type word. A message that does not fit is taken off the queue, logged and
// dropped, so one oversize message cannot block the queue; the receive then
// goes on. Returns the length after the type word, or -1 with errno set
// (EINTR, EIDRM, EINVAL, ENOMSG with bNoWait).
ssize_t lMsgRecv(int qid, ModuleMessage* m, size_t limit, long type, bool bNoWait = false);

// lMsgRecv that waits at most iWaitMs for a message of the type: the length,
// or -1 with errno set (ETIMEDOUT on expiry; iWaitMs 0 only looks). One
// blocking receive: a watchdog thread of the process signals the calling
// thread only when its time has run out. bTruncate cuts a longer message to
// limit (MSG_NOERROR) instead of dropping it.
ssize_t lMsgRecvWithin(int qid, ModuleMessage* m, size_t limit, long type, int iWaitMs, bool bTruncate = false);

// Message types whose last bounded wait ran out: an answer that comes after
// its wait must not pass for the answer to the next request of that type,
// so those are cleared from the queue first. Only they, as the clearing
// costs a receive per exchange.
class LateAnswers {
public:
    void vExpect(long type) {
        for (size_t k = 0; k < n_; ++k)
            if (al_[k] == type) return;
        if (n_ < sizeof al_ / sizeof al_[0])
            al_[n_++] = type;
        else
            bEvery_ = true;  // too many kinds at once: clear before every exchange
    }
    // True when type may have a late answer waiting (forgotten here).
    bool bTake(long type) {
        for (size_t k = 0; k < n_; ++k) {
            if (al_[k] == type) {
                al_[k] = al_[--n_];
                return true;
            }
        }
        return bEvery_;
    }

private:
    long al_[4] = {};
    size_t n_ = 0;
    bool bEvery_ = false;
};

// Takes every message of the type now queued on qid off it, without waiting.
void vDropQueued(int qid, long type);

// True when errno after a failed receive says the queue is gone.
bool bQueueGone(int err);

// Turns a received request into its reply in place: own queue id into the
// reply field, MSG_REPLY into the command word. Returns the queue to answer.
inline int iMakeReply(ModuleMessage* m, int iOwnQid) {
    const int iTo = m->iReplyId;
    m->iReplyId = iOwnQid;
    m->uCmd |= MSG_REPLY;
    return iTo;
}
// Turns a request into a failed reply carrying code; returns the send length.
inline size_t uMakeError(ModuleMessage* m, int iOwnQid, int32_t code) {
    m->iReplyId = iOwnQid;
    m->uCmd |= MSG_REPLY | MSG_ERROR;
    m->vSetWord0(code);
    return uSendLen(4);
}

}  // namespace saltrune
