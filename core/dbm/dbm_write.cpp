// CMD_WRITE_DATA: blocks into the node, dead-band tests, RBE marking. A
// block is checked whole before any of it is stored, so a refused block
// leaves the node as it was.
#include <cstring>

#include "dbm_internal.hpp"

namespace saltrune::dbm {

using namespace detail;

// DBM_WriteData does not go through this or the signed form below; its runs call bUintChanged and
// bSintChanged directly, so both paths apply the same test. Null is passed on as it is, as
// iWriteRun does for a node with no dead-band array.
int Uint_Dead_Test(uint32_t uRef, uint32_t uNew, const uint32_t* puDeadband) {
    return bUintChanged(uRef, uNew, puDeadband);
}

int Sint_Dead_Test(int32_t iRef, int32_t iNew, const int32_t* piDeadband) {
    return bSintChanged(iRef, iNew, piDeadband);
}

// A point flagged DESC_BLOCK_RBE stands for its whole block, so a change to one point marks its
// neighbours too. The bounds are inclusive: 10 and 13 mark four points.
void Set_Rbe(DbmNode& n, uint32_t uIndex) {
    if (!(n.puDesc[uIndex] & DESC_BLOCK_RBE)) {
        vMarkEnabled(n, uIndex);
        return;
    }
    uint32_t a, b;
    vBlockBounds(n, uIndex, a, b);
    for (uint32_t i = a; i <= b; ++i) vMarkEnabled(n, i);
}

namespace {

// How a 4-byte slot's value is kept by its type: the bits above the type's
// width dropped (bSext false) or copied from its top bit, uShift being 32
// less that width.
struct Extend {
    uint32_t uShift = 0;
    bool bSext = false;
    // Shifting up pushes the surplus bits out, shifting back fills from the top. With uShift 24,
    // 0x000001FF becomes 0xFFFFFFFF if bSext is true and 0x000000FF if not. The signed form relies
    // on >> of a negative int32_t copying the sign bit.
    uint32_t operator()(uint32_t v) const {
        return bSext ? static_cast<uint32_t>(static_cast<int32_t>(v << uShift) >> uShift) : (v << uShift) >> uShift;
    }
};

// Types not listed, PT_REAL32 among them, get shift 0 and keep their bits unchanged.
Extend tExtend(uint32_t t) {
    switch (t) {
    case PT_BOOLEAN:
    case PT_SINT8: return {24, true};
    case PT_UINT8: return {24, false};
    case PT_SINT16: return {16, true};
    case PT_UINT16: return {16, false};
    case PT_SINT24: return {8, true};
    case PT_UINT24: return {8, false};
    default: return {0, false};
    }
}

// PT_BOOLEAN is left out although tExtend sign-extends it, so its dead-band test is the unsigned
// one.
bool bSigned(uint32_t t) { return t == PT_SINT8 || t == PT_SINT16 || t == PT_SINT24 || t == PT_SINT32; }

// The reader is taken by value, so dumping does not move the caller's position and the same bytes
// can still be stored. At most 256 bytes are shown.
void vDump(const DbmNode& n, ByteReader r, size_t len) {
    if (_lDiagLevel < DIAG_DUMP) return;
    uint8_t buf[256];
    const size_t k = len < sizeof buf ? len : sizeof buf;
    if (r.bBytes(buf, k)) vVxDiagHex(n.uDiag(DIAG_DUMP), buf, static_cast<uint16_t>(k));
}

// Points [i, e) of one type: the type's extension and dead-band test are
// chosen once for the run, not per point.
template <class Changed>
int iWriteRun(DbmNode& n, uint32_t i, uint32_t e, Extend ext, ByteReader& r, Changed bChanged) {
    int changes = 0;
    // With puRef, a point is compared with the last value that passed its dead-band, so slow drift
    // adds up until it counts. Without it, puValue plays that part.
    uint32_t* ref = n.puRef ? n.puRef : n.puValue;
    ByteReader vals(r.sView(4 * static_cast<size_t>(e - i)));  // checked whole by the caller
    for (; i < e; ++i) {
        const uint32_t v = ext(vals.u32());
        const uint32_t* db = n.puDeadband ? &n.puDeadband[i] : nullptr;
        if (bChanged(ref[i], v, db)) {
            // In a node without puRef this is the one store into puValue: a value inside the
            // dead-band is dropped and the old one stays. If 100 to 103 is no change, the next
            // value is again tested against 100.
            ref[i] = v;
            if (n.puDesc[i] & DESC_BLOCK_RBE)
                Set_Rbe(n, i);
            else
                vMarkEnabled(n, i);
            ++changes;
        }
        // With a separate reference the live value follows each write, changed or not.
        if (n.puRef) n.puValue[i] = v;
        // Quality is set even where the value did not change, since the point has been written.
        n.puDesc[i] |= DESC_QUALITY;
    }
    return changes;
}

// The caller has made sure the block keeps to one storage kind, but its types may still differ, so
// it is cut into runs of equal type. Types UINT16, UINT16, REAL32 give runs of 2 and 1, both read
// on from r.
int iWriteScalars(DbmNode& n, uint32_t idx, uint32_t cnt, ByteReader& r) {
    int changes = 0;
    const uint32_t end = idx + cnt;
    for (uint32_t i = idx; i < end;) {
        const uint32_t t = n.uType(i);
        uint32_t e = i + 1;
        while (e < end && n.uType(e) == t) ++e;
        const Extend ext = tExtend(t);
        if (t == PT_REAL32)
            changes += iWriteRun(n, i, e, ext, r, [](uint32_t a, uint32_t b, const uint32_t* db) {
                return bRealChanged(a, b, db);
            });
        else if (bSigned(t))
            changes += iWriteRun(n, i, e, ext, r, [](uint32_t a, uint32_t b, const uint32_t* db) {
                return bSintChanged(static_cast<int32_t>(a), static_cast<int32_t>(b),
                                    reinterpret_cast<const int32_t*>(db));
            });
        else
            changes += iWriteRun(n, i, e, ext, r, [](uint32_t a, uint32_t b, const uint32_t* db) {
                return bUintChanged(a, b, db);
            });
        i = e;
    }
    return changes;
}

// These items have no dead-band: any differing byte is a change, so a double going from 0.0 to
// -0.0 counts. puValue holds the item's offset in pbStore, not a value.
int iWriteStore(DbmNode& n, uint32_t idx, uint32_t cnt, ByteReader& r) {
    int changes = 0;
    uint8_t buf[256];
    for (uint32_t i = idx; i < idx + cnt; ++i) {
        const uint32_t w = uStoreWidth(n.uType(i));
        r.bBytes(buf, w);
        uint8_t* item = n.pbStore + n.puValue[i];
        if (std::memcmp(item, buf, w) != 0) {
            std::memcpy(item, buf, w);
            Set_Rbe(n, i);
            ++changes;
        }
        n.puDesc[i] |= DESC_QUALITY;
    }
    return changes;
}

// The segment holds a 16-bit length and then the text. Attaching with a need of 2 lets the length
// be read, and the text is measured against the real segment size before the node is touched.
// Returns -1 if either step fails.
int iWriteUtf(DbmNode& n, uint32_t i, int32_t iShm) {
    Segment seg;
    if (!seg.bAttach(iShm, 2)) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "UTF segment %d not attached", iShm);
        return -1;
    }
    uint32_t len = rd16(seg.p());
    if (2 + static_cast<size_t>(len) > seg.uSize()) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "UTF segment %d holds %zu bytes, its text says %u", iShm, seg.uSize(), len);
        return -1;
    }
    const uint8_t* src = seg.p() + 2;
    vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Write a %d byte UTF data array to RTU %d database", static_cast<int>(len), n.uRtu);
    vVxDiagHex(n.uDiag(DIAG_DUMP), src, static_cast<uint16_t>(len));
    const Utf u = tUtf(n, i);
    bool own0, own1;
    // Each class may have a bitmap with one bit per text byte, or null for none. Byte 10 is bit 2
    // of bitmap byte 1.
    uint8_t* bm0 = pUtfBitmap(n, i, 0, own0);
    uint8_t* bm1 = pUtfBitmap(n, i, 1, own1);
    int changes = 0;
    // At equal length just the differing bytes are stored and flagged. A class counts as a change
    // when at least one of its bits was newly set, it is enabled and bMarkPending agrees, so the
    // result is 0 to 2 and not a number of bytes.
    if (len == u.uLen()) {
        bool new0 = false, new1 = false;
        uint8_t* text = u.pText();
        for (uint32_t k = 0; k < len; ++k) {
            if (text[k] == src[k]) continue;
            text[k] = src[k];
            const uint8_t bit = static_cast<uint8_t>(1u << (k % 8));
            if (bm0 && !(bm0[k / 8] & bit)) bm0[k / 8] |= bit, new0 = true;
            if (bm1 && !(bm1[k / 8] & bit)) bm1[k / 8] |= bit, new1 = true;
        }
        if (new0 && bEnabled(n, i, 0) && bMarkPending(n, i, 0)) ++changes;
        if (new1 && bEnabled(n, i, 1) && bMarkPending(n, i, 1)) ++changes;
    } else {
        // A text longer than the item is cut to its capacity: 120 bytes into 100 keeps the first
        // 100.
        if (len > u.uCap()) len = u.uCap();
        wr16(u.p + 2, static_cast<uint16_t>(len));
        std::memcpy(u.pText(), src, len);
        const uint32_t bb = UtfItem::uBitmapBytes(u.uCap());
        for (uint8_t* bm : {bm0, bm1}) {
            if (!bm) continue;
            // The whole capacity is cleared first, so no bit from a longer old text stays set
            // beyond the new length.
            std::memset(bm, 0, bb);
            vUtfSetBits(bm, len);
        }
        Set_Rbe(n, i);
        changes = 1;
    }
    n.puDesc[i] |= DESC_QUALITY;
    return changes;
}

// One batch into the queue of point i; the batch was checked to fit.
void vWriteEvents(DbmNode& n, uint32_t i, uint32_t k, ByteReader& r) {
    // New events enter at the end and the first k entries fall off. With 10 slots and k = 3,
    // entries 3 to 9 move to 0 to 6 and the batch fills 7 to 9. The ranges can overlap, hence
    // memmove. Needs k <= slots, or slots - k would wrap.
    const Events q = tEvents(n, i);
    const uint32_t slots = q.uSlots(), depth = q.uDepth();
    uint8_t* e = q.pEntries();
    std::memmove(e, e + EVENT_ENTRY_SIZE * k, EVENT_ENTRY_SIZE * (slots - k));
    r.bBytes(e + EVENT_ENTRY_SIZE * (slots - k), EVENT_ENTRY_SIZE * k);
    uint8_t* h = q.p;
    // Sums are made in 32 bits and cut before narrowing, so a byte counter stops at its top
    // instead of wrapping.
    auto clamp = [](uint32_t v, uint32_t top) { return static_cast<uint8_t>(v > top ? top : v); };
    if (q.bBoth) {
        const uint8_t ov = h[EventQueue::OVERFLOW];
        // The low seven bits hold the overflow count and the flag beside them names the class, so
        // the count must not pass 0x7F even in a deeper queue.
        const uint32_t ovTop = depth < 0x7F ? depth : 0x7F;
        // One class has already overflowed: its overflow count grows by k, while the other class's
        // new-event counter takes the same k.
        if (ov != 0) {
            h[EventQueue::OVERFLOW] = static_cast<uint8_t>((ov & EventQueue::OVERFLOW_CLASS1) | clamp((ov & 0x7Fu) + k, ovTop));
            const size_t ci = (ov & EventQueue::OVERFLOW_CLASS1) ? EventQueue::NEW0 : EventQueue::NEW1;
            h[ci] = clamp(h[ci] + k, depth);
        } else {
            // With no overflow yet, a counter stops at depth and its excess becomes the overflow
            // count. Depth 50, NEW1 at 48 and k = 4 give NEW1 50 and an overflow of 2 with the
            // class 1 flag.
            const uint32_t c1 = h[EventQueue::NEW1] + k;
            if (c1 > depth) {
                h[EventQueue::OVERFLOW] = static_cast<uint8_t>(clamp(c1 - depth, ovTop) | EventQueue::OVERFLOW_CLASS1);
                h[EventQueue::NEW1] = static_cast<uint8_t>(depth);
            } else {
                h[EventQueue::NEW1] = static_cast<uint8_t>(c1);
            }
            const uint32_t c0 = h[EventQueue::NEW0] + k;
            if (c0 > depth) {
                h[EventQueue::OVERFLOW] = clamp(c0 - depth, ovTop);
                h[EventQueue::NEW0] = static_cast<uint8_t>(depth);
            } else {
                h[EventQueue::NEW0] = static_cast<uint8_t>(c0);
            }
        }
    } else {
        const size_t ci = (n.puDesc[i] & DESC_RBE0_ENABLE) ? EventQueue::NEW0 : EventQueue::NEW1;
        h[ci] = clamp(h[ci] + k, depth);
    }
    Set_Rbe(n, i);
    n.puDesc[i] |= DESC_QUALITY;
}

}  // namespace

// Returns the number of changes, or -1 with nothing of this block stored. On success r stands
// behind the block, ready for the next one.
int DBM_WriteData(DbmNode& n, int32_t iAddr, int32_t iCount, ByteReader& r) {
    const int32_t s = DBM_Search(n, iAddr);
    if (s < 0) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "Write to RTU %u: no point at %d", n.uRtu, iAddr);
        return -1;
    }
    const uint32_t idx = static_cast<uint32_t>(s);
    const uint32_t t = n.uType(idx);
    const Kind k = eKind(t);
    if (k == Kind::None) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "Write to RTU %u at %d: point type %u takes no values", n.uRtu, iAddr, t);
        return -1;
    }
    // A UTF block carries a segment id in place of data, and iCount plays no part in it.
    if (k == Kind::Utf) {
        const int32_t id = r.i32();
        if (!r.bOk()) return -1;
        return iWriteUtf(n, idx, id);
    }
    const uint32_t cnt = static_cast<uint32_t>(iCount);
    // A negative count is refused here, whereas the read calls take it as a request for
    // everything.
    if (iCount < 0 || static_cast<uint64_t>(idx) + cnt > n.uPointCount) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "Write of %d points at %d runs past RTU %u's last point", iCount, iAddr, n.uRtu);
        return -1;
    }
    // The first point's kind picks the width and the routine for the whole block, so each point
    // must share it.
    if (uSameKindRun(n, idx, cnt) != cnt) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "Write of %d points at %d crosses a storage kind in RTU %u", iCount, iAddr,
                   n.uRtu);
        return -1;
    }
    if (k == Kind::Events) {
        // Every batch is checked against its own queue before any is stored.
        ByteReader chk(r);
        for (uint32_t j = 0; j < cnt; ++j) {
            // Each batch is an event count followed by that many entries. Checking walks a copy,
            // so r still stands at the first batch for the storing pass.
            const int32_t ev = chk.i32();
            const Events q = tEvents(n, idx + j);
            if (!chk.bOk() || ev < 0 || static_cast<uint32_t>(ev) > q.uSlots() ||
                !chk.bSkip(EVENT_ENTRY_SIZE * static_cast<uint32_t>(ev))) {
                vVxDiagLog(n.uDiag(DIAG_ERROR), "Event batch %u for RTU %u at %d does not fit its queue", j, n.uRtu, iAddr);
                return -1;
            }
        }
        vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Write events to %d event queue(s) in RTU %d database", iCount, n.uRtu);
        // The count is read from r as the argument, before vWriteEvents takes the entries that
        // follow it.
        for (uint32_t j = 0; j < cnt; ++j) vWriteEvents(n, idx + j, r.u32(), r);
        // Each queue counts as changed, even one whose batch was empty.
        return static_cast<int>(cnt);
    }
    const uint32_t w = uValueWidth(t);
    // The product is made in 64 bits: 256 bytes times 16777216 points would come out as 0 in 32.
    if (r.uLeft() < static_cast<uint64_t>(w) * cnt) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "Write of %d points at %d: request ends inside the block", iCount, iAddr);
        return -1;
    }
    if (k == Kind::Value) {
        vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Write %d points to RTU %d database", iCount, n.uRtu);
        vDump(n, r, static_cast<size_t>(w) * cnt);
        return iWriteScalars(n, idx, cnt, r);
    }
    vVxDiagLog(n.uDiag(DIAG_DISPLAY),
               w == 32 ? "Write %d 32 byte arrays to RTU %d database"
               : w == 256 ? "Write %d 256 byte arrays to RTU %d database"
                          : "Write %d 8 byte doubles to RTU %d database",
               iCount, n.uRtu);
    vDump(n, r, w);
    return iWriteStore(n, idx, cnt, r);
}

// Blocks are stored one by one up to the end block. A refused block stops the request, but those
// before it stay stored, and the reply's total tells how many points they covered.
DbmReply DBM_WriteRequest(DbmNode& n, ByteReader req, ByteWriter reply, uint32_t uNow) {
    req.i32();  // RTU: the caller found the node by it
    int32_t changed = 0, total = 0;
    for (;;) {
        DbmWriteBlock b;
        if (!b.bRead(req)) {
            vVxDiagLog(n.uDiag(DIAG_STATUS), "Write request for RTU %u ends without an end block", n.uRtu);
            // Running out of blocks is logged but still answered as success, with the totals so
            // far.
            break;
        }
        if (b.bIsEnd()) break;
        const int c = DBM_WriteData(n, b.iAddress, b.iCount, req);
        if (c < 0) {
            vVxDiagLog(n.uDiag(DIAG_ERROR), "Error writing %d data to database@%d", b.iCount, b.iAddress);
            reply.i32(ERR_NOT_FOUND), reply.i32(total), reply.i32(0), reply.i32(0);
            return {ERR_NOT_FOUND, 16};
        }
        // A block that changed nothing leaves the last-write record alone; among several, the last
        // changed block is the one kept.
        if (c > 0) {
            changed = 1;
            n.uLastWriteTime = uNow;
            n.iLastWriteAddr = b.iAddress;
            n.iLastWriteCount = b.iCount;
        }
        // Counts points as requested, changed or not: blocks of 5 and 3 give 8.
        total += b.iCount;
    }
    reply.i32(changed), reply.i32(total), reply.i32(0);
    return {0, 12};
}

}  // namespace saltrune::dbm
