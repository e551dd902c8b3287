// The outgoing queue: the publishes modules hand to the client, kept until
// the connection thread has sent them and, for QoS 1 and 2, until the
// broker has acknowledged them. A fixed array of entries with an inline
// payload area, in arrival order from index 0; one lock guards every
// operation, so the queue server and the connection thread never
// interleave.
//
// Entry states:
//   0 free
//   1 queued, not yet sent
//   2 QoS 1 sent, waiting for PUBACK
//   3 QoS 2 sent, waiting for PUBREC
//   4 QoS 2 released (PUBREC came, PUBREL sent), waiting for PUBCOMP
// An entry that waits for an acknowledgement is sent again once per retry
// period: a PUBLISH with its packet id kept and DUP set (states 2 and 3),
// only the PUBREL in state 4, so a QoS 2 message is never delivered twice.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mem_stats.hpp"

namespace mqtt {

inline constexpr int16_t QUEUE_ENTRIES = 32;
inline constexpr size_t QUEUE_TOPIC = 256;         // 255 characters and the NUL
inline constexpr size_t QUEUE_INLINE_MAX = 4055;   // larger payloads get a buffer of their own
inline constexpr size_t QUEUE_INLINE_AREA = 4106;
inline constexpr int16_t QUEUE_HANDLE_MAX = 32767;

enum EntryState : int16_t {
    ENTRY_FREE = 0,
    ENTRY_QUEUED = 1,
    ENTRY_AWAIT_PUBACK = 2,
    ENTRY_AWAIT_PUBREC = 3,
    ENTRY_AWAIT_PUBCOMP = 4,
};

struct NemboEntry {
    int16_t wHandle = 0;  // 1..32767 while in use, 0 when free
    int16_t wState = ENTRY_FREE;
    uint16_t uMsgID = 0;  // packet id of its transmissions; 0 until first sent
    int32_t lRetryTime = 0;  // get_sys_time() ms at which it is sent again
    int16_t wDuplicate = 0;  // DUP bit of its next PUBLISH: set once it was sent
    char acTopic[QUEUE_TOPIC] = {};
    int16_t wQos = 0;
    int16_t wRetain = 0;
    int16_t wPriority = 0;
    std::unique_ptr<uint8_t[]> pBuffer;  // payloads of 4056 bytes or more
    uint16_t uLength = 0;
    uint8_t abInline[QUEUE_INLINE_AREA] = {};

    std::span<const uint8_t> payload() const {
        return {pBuffer ? pBuffer.get() : abInline, uLength};
    }
};

// What the connection thread sends for one entry, copied out under the lock:
// a flush or a late acknowledgement meanwhile cannot pull the entry from
// under the builder.
struct Outgoing {
    enum class Kind : uint8_t {
        Publish,  // a PUBLISH: uMsgID 0 takes a new id, otherwise it is kept and DUP set
        Release,  // the PUBREL of a released QoS 2 entry
    };
    Kind eKind = Kind::Publish;
    int16_t wHandle = 0;
    int16_t wState = ENTRY_FREE;  // the entry's state when taken
    uint16_t uMsgID = 0;
    int16_t wDuplicate = 0;
    int16_t wQos = 0;
    int16_t wRetain = 0;
    char acTopic[QUEUE_TOPIC] = {};
    std::vector<uint8_t> payload;  // capacity kept from entry to entry

    std::string_view sTopic() const;
};

class OutgoingQueue {
public:
    // The millisecond clock (get_sys_time() in the module; tests pass their own).
    using Clock = int32_t (*)();

    OutgoingQueue(int16_t wEntries, Clock clock, MemStats* pMem = nullptr);

    int16_t wCapacity() const { return static_cast<int16_t>(entries_.size()); }

    // Queues a publish in the first free entry: its handle (> 0), or 0 when
    // no entry is free ("ERROR: MQtt Que Buffer full @-%d slots") or no
    // memory. The caller has checked the topic (1..255 characters), the QoS
    // (0..2) and the priority (0..2); anything else, a topic holding a NUL
    // or a payload above 65535 bytes is refused here as well (0). A handle
    // still held by an entry is skipped, so one handle names one message.
    int16_t wPushOntoQue(std::string_view sTopic, std::span<const uint8_t> payload, int16_t wQos,
                         int16_t wRetain, int16_t wPriority);

    // The connection thread's wake-up, called outside the lock after a
    // publish was queued while the wake-up was armed; the call disarms it.
    // Armed from the start, so the first publish always calls it.
    void vSetPushHook(void (*pHook)(void*), void* pCtx) {
        pPushHook_ = pHook;
        pPushCtx_ = pCtx;
    }
    // Before the connection thread idles: arms the wake-up and tells whether
    // an entry waits to be sent for the first time (then it must not idle).
    // Checked under the lock that every publish takes, so no publish can
    // fall between the look and the arming.
    bool bArmWake();
    // A busy connection thread: publishes queued meanwhile call no hook.
    void vDisarmWake() { bWakeArmed_.store(false, std::memory_order_relaxed); }

    // The entry to send next: priorities 2, 1, 0 in turn, each from index 0,
    // the first in state 1 or whose retry time has passed; its retry time
    // becomes now + the retry period and a copy goes to out. False when
    // nothing is due.
    bool bGetNextMsg(int32_t lRetryPeriodMs, Outgoing& out);

    // After the PUBLISH of a QoS 1 or 2 entry was built: the entry with this
    // handle keeps the packet id, goes to state 2 or 3 and has DUP set for
    // later transmissions. Nothing when the entry went meanwhile, when the
    // state does not fit its QoS (2 for QoS 1, 3 for QoS 2), for id 0, or
    // when the entry is in state 4.
    void vMarkSent(int16_t wHandle, uint16_t uMsgID, int16_t wState);

    // PUBACK (awaited state 2) and PUBCOMP (awaited state 4): deletes the
    // first entry in that state with that id; any other entry is left
    // alone ("Delete by handle failed for %d"). True when one went.
    bool bDeleteByID(uint16_t uMsgID, int16_t wAwaited);
    // PUBREC: the entry in state 3 with that id goes to state 4 and its
    // retry time starts again. True when there was one; a repeated PUBREC
    // of an entry already in state 4 is true and changes nothing.
    bool bReleased(uint16_t uMsgID, int32_t lRetryPeriodMs);
    // After a QoS 0 send; "No match to handle 0x%0x to delete" when absent.
    void vDeleteByHandle(int16_t wHandle);

    // A new broker session (clean session: the broker has forgotten every
    // packet in flight): entries in states 2 to 4 are sent again at once as
    // PUBLISH with DUP set and their ids kept.
    void vNewSession();

    // True while an entry in states 2 to 4 holds this packet id: a new
    // packet must not take it.
    bool bIdInFlight(uint16_t uMsgID) const;

    // Entries in use.
    int16_t wCheckQue() const;
    // Entries not sent yet (state 1).
    int16_t wUnsent() const;
    // Drops every entry, also those waiting for an acknowledgement; 0.
    int16_t wFlushQue();
    // CMD_MQ_PUB_STATUS: 2 queued, 1 QoS 1 waiting for PUBACK, -1 a QoS 2
    // message in flight or no such entry ("StatusByHandle could not match %d").
    int16_t wStatusByHandle(int16_t wHandle) const;

    // What entry i holds (tests and diagnostics).
    struct EntryView {
        int16_t wHandle = 0;
        int16_t wState = ENTRY_FREE;
        uint16_t uMsgID = 0;
        int16_t wDuplicate = 0;
        int16_t wPriority = 0;
        uint16_t uLength = 0;
        bool bOwnBuffer = false;
        std::string sTopic;
    };
    EntryView xEntry(int16_t i) const;

private:
    int16_t wPush(std::string_view sTopic, std::span<const uint8_t> payload, int16_t wQos, int16_t wRetain,
                  int16_t wPriority);
    void vClear(NemboEntry& e);  // releases its buffer; lock held
    void vCompactFrom(size_t i);  // lock held
    bool bTakeEntry(NemboEntry& e, int32_t lNow, int32_t lRetryPeriodMs, Outgoing& out);  // lock held

    mutable std::mutex mu_;
    std::vector<NemboEntry> entries_;
    int16_t wMsgHandle_ = 0;
    Clock clock_;
    MemStats* pMem_;
    void (*pPushHook_)(void*) = nullptr;
    void* pPushCtx_ = nullptr;
    std::atomic<bool> bWakeArmed_{true};
};

}  // namespace mqtt
