/*
 * Keeps publishes in a fixed array and hands them out as copies, so a caller can build and send
 * one without holding the lock. wPushOntoQue fills an entry, bGetNextMsg copies out the next one
 * due, and the caller then reports back: vMarkSent puts a QoS 1 or 2 entry into its waiting state,
 * vDeleteByHandle removes a QoS 0 one. Acknowledgements arrive through bDeleteByID and bReleased,
 * and vNewSession makes unacknowledged entries due again. Each single removal closes its gap, so
 * the entries in use stay contiguous from index 0.
 */
#include "outgoing_queue.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "saltrune/diag.hpp"

namespace mqtt {

namespace {

constexpr size_t FRAGMENT_BYTES = 4096;  // larger payloads leave in several TCP sends
constexpr int16_t PRIORITY_MAX = 2;

bool bInUse(const NemboEntry& e) { return e.wState != ENTRY_FREE; }

// Only the topic's bytes and its end move, not the whole field.
void vCopyTopic(char* pTo, const char* pFrom) {
    // Stopping at 255 bytes leaves index 255 for the NUL.
    const size_t uTopic = strnlen(pFrom, QUEUE_TOPIC - 1);
    std::memcpy(pTo, pFrom, uTopic);
    pTo[uTopic] = '\0';
}

bool bAwaitsAck(const NemboEntry& e) {
    return e.wState == ENTRY_AWAIT_PUBACK || e.wState == ENTRY_AWAIT_PUBREC ||
           e.wState == ENTRY_AWAIT_PUBCOMP;
}

// The millisecond clock wraps: compare by signed 32-bit difference.
int32_t lClockDiff(int32_t a, int32_t b) {
    // Holds while the two times are less than 2^31 ms apart: a retry time of -2147483646 against a
    // clock of 2147483647 gives 3, so it still lies ahead.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

int32_t lClockAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

// The view points into this object and changes when bGetNextMsg fills it again.
std::string_view Outgoing::sTopic() const { return {acTopic, strnlen(acTopic, QUEUE_TOPIC)}; }

// A negative size gives an empty queue that refuses each publish as full. The clock must not be
// null; pMem may be.
OutgoingQueue::OutgoingQueue(int16_t wEntries, Clock clock, MemStats* pMem)
    : entries_(static_cast<size_t>(std::max<int16_t>(wEntries, 0))), clock_(clock), pMem_(pMem) {}

int16_t OutgoingQueue::wPushOntoQue(std::string_view sTopic, std::span<const uint8_t> payload,
                                    int16_t wQos, int16_t wRetain, int16_t wPriority) {
    const int16_t wHandle = wPush(sTopic, payload, wQos, wRetain, wPriority);
    // wPush has released the lock by now, so the hook may call back into the queue. The exchange
    // comes last: a refused publish or a missing hook leaves the wake-up armed.
    if (wHandle > 0 && pPushHook_ && bWakeArmed_.exchange(false)) pPushHook_(pPushCtx_);
    return wHandle;
}

bool OutgoingQueue::bArmWake() {
    std::lock_guard<std::mutex> lock(mu_);
    // A publish stored just before this lock was taken may reach its exchange after the arming, so
    // a true result can still be followed by a hook call.
    bWakeArmed_.store(true);
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const NemboEntry& e) { return e.wState == ENTRY_QUEUED; });
}

int16_t OutgoingQueue::wPush(std::string_view sTopic, std::span<const uint8_t> payload, int16_t wQos,
                             int16_t wRetain, int16_t wPriority) {
    // A cut topic or length would go out as a different message; an odd QoS
    // or priority would never leave and hold its entry until a flush.
    if (sTopic.empty() || sTopic.size() >= QUEUE_TOPIC ||
        std::memchr(sTopic.data(), 0, sTopic.size()) != nullptr) {
        vVxDiagLog(DIAG_ERROR, "Cannot queue publish (topic length %zu)", sTopic.size());
        return 0;
    }
    if (payload.size() > UINT16_MAX) {
        vVxDiagLog(DIAG_ERROR, "Cannot queue publish (payload length %zu)", payload.size());
        return 0;
    }
    if (wQos < 0 || wQos > 2 || wPriority < 0 || wPriority > PRIORITY_MAX) {
        vVxDiagLog(DIAG_ERROR, "Cannot queue publish (QoS %d priority %d)", wQos, wPriority);
        return 0;
    }

    std::lock_guard<std::mutex> lock(mu_);
    // With no gaps among the used entries, the first free one lies behind them all, which keeps
    // arrival order.
    auto free = std::find_if(entries_.begin(), entries_.end(),
                             [](const NemboEntry& e) { return !bInUse(e); });
    if (free == entries_.end()) {
        vVxDiagLog(DIAG_STATUS, "ERROR: MQtt Que Buffer full @-%d slots", wCapacity());
        return 0;
    }
    NemboEntry& e = *free;

    // Only reported; the payload is still queued whole.
    if (payload.size() > FRAGMENT_BYTES)
        vVxDiagLog(DIAG_ERROR, "%.*s data %d > %d (fragmenting)", static_cast<int>(sTopic.size()),
                   sTopic.data(), static_cast<int>(payload.size()), static_cast<int>(FRAGMENT_BYTES));

    if (payload.size() > QUEUE_INLINE_MAX) {
        // The entry is marked used only further down, so a failed allocation leaves it free.
        e.pBuffer.reset(new (std::nothrow) uint8_t[payload.size()]);
        if (!e.pBuffer) {
            vVxDiagLog(DIAG_ERROR, "could not allocate(%d) memory for message payload",
                       static_cast<int>(payload.size()));
            return 0;
        }
        if (pMem_) pMem_->vAlloc(MEM_PAYLOAD, payload.size());
        std::memcpy(e.pBuffer.get(), payload.data(), payload.size());
    } else if (!payload.empty()) {
        // Relies on pBuffer being null, as vClear leaves it: payload() prefers the buffer over the
        // inline area.
        std::memcpy(e.abInline, payload.data(), payload.size());
    }

    // After 32767 handles wrap to 1; one still held by a long-waiting entry
    // is skipped, so a handle always names one message.
    int16_t wHandle = wMsgHandle_;
    // With 32767 used last and 1 still held, this gives 2. It ends because the entry being filled
    // is still free, so the others can hold at most 32766 of the 32767 handles.
    do {
        wHandle = wHandle >= QUEUE_HANDLE_MAX ? 1 : static_cast<int16_t>(wHandle + 1);
    } while (std::any_of(entries_.begin(), entries_.end(), [wHandle](const NemboEntry& o) {
        return bInUse(o) && o.wHandle == wHandle;
    }));
    wMsgHandle_ = wHandle;

    e.wHandle = wHandle;
    e.wState = ENTRY_QUEUED;
    e.uMsgID = 0;
    e.lRetryTime = 0;
    e.wDuplicate = 0;
    std::memcpy(e.acTopic, sTopic.data(), sTopic.size());
    e.acTopic[sTopic.size()] = '\0';
    e.wQos = wQos;
    e.wRetain = wRetain ? 1 : 0;
    e.wPriority = wPriority;
    e.uLength = static_cast<uint16_t>(payload.size());
    return wHandle;
}

bool OutgoingQueue::bTakeEntry(NemboEntry& e, int32_t lNow, int32_t lRetryPeriodMs, Outgoing& out) {
    const std::span<const uint8_t> data = e.payload();
    // The copy that can fail comes first, before the retry time moves.
    try {
        out.payload.assign(data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        vVxDiagLog(DIAG_ERROR, "could not allocate(%d) memory for message payload",
                   static_cast<int>(data.size()));
        return false;  // left due: taken again at the next pass
    }
    out.eKind = e.wState == ENTRY_AWAIT_PUBCOMP ? Outgoing::Kind::Release : Outgoing::Kind::Publish;
    out.wHandle = e.wHandle;
    out.wState = e.wState;
    out.uMsgID = e.uMsgID;
    out.wDuplicate = e.wDuplicate;
    out.wQos = e.wQos;
    out.wRetain = e.wRetain;
    vCopyTopic(out.acTopic, e.acTopic);
    // A queued entry ignores this time and stays due until vMarkSent or a delete changes it, so
    // the caller must do one of these before asking again, or it gets the same entry.
    e.lRetryTime = lClockAdd(lNow, lRetryPeriodMs);
    return true;
}

bool OutgoingQueue::bGetNextMsg(int32_t lRetryPeriodMs, Outgoing& out) {
    std::lock_guard<std::mutex> lock(mu_);
    const int32_t lNow = clock_();
    // Each call starts again at the highest priority, so a due retry of priority 2 goes ahead of
    // an unsent entry of priority 0.
    for (int16_t wPrio = PRIORITY_MAX; wPrio >= 0; --wPrio) {
        for (NemboEntry& e : entries_) {
            if (!bInUse(e) || e.wPriority != wPrio) continue;
            // Strictly past: taken at 10000 with a period of 5000, an entry waiting for its
            // acknowledgement is due from 15001.
            const bool bDue = e.wState == ENTRY_QUEUED ||
                              (bAwaitsAck(e) && lClockDiff(e.lRetryTime, lNow) < 0);
            if (bDue) return bTakeEntry(e, lNow, lRetryPeriodMs, out);
        }
    }
    return false;
}

void OutgoingQueue::vMarkSent(int16_t wHandle, uint16_t uMsgID, int16_t wState) {
    std::lock_guard<std::mutex> lock(mu_);
    for (NemboEntry& e : entries_) {
        if (!bInUse(e) || e.wHandle != wHandle) continue;
        // Only the state that fits the entry's QoS; a released entry only
        // re-sends its PUBREL and is not put back.
        const int16_t wFits = e.wQos == 1 ? ENTRY_AWAIT_PUBACK
                              : e.wQos == 2 ? ENTRY_AWAIT_PUBREC
                                            : ENTRY_FREE;
        if (uMsgID == 0 || wState != wFits || e.wState == ENTRY_AWAIT_PUBCOMP) return;
        // The retry time stays as bTakeEntry set it, so the period counts from the taking, not
        // from this call.
        e.wState = wState;
        e.uMsgID = uMsgID;
        e.wDuplicate = 1;
        return;
    }
}

bool OutgoingQueue::bDeleteByID(uint16_t uMsgID, int16_t wAwaited) {
    std::lock_guard<std::mutex> lock(mu_);
    // Matching the state as well as the id keeps a PUBACK from deleting a QoS 2 message in
    // mid-exchange.
    if (uMsgID != 0 && (wAwaited == ENTRY_AWAIT_PUBACK || wAwaited == ENTRY_AWAIT_PUBCOMP)) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            NemboEntry& e = entries_[i];
            if (e.wState != wAwaited || e.uMsgID != uMsgID) continue;
            vClear(e);
            // Compacting may move another entry into this slot, so e and i no longer name the
            // deleted one and the loop must end here.
            vCompactFrom(i);
            return true;
        }
    }
    vVxDiagLog(DIAG_DUMP, "Delete by handle failed for %d", uMsgID);
    return false;
}

bool OutgoingQueue::bReleased(uint16_t uMsgID, int32_t lRetryPeriodMs) {
    std::lock_guard<std::mutex> lock(mu_);
    // Entries not sent yet carry id 0 and must not match.
    if (uMsgID == 0) return false;
    for (NemboEntry& e : entries_) {
        if (e.uMsgID != uMsgID) continue;
        if (e.wState == ENTRY_AWAIT_PUBCOMP) return true;  // a repeated PUBREC
        if (e.wState != ENTRY_AWAIT_PUBREC) continue;
        e.wState = ENTRY_AWAIT_PUBCOMP;
        // From here the time paces the PUBREL. At clock 20000 with a period of 5000, bGetNextMsg
        // offers it from 25001, so an immediate first PUBREL has to come from the caller.
        e.lRetryTime = lClockAdd(clock_(), lRetryPeriodMs);
        return true;
    }
    return false;
}

void OutgoingQueue::vDeleteByHandle(int16_t wHandle) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        NemboEntry& e = entries_[i];
        if (!bInUse(e) || e.wHandle != wHandle) continue;
        vClear(e);
        vCompactFrom(i);
        return;
    }
    vVxDiagLog(DIAG_DUMP, "No match to handle 0x%0x to delete", static_cast<unsigned>(wHandle));
}

void OutgoingQueue::vNewSession() {
    std::lock_guard<std::mutex> lock(mu_);
    // One millisecond back satisfies the strict comparison in bGetNextMsg at once: at clock 8000
    // the entry gets 7999, a difference of -1.
    const int32_t lDue = lClockAdd(clock_(), -1);
    for (NemboEntry& e : entries_) {
        if (!bAwaitsAck(e)) continue;
        // The broker forgot the PUBREC it sent: the whole exchange starts again.
        if (e.wState == ENTRY_AWAIT_PUBCOMP) e.wState = ENTRY_AWAIT_PUBREC;
        e.wDuplicate = 1;
        e.lRetryTime = lDue;
    }
}

bool OutgoingQueue::bIdInFlight(uint16_t uMsgID) const {
    std::lock_guard<std::mutex> g(mu_);
    for (const NemboEntry& e : entries_)
        if (e.wState >= ENTRY_AWAIT_PUBACK && e.uMsgID == uMsgID) return true;
    return false;
}

int16_t OutgoingQueue::wCheckQue() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int16_t>(std::count_if(entries_.begin(), entries_.end(), bInUse));
}

int16_t OutgoingQueue::wUnsent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int16_t>(std::count_if(entries_.begin(), entries_.end(),
                                              [](const NemboEntry& e) { return e.wState == ENTRY_QUEUED; }));
}

int16_t OutgoingQueue::wFlushQue() {
    std::lock_guard<std::mutex> lock(mu_);
    // Nothing remains to compact. The handle counter runs on, so old handles are not reused at
    // once, and a copy already taken finds no entry when it is reported back.
    for (NemboEntry& e : entries_) vClear(e);
    return 0;
}

int16_t OutgoingQueue::wStatusByHandle(int16_t wHandle) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const NemboEntry& e : entries_) {
        if (!bInUse(e) || e.wHandle != wHandle) continue;
        switch (e.wState) {
            case ENTRY_QUEUED: return 2;
            case ENTRY_AWAIT_PUBACK: return 1;
            // A message already acknowledged and deleted also reads -1, from the end of the
            // function.
            default: return -1;  // QoS 2 in flight
        }
    }
    vVxDiagLog(DIAG_DUMP, "StatusByHandle could not match %d", wHandle);
    return -1;
}

OutgoingQueue::EntryView OutgoingQueue::xEntry(int16_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    EntryView v;
    // An index out of range reads like a free entry.
    if (i < 0 || static_cast<size_t>(i) >= entries_.size()) return v;
    const NemboEntry& e = entries_[static_cast<size_t>(i)];
    v.wHandle = e.wHandle;
    v.wState = e.wState;
    v.uMsgID = e.uMsgID;
    v.wDuplicate = e.wDuplicate;
    v.wPriority = e.wPriority;
    v.uLength = e.uLength;
    v.bOwnBuffer = e.pBuffer != nullptr;
    v.sTopic = std::string(e.acTopic, strnlen(e.acTopic, QUEUE_TOPIC));
    return v;
}

void OutgoingQueue::vClear(NemboEntry& e) {
    // Counts a release only where wPush counted an allocation; inline payloads appear in neither.
    if (e.pBuffer) {
        e.pBuffer.reset();
        if (pMem_) pMem_->vFree(MEM_PAYLOAD);
    }
    e.wHandle = 0;
    e.wState = ENTRY_FREE;
    e.uMsgID = 0;
    e.lRetryTime = 0;
    e.wDuplicate = 0;
    e.acTopic[0] = '\0';
    e.wQos = 0;
    e.wRetain = 0;
    e.wPriority = 0;
    // Old payload bytes stay in the inline area; the zero length hides them.
    e.uLength = 0;
}

// Expects entry i to be cleared already. With 0, 2 and 3 in use and i = 1, entry 2 moves to 1 and
// 3 to 2. The target is free each time, as it was either skipped or cleared by an earlier move.
void OutgoingQueue::vCompactFrom(size_t i) {
    // Later entries move up in order; a moved-from entry owns no buffer.
    size_t uTo = i;
    for (size_t uFrom = i; uFrom < entries_.size(); ++uFrom) {
        if (!bInUse(entries_[uFrom])) continue;
        if (uFrom != uTo) {
            // Only the bytes in use move: an entry is over 4 KiB, its
            // topic and payload mostly far less.
            NemboEntry& to = entries_[uTo];
            NemboEntry& from = entries_[uFrom];
            to.wHandle = from.wHandle;
            to.wState = from.wState;
            to.uMsgID = from.uMsgID;
            to.lRetryTime = from.lRetryTime;
            to.wDuplicate = from.wDuplicate;
            vCopyTopic(to.acTopic, from.acTopic);
            to.wQos = from.wQos;
            to.wRetain = from.wRetain;
            to.wPriority = from.wPriority;
            to.pBuffer = std::move(from.pBuffer);
            to.uLength = from.uLength;
            // Runs after the buffer and length have moved, since both decide whether inline bytes
            // must follow.
            if (!to.pBuffer && to.uLength) std::memcpy(to.abInline, from.abInline, to.uLength);
            from.pBuffer.reset();  // moved: no release to count
            vClear(from);
        }
        ++uTo;
    }
}

}  // namespace mqtt
