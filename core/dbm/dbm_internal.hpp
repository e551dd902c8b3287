// Helpers shared by the storage core's files: pending bits with their
// counters, value-store items and requester segments.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbm.hpp"

namespace saltrune::dbm::detail {

inline uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Counters follow the bits: only a 0-to-1 change adds one and only a
// 1-to-0 change takes one off, so a counter is the number of points pending.
inline bool bMarkPending(DbmNode& n, uint32_t i, uint32_t cls) {
    const uint32_t b = PointDescriptor::uPendingBit(cls);
    if (n.puDesc[i] & b) return false;
    n.puDesc[i] |= b;
    ++n.auRbeCount[cls];
    return true;
}
inline bool bClearPending(DbmNode& n, uint32_t i, uint32_t cls) {
    const uint32_t b = PointDescriptor::uPendingBit(cls);
    if (!(n.puDesc[i] & b)) return false;
    n.puDesc[i] &= ~b;
    if (n.auRbeCount[cls]) --n.auRbeCount[cls];
    return true;
}
inline bool bPending(const DbmNode& n, uint32_t i, uint32_t cls) {
    return (n.puDesc[i] & PointDescriptor::uPendingBit(cls)) != 0;
}
inline bool bEnabled(const DbmNode& n, uint32_t i, uint32_t cls) {
    return (n.puDesc[i] & PointDescriptor::uEnableBit(cls)) != 0;
}
// Point i pending in every class its enable bits allow, in one step: a
// write marks every changed point, so this is the write path's inner step.
inline void vMarkEnabled(DbmNode& n, uint32_t i) {
    const uint32_t d = n.puDesc[i];
    const uint32_t want = ((d & DESC_RBE0_ENABLE) ? DESC_RBE0_PENDING | DESC_RBE2_PENDING : 0u) |
                          ((d & DESC_RBE1_ENABLE) ? DESC_RBE1_PENDING | DESC_RBE3_PENDING : 0u);
    const uint32_t add = want & ~d;
    if (!add) return;
    n.puDesc[i] = d | add;
    n.auRbeCount[0] += (add & DESC_RBE0_PENDING) != 0;
    n.auRbeCount[1] += (add & DESC_RBE1_PENDING) != 0;
    n.auRbeCount[2] += (add & DESC_RBE2_PENDING) != 0;
    n.auRbeCount[3] += (add & DESC_RBE3_PENDING) != 0;
}

// The dead-band tests (Uint_Dead_Test and its kin), inline for the write loop.
inline bool bUintChanged(uint32_t uRef, uint32_t uNew, const uint32_t* puDeadband) {
    if (!puDeadband) return uNew != uRef;
    const uint32_t dist = uNew > uRef ? uNew - uRef : uRef - uNew;
    return dist > *puDeadband || (uNew == 0 && uRef != 0);
}

inline bool bSintChanged(int32_t iRef, int32_t iNew, const int32_t* piDeadband) {
    if (!piDeadband) return iNew != iRef;
    const int64_t d = static_cast<int64_t>(iNew) - iRef;
    const int64_t dist = d < 0 ? -d : d;
    return dist > *piDeadband || (iNew == 0 && iRef != 0);
}

inline bool bRealChanged(uint32_t uRef, uint32_t uNew, const uint32_t* puDeadband) {
    if (uNew == uRef) return false;
    if (!puDeadband) return true;
    float fNew, fRef, fBand;
    std::memcpy(&fNew, &uNew, 4);
    std::memcpy(&fRef, &uRef, 4);
    std::memcpy(&fBand, puDeadband, 4);
    if (fNew - fRef >= fBand || fRef - fNew >= fBand) return true;
    return uNew == 0 && uRef != 0;
}

// Storage kinds: a write or read run stays inside one.
enum class Kind : uint8_t { None, Value, Store8, Store32, Store256, Utf, Events };
inline Kind eKind(uint32_t t) {
    if (t == PT_NULL || t > PT_LAST) return Kind::None;
    if (t <= PT_REAL32) return Kind::Value;
    if (t == PT_STRING32) return Kind::Store32;
    if (t == PT_STRING256) return Kind::Store256;
    if (t == PT_UTF_STRING) return Kind::Utf;
    if (t == PT_EVENTS) return Kind::Events;
    return Kind::Store8;
}
// Points from i on (at most uMax) that keep the kind of point i.
inline uint32_t uSameKindRun(const DbmNode& n, uint32_t i, uint32_t uMax) {
    const Kind k = eKind(n.uType(i));
    uint32_t c = 0;
    while (c < uMax && i + c < n.uPointCount && eKind(n.uType(i + c)) == k) ++c;
    return c;
}

// UTF-STRING item of point i.
struct Utf {
    uint8_t* p;  // item start
    uint16_t uCap() const { return rd16(p); }
    uint16_t uLen() const { return rd16(p + 2); }
    uint8_t* pText() const { return p + UtfItem::HEAD_SIZE; }
};
inline Utf tUtf(const DbmNode& n, uint32_t i) { return Utf{n.pbStore + n.puValue[i]}; }
// The change bitmap a class uses, or null. Classes 2 and 3 use the class-1
// bitmap; without one (class 1 not enabled) they read the class-0 bitmap
// but leave its clearing to class 0 (bOwn false).
uint8_t* pUtfBitmap(const DbmNode& n, uint32_t i, uint32_t cls, bool& bOwn);
void vUtfSetBits(uint8_t* bm, uint32_t uLen);

// EVENTS queue of point i.
struct Events {
    uint8_t* p;
    bool bBoth;
    uint32_t uDepth() const { return p[EventQueue::DEPTH]; }
    uint32_t uSlots() const { return uDepth() * (bBoth ? 2 : 1); }
    uint8_t* pEntries() const { return p + EventQueue::HEAD_SIZE; }
};
inline Events tEvents(const DbmNode& n, uint32_t i) {
    return Events{n.pbStore + n.puValue[i], (n.puDesc[i] & DESC_RBE0_ENABLE) && (n.puDesc[i] & DESC_RBE1_ENABLE)};
}
// New events of a class (its counter plus an overflow that is its own),
// at most the queue's slots; bTake resets those header bytes.
uint32_t uTakeEvents(Events q, uint32_t cls, bool bTake);
// Gives back k of the events taken (they stay new for the class).
void vReturnEvents(Events q, uint32_t cls, uint32_t k);

// A requester's System V shared-memory segment, attached for one request
// and checked against its real size.
class Segment {
public:
    Segment() = default;
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    // Attaches read-write; false when the id names no segment or it is
    // smaller than uNeed bytes.
    bool bAttach(int32_t iShmId, size_t uNeed);
    uint8_t* p() const { return p_; }
    size_t uSize() const { return size_; }

private:
    uint8_t* p_ = nullptr;
    size_t size_ = 0;
};

// Marks points of the block around i in one class (block start walk bounded
// by the node); used by the write path and by re-marking.
void vMarkBlock(DbmNode& n, uint32_t i, uint32_t cls);
// First and last index of the block that point i belongs to.
void vBlockBounds(const DbmNode& n, uint32_t i, uint32_t& a, uint32_t& b);

}  // namespace saltrune::dbm::detail
