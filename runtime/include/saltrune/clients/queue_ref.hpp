// Another module's queue kept by its name: looked up when first needed,
// forgotten when a send to it finds it gone (its module ended, or its
// channel restarted its modules, which come back with new queues) or when
// a wait for its answer runs out and the queue no longer exists, and looked
// up again before the next use. Every module that keeps another's queue id
// keeps it in one of these, so a channel restart heals everywhere alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune {

// A name look-up: (channel, name) to a queue id, -1 when not found.
// Channel MSQID_ROOT_CHANNEL asks the root.
using QueueFinder = std::function<int32_t(int iChannel, const char* sName)>;

// The system's look-up: MyMSQID_Find_Channel's bounded two steps.
int32_t iFindQueue(int iChannel, const char* sName);

class QueueRef {
public:
    QueueRef() = default;
    QueueRef(int iChannel, const char* sName, QueueFinder f = {}) : iChannel_(iChannel), sName_(sName), f_(std::move(f)) {}

    // A new name forgets the id kept for the old one.
    void vName(int iChannel, const char* sName);
    void vFinder(QueueFinder f) { f_ = std::move(f); }
    // The id, looked up when not known; -1 when the name is not found (it is
    // asked again at the next call).
    int32_t iQid();
    // The same through a finder of the caller's (a program whose io does the
    // look-ups and is not at hand where the ref is made).
    int32_t iQid(const QueueFinder& f);
    bool bKnown() const { return iQid_ >= 0; }
    int32_t iKnown() const { return iQid_; }
    // An id the owner found itself (one look-up shared by several refs).
    void vKnow(int32_t iQid) { iQid_ = iQid; }
    void vForget() { iQid_ = -1; }

    // After a failed send with iErrno: forgets the id when the queue is gone.
    bool bForgetIfGone(int iErrno);
    // After a wait for an answer that ran out: forgets the id when the
    // queue's status can no longer be read (through pPort, else the system).
    bool bForgetIfMissing(MsgPort* pPort = nullptr);

    int iChannel() const { return iChannel_; }
    const char* sName() const { return sName_.c_str(); }
    // Look-ups made (answered or not), for a caller's own bookkeeping.
    uint32_t uLookUps() const { return uLookUps_; }

private:
    int iChannel_ = MSQID_ROOT_CHANNEL;
    std::string sName_;
    QueueFinder f_;
    int32_t iQid_ = -1;
    uint32_t uLookUps_ = 0;
};

// An exchange through a ref: the request goes to the ref's queue; a send
// that finds the queue gone looks the name up again and sends once more
// (the restarted module answers), and a wait that runs out on a queue that
// no longer exists forgets it. ASK_SEND_FAILED with ENOENT: not found.
ssize_t lAskVia(Exchange& x, ModuleMessage& m, QueueRef& q, size_t uSend, size_t uLimit, const AskOptions& o = {});
// A request that wants no answer, on the same rule; 0 or -1 with errno.
int iTellVia(Exchange& x, const ModuleMessage& m, QueueRef& q, size_t uSend, bool bWait = false);
// The rule for any other sender: bSend(qid) is 0 or -1 with errno; a queue
// found gone is looked up again and tried once more. 0 or -1 with errno
// (ENOENT: the name is not found).
int iSendVia(QueueRef& q, const std::function<int(int32_t)>& fSend);

}  // namespace saltrune
