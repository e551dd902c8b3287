// The dial-backup pass-through without queues: one modem frame to every
// channel's first RTU task, the first answer back to the modem, later ones
// dropped as stale, a delayed unicast to a channel that was still busy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/message.hpp"

namespace dialfb {

enum ChanState : uint8_t { CH_IDLE = 0, CH_READY = 1, CH_OUTSTANDING = 2, CH_STALE = 3, CH_ANSWERED = 4 };

struct Channel {
    int32_t lNumber = 0;
    int32_t lQid = -1;
    int32_t lFirstRtu = -1;
    uint8_t bState = CH_IDLE;
};

// What the pass-through does outside itself.
class PassIo {
public:
    virtual ~PassIo() = default;
    virtual bool bSend(int32_t qid, const ModuleMessage& m, size_t uLen, bool bWait) = 0;
    // Takes one unread type-4 message off the task's queue: true when there was one.
    virtual bool bTakeUnread(int32_t qid) = 0;
    virtual void vModemWrite(const uint8_t* p, size_t n) = 0;
    // The carrier report with its argument (0 after a message from the first channel).
    virtual void vReport(int a) = 0;
    virtual int32_t iOwnQid() const = 0;
};

class PassThru {
public:
    PassThru(PassIo& io, std::vector<Channel> ch, int32_t lMinMsg) : io_(io), ch_(std::move(ch)), lMin_(lMinMsg) {}
    void vMulticast(const uint8_t* p, size_t n);
    // One message of type 4 from the own queue, uLen as received.
    void vHandle(const ModuleMessage& m, size_t uLen);
    const std::vector<Channel>& channels() const { return ch_; }
    bool bDelivering() const { return bDeliver_; }

private:
    PassIo& io_;
    std::vector<Channel> ch_;
    int32_t lMin_;
    ModuleMessage saved_{};
    size_t uSaved_ = 0;
    bool bDeliver_ = false;
};

}  // namespace dialfb
