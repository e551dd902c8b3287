// One request to a server's queue and its answer within a bound: the one
// send-and-wait of every client, whichever server it asks (the point
// database, the scan scheduler, the MQTT client, WebPoster, the root, an
// RTU task), and the one judgement of a server's answer.
//
// The answer is taken by message type from the own queue, so requests and
// control messages queued meanwhile stay where they are. The wait is the
// runtime's one blocking receive (lMsgRecvWithin). An answer whose wait ran
// out may still come; it is cleared before that type's next request, and
// only then, as the clearing costs a receive.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

// The queue operations an exchange uses: the system's, or a test's. The
// defaults are the system port's, where the runtime is linked; without it
// they fail (ENOSYS) and every exchange is given a port of its own.
class MsgPort {
public:
    virtual ~MsgPort() = default;
    virtual int iSend(int iQid, const ModuleMessage* m, size_t uLen, bool bWait);
    virtual ssize_t lRecvWithin(int iQid, ModuleMessage* m, size_t uLimit, long lType, int iMs, bool bTruncate);
    virtual void vDrop(int iQid, long lType);
    virtual void vSleepMs(int iMs);
    // The process's own queue, where answers come.
    virtual int iOwnQid() const;
    // Messages waiting in a queue (for requesters that must not flood a
    // server): 0 and the count, or lPendingMsgs's negative codes.
    virtual int32_t lPending(int iQid, int32_t* plCount);
    // The clock an exchange's bounds run on (monotonic nanoseconds): a
    // test's port moves its own with the waits and sleeps it is asked for.
    virtual int64_t lNowNs() const;
};
// The system's queues and the process's own queue (_iMyMSQID), as the
// runtime registered them.
MsgPort& xSystemPort();
// The runtime registers its port at load.
void vSetSystemPort(MsgPort* p);

// What lAsk returns instead of an answer length.
inline constexpr ssize_t ASK_SEND_FAILED = -1;  // the request did not go out (errno kept)
inline constexpr ssize_t ASK_NO_ANSWER = -2;    // no answer within the bound
inline constexpr ssize_t ASK_RECV_FAILED = -3;  // the own queue failed (errno kept)

// How a request goes onto a full queue.
enum class FullQueue : uint8_t {
    Fail,   // at once, as a failed send
    Block,  // the send waits for room (the wait is the server's, unbounded)
    Retry,  // tried again every 2 ms until the bound is passed (then failed, EAGAIN)
};

struct AskOptions {
    int32_t lWaitMs = -1;  // -1: the exchange's own bound
    FullQueue eFull = FullQueue::Fail;
    bool bTruncate = true;  // a longer answer is cut to the limit rather than dropped
    // Requests of the answer's type (no reply flag) taken during the wait
    // are held aside and put back on the own queue after it, so that the
    // wait never takes them from their reader.
    bool bHoldRequests = false;
    // Answers of the type already queued are cleared before the request,
    // whether or not a wait ran out before (for senders that always did).
    bool bDropFirst = false;
    // Replies the acceptance passes over are held and put back too (for a
    // type another thread of the process awaits answers on).
    bool bHoldPassedOver = false;
    // The queue the answer comes to, when not the process's own (-1); late
    // answers are cleared there.
    int iAnswerQid = -1;
};

// Monotonic nanoseconds, for the bound of one exchange.
int64_t lMonotonicNs();

class Exchange {
public:
    explicit Exchange(int32_t lWaitMs = 5000, MsgPort* pPort = nullptr) : lWaitMs_(lWaitMs), pPort_(pPort) {}
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends m (uSend bytes after its type word) to iQid and takes the
    // answer of m's type into m (at most uLimit bytes after the type word).
    // The answer's length, or an ASK_ code.
    ssize_t lAsk(ModuleMessage& m, int iQid, size_t uSend, size_t uLimit, const AskOptions& o = {});
    // The same, skipping answers bAccept(m, len) refuses (late answers to
    // earlier requests of the type) within the one bound.
    template <class Accept>
    ssize_t lAskMatching(ModuleMessage& m, int iQid, size_t uSend, size_t uLimit, Accept&& bAccept,
                         const AskOptions& o = {}) {
        return lAskInto(m, m, iQid, uSend, uLimit, bAccept, o);
    }
    // The same with the answer taken into a buffer of its own (q stays as sent).
    template <class Accept>
    ssize_t lAskInto(const ModuleMessage& q, ModuleMessage& a, int iQid, size_t uSend, size_t uLimit,
                     Accept&& bAccept, const AskOptions& o = {}, bool bClearLate = true);
    // A request that wants no answer; 0, or -1 with errno.
    int iTell(const ModuleMessage& m, int iQid, size_t uSend, bool bWait = false) {
        return port().iSend(iQid, &m, uSend, bWait);
    }
    // A request that wants no answer onto a queue that may be full for a
    // moment: tried again every 2 ms for at most lMs (-1: the exchange's
    // bound); 0, or -1 with errno (EAGAIN: still full when the time ran out).
    int iTellWithin(const ModuleMessage& m, int iQid, size_t uSend, int32_t lMs = -1);
    // The wait alone: one message of lType within lMs (-1: the bound) on
    // the own queue, or on iQid (a private answer queue); its length, or -1
    // with errno (ETIMEDOUT: the answer may still come; vDropLate clears it
    // from the own queue only).
    ssize_t lAwait(ModuleMessage& m, size_t uLimit, long lType, int32_t lMs = -1, bool bTruncate = true,
                   int iQid = -1);
    // The wait alone, passing over what bAccept(m, len) refuses (each seen
    // by it), within one bound of lMs (-1: the bound); the accepted one's
    // length, or an ASK_ code with errno kept (iLastErrno). Once the bound
    // is past nothing more is taken, so an acceptance that puts a message
    // back (for another reader) cannot keep the wait going.
    template <class Accept>
    ssize_t lAwaitMatching(ModuleMessage& m, size_t uLimit, long lType, int32_t lMs, Accept&& bAccept,
                           bool bTruncate = true) {
        const int64_t lEnd = port().lNowNs() + static_cast<int64_t>(lMs >= 0 ? lMs : lWaitMs_) * 1000000;
        for (bool bFirst = true;; bFirst = false) {
            if (!bFirst && port().lNowNs() >= lEnd) return lTimedOut(lType);
            const ssize_t n = lRecvUntil(m, uLimit, lType, lEnd, bTruncate, port().iOwnQid());
            if (n < 0 || bAccept(static_cast<const ModuleMessage&>(m), n)) return n;
        }
    }
    // Before a request of lType whose answer lAwait takes: clears late answers.
    void vDropLate(long lType);

    int32_t lWaitMs() const { return lWaitMs_; }
    void vSetWaitMs(int32_t lMs) { lWaitMs_ = lMs; }
    // errno of the last failed send or receive.
    int iLastErrno() const { return iErrno_; }
    MsgPort& port() const { return pPort_ ? *pPort_ : xSystemPort(); }
    void vSetPort(MsgPort* p) { pPort_ = p; }

private:
    // Sends under the full-queue rule; false with errno.
    bool bSend(const ModuleMessage& m, int iQid, size_t uSend, const AskOptions& o, int64_t lEndNs);
    ssize_t lRecvUntil(ModuleMessage& m, size_t uLimit, long lType, int64_t lEndNs, bool bTruncate, int iQid);
    // A wait of lType whose bound passed: ASK_NO_ANSWER, errno ETIMEDOUT.
    ssize_t lTimedOut(long lType);
    // Holds a request taken during a wait; false when it is an answer.
    bool bHoldAside(const ModuleMessage& m, ssize_t n, const AskOptions& o);
    void vHold(const ModuleMessage& m, ssize_t n);
    void vPutBackHeld();

    static constexpr size_t HELD_MAX = 4;
    struct Held {
        ModuleMessage m;
        size_t uLen;
    };
    Held* pHeld_ = nullptr;  // HELD_MAX, made at the first hold
    size_t nHeld_ = 0;

    int32_t lWaitMs_;
    MsgPort* pPort_;
    LateAnswers late_;
    int iErrno_ = 0;
};

template <class Accept>
ssize_t Exchange::lAskInto(const ModuleMessage& q, ModuleMessage& a, int iQid, size_t uSend, size_t uLimit,
                           Accept&& bAccept, const AskOptions& o, bool bClearLate) {
    const long lType = q.lType;
    const int32_t lMs = o.lWaitMs >= 0 ? o.lWaitMs : lWaitMs_;
    const int64_t lEnd = port().lNowNs() + static_cast<int64_t>(lMs) * 1000000;
    const int iAnswerQid = o.iAnswerQid >= 0 ? o.iAnswerQid : port().iOwnQid();
    if (bClearLate && late_.bTake(lType)) port().vDrop(iAnswerQid, lType);
    if (o.bDropFirst) port().vDrop(iAnswerQid, lType);
    if (!bSend(q, iQid, uSend, o, lEnd)) return ASK_SEND_FAILED;
    for (;;) {
        const ssize_t n = lRecvUntil(a, uLimit, lType, lEnd, o.bTruncate, iAnswerQid);
        if (n >= 0 && bHoldAside(a, n, o)) continue;
        if (n < 0 || bAccept(static_cast<const ModuleMessage&>(a), n)) {
            vPutBackHeld();
            return n;
        }
        if (o.bHoldPassedOver) vHold(a, n);
    }
}

// ------------------------------------------------------------- a server's rules

// The rules a requester keeps with one server, and its own log texts (each
// nullptr for none, logged at uLogCode unless said).
struct ServerRules {
    // A target with this many messages waiting is not sent to (0: never asked).
    int32_t lRefuseWaiting = 0;
    // The code a missing target (-1) is refused with, as the waiting count's
    // query would give it.
    int32_t lNoTargetCode = -1;
    // Answers naming a queue other than the target's are passed over.
    bool bOnlyServer = false;
    // Answers to a command other than the request's are passed over.
    bool bOnlyCommand = false;
    // An error answer of the type ends the wait from any queue (checked
    // before the queue).
    bool bErrorFromAny = false;
    // Late answers of the type are cleared before the request.
    bool bClearLate = true;
    AskOptions ask;
    uint16_t uLogCode = 0;
    // At DIAG_ERROR: (target, code, waiting), for a target refused.
    const char* sRefused = nullptr;
    // At DIAG_ERROR: (target), then the request in hex.
    const char* sSendFailed = nullptr;
    // (answer's command, its queue) for an answer from another queue.
    const char* sOtherQueue = nullptr;
    // (answer's command, the request's, its queue) for another command's answer.
    const char* sOtherCommand = nullptr;
    // For a caller that logs elsewhere: each answer passed over, instead of
    // the two texts above.
    void (*vPassedOver)(const ModuleMessage& m) = nullptr;
    // A refusal from the server goes through the answer filter too, as the
    // answers do: a read the server cut still names the points it answers.
    bool bFilterRefusals = false;
};

// What lAskServer returns besides an answer length (ASK_ codes as lAsk).
inline constexpr ssize_t ASK_REFUSED_TARGET = -4;  // not sent: the target is missing or full

// One request under r: q (uSend bytes) to iQid, the answer into a (at most
// uLimit bytes); the answer's length (an error answer too: judge it), or
// an ASK_ code. Needs the runtime (the log).
// bAccept, when given, passes over what the rules took (a late answer
// about other points) within the one bound.
using AnswerFilter = std::function<bool(const ModuleMessage& m, ssize_t lLen)>;
ssize_t lAskServer(Exchange& x, const ServerRules& r, const ModuleMessage& q, ModuleMessage& a, int iQid,
                   size_t uSend, size_t uLimit, const AnswerFilter& bAccept = {});
inline ssize_t lAskServer(Exchange& x, const ServerRules& r, ModuleMessage& m, int iQid, size_t uSend,
                          size_t uLimit, const AnswerFilter& bAccept = {}) {
    return lAskServer(x, r, m, m, iQid, uSend, uLimit, bAccept);
}

// ----------------------------------------------------------------- composing

// Type, command word and reply queue of a request to any server; a writer
// over its payload.
inline ByteWriter wStartRequest(ModuleMessage& m, long lType, uint32_t uCmd, int32_t iReplyQid) {
    m.lType = lType;
    m.uCmd = uCmd;
    m.iReplyId = iReplyQid;
    return ByteWriter(m.abData, MSG_PAYLOAD_MAX);
}

// ------------------------------------------------------------------- judging

enum class Answer : uint8_t {
    Good,     // a reply of the server, carrying what was asked
    Refused,  // an error reply: its code is the first word
    Short,    // a reply shorter than its form
    NotReply, // no reply flag, or no server queue in it
    None,     // nothing came (a negative length)
};

// The one judgement of a server's answer of lLen bytes (as the receive gave
// it): it is a reply (MSG_REPLY, the server's queue named), no error, and it
// holds at least uMinPayload payload bytes. bReplyForm false: for a server
// whose answers need not bear the reply flag and queue (taken by type).
inline Answer eJudge(const ModuleMessage& m, ssize_t lLen, size_t uMinPayload = 4, bool bReplyForm = true) {
    if (lLen < 0) return Answer::None;
    if (bReplyForm && (!(m.uCmd & MSG_REPLY) || m.iReplyId == -1)) return Answer::NotReply;
    if (m.uCmd & MSG_ERROR) return Answer::Refused;
    if (static_cast<size_t>(lLen) < MSG_HEAD_LEN + uMinPayload) return Answer::Short;
    return Answer::Good;
}
inline bool bGood(const ModuleMessage& m, ssize_t lLen, size_t uMinPayload = 4, bool bReplyForm = true) {
    return eJudge(m, lLen, uMinPayload, bReplyForm) == Answer::Good;
}
// No answer (a negative length) or a refusal: a failed exchange, for a
// caller that judges the rest of the answer itself.
inline bool bNoAnswer(const ModuleMessage& m, ssize_t lLen) {
    const Answer e = eJudge(m, lLen, 0, false);
    return e == Answer::None || e == Answer::Refused;
}
// Whether a message taken is an error answer, whatever else it carries (for
// servers whose answers do not all bear the reply flag or the queue).
inline bool bRefused(const ModuleMessage& m) { return (m.uCmd & MSG_ERROR) != 0; }
// An error reply proper: the reply flag and the error bit.
inline bool bRefusedReply(const ModuleMessage& m) { return (m.uCmd & MSG_REPLY) && bRefused(m); }
// A refusal's code (the first word), 0 for any other answer.
inline int32_t iRefusal(const ModuleMessage& m) { return bRefused(m) ? m.iWord0() : 0; }

// Whether m is an answer (good or refused) to a request of uCmd: for
// waits that take any message of the type, where another request's answer
// may come first.
inline bool bAnswerTo(const ModuleMessage& m, uint32_t uCmd) {
    return (m.uCmd & MSG_REPLY) != 0 && (m.uCmd & ~(MSG_REPLY | MSG_ERROR)) == uCmd;
}

}  // namespace saltrune
