// RBE collection and control: the next pending point, raw and typed
// collection that clears what it returns, and clearing or re-marking a
// class. Pending counters move only with real changes of pending bits.
#include <cstring>

#include "saltrune/diag_rate.hpp"
#include "dbm_internal.hpp"

namespace saltrune::dbm {

using namespace detail;

namespace {

// Every RBE read of a publisher may bring these.
saltrune::DiagRate g_xFit("dbm.rbefit");
saltrune::DiagRate g_xLarge("dbm.rbelarge");
saltrune::DiagRate g_xType("dbm.rbetype");

DbmReply tError(ByteWriter& w, int32_t code) {
    w.bSeek(0);
    w.i32(code);
    return {code, 4};
}

bool bClassOk(const DbmNode& n, int32_t cls) {
    if (cls >= 0 && cls < static_cast<int32_t>(RBE_CLASSES)) return true;
    vVxDiagLog(n.uDiag(DIAG_ERROR), "Rbe class %d invalid", cls);
    return false;
}

uint32_t uNextPending(const DbmNode& n, uint32_t i, uint32_t cls) {
    while (i < n.uPointCount && !bPending(n, i, cls)) ++i;
    return i;
}

// End of the group starting at i (exclusive): a point with block start or
// block RBE takes the following block members of its storage kind.
uint32_t uGroupEnd(const DbmNode& n, uint32_t i) {
    // The members after the first are not asked whether they are pending, so one changed point can
    // take the block members behind it along. Starting inside a block gives the rest of it.
    uint32_t e = i + 1;
    if (!(n.puDesc[i] & (DESC_BLOCK_START | DESC_BLOCK_RBE))) return e;
    const Kind k = eKind(n.uType(i));
    while (e < n.uPointCount && (n.puDesc[e] & (DESC_BLOCK_RBE | DESC_BLOCK_START)) == DESC_BLOCK_RBE &&
           eKind(n.uType(e)) == k)
        ++e;
    return e;
}

// Copies a UTF text and the class's bitmap into the requester's segment and
// clears what the class owns. Returns the bytes placed, or -1.
int iCollectUtf(DbmNode& n, uint32_t i, uint32_t cls, int32_t iShm) {
    const Utf u = tUtf(n, i);
    bool own;
    uint8_t* bm = pUtfBitmap(n, i, cls, own);
    const uint32_t bb = bm ? UtfItem::uBitmapBytes(u.uCap()) : 0;
    const size_t need = 2 + u.uLen() + bb;
    Segment seg;
    // Attached before anything is cleared: on failure the point stays pending with its bitmap
    // unchanged, and a later request can collect it.
    if (!seg.bAttach(iShm, need)) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "RBE UTF collection of RTU %u: segment %d not usable", n.uRtu, iShm);
        return -1;
    }
    ByteWriter w(seg.p(), seg.uSize());
    w.u16(u.uLen());
    w.bBytes(u.pText(), u.uLen());
    if (bm) {
        w.bBytes(bm, bb);
        // Classes 2 and 3 may be reading class 0's bitmap; clearing it for them would lose the
        // changes class 0 has still to collect.
        if (own) std::memset(bm, 0, bb);
    }
    bClearPending(n, i, cls);
    return static_cast<int>(need);
}

// The room one EVENTS collection may fill with entries.
uint32_t uEventsThatFit(size_t uRoom) { return uRoom >= 4 ? static_cast<uint32_t>((uRoom - 4) / EVENT_ENTRY_SIZE) : 0; }

// Writes n then the oldest `take` of the class's new events; what does not
// fit stays new for the class and the point stays pending.
void vCollectEvents(DbmNode& n, uint32_t i, uint32_t cls, uint32_t uFit, ByteWriter& w) {
    const Events q = tEvents(n, i);
    const uint32_t all = uTakeEvents(q, cls, true);
    const uint32_t take = all < uFit ? all : uFit;
    w.u32(take);
    // The new events are the last ones in the queue. With 16 slots, 5 new and room for 3, entries
    // 11 to 13 are copied and 2 go back to the counter, so the next call starts at 14.
    w.bBytes(q.pEntries() + EVENT_ENTRY_SIZE * (q.uSlots() - all), EVENT_ENTRY_SIZE * take);
    if (take < all)
        vReturnEvents(q, cls, all - take);
    else
        bClearPending(n, i, cls);
}

}  // namespace

// Finds the next pending point without collecting it: no pending bit is cleared and no cursor is
// moved. The reply is the request with address and type filled in, and a type of -1 says that
// nothing was found.
DbmReply DBM_CheckRbeData(DbmNode& n, ByteReader req, ByteWriter reply) {
    RbeCheckRequest q;
    if (!q.bRead(req) || !bClassOk(n, q.iClass)) return tError(reply, ERR_NOT_FOUND);
    const uint32_t cls = static_cast<uint32_t>(q.iClass);
    RbeCheckRequest a = q;
    // The counter spares the walk when nothing is pending; the point-count test also keeps the
    // index of the last point below from wrapping.
    if (n.auRbeCount[cls] == 0 || n.uPointCount == 0) {
        a.iAddress = 0;
        a.iType = -1;
        a.bWrite(reply);
        return {0, RbeCheckRequest::SIZE};
    }
    uint32_t i;
    if (q.iAddress == -1) {
        i = n.auRbeCursor[cls];
    } else {
        const uint32_t last = n.uPointCount - 1;
        // Negative addresses other than -1 become large here and are refused as well. Past this
        // test the search gives the first point at or above the address, even when the address
        // falls into a gap.
        if (static_cast<uint32_t>(q.iAddress) > n.uAddr(last)) {
            vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Rbe request address(0x%x)-%d invalid", q.iAddress, static_cast<int>(last));
            return tError(reply, ERR_NOT_FOUND);
        }
        i = static_cast<uint32_t>(DBM_Search(n, q.iAddress)) & 0x7FFFFFFFu;
    }
    a.iType = -1;
    for (; i < n.uPointCount; ++i) {
        if (!bPending(n, i, cls)) continue;
        if (q.iType != -1 && static_cast<int32_t>(n.uType(i)) != q.iType) continue;
        a.iAddress = static_cast<int32_t>(n.uAddr(i));
        a.iType = static_cast<int32_t>(n.uType(i));
        break;
    }
    a.bWrite(reply);
    return {0, RbeCheckRequest::SIZE};
}

// Returns pending points as RTU, first address, count and bare values. No descriptors are sent, so
// a further group is joined only while its type and address carry on from the points before it.
// What is returned is cleared, and the cursor moves past it.
DbmReply DBM_ReadRbeData(DbmNode& n, ByteReader req, ByteWriter reply) {
    RbeReadRequest q;
    if (!q.bRead(req) || !bClassOk(n, q.iClass)) return tError(reply, ERR_NOT_FOUND);
    const uint32_t cls = static_cast<uint32_t>(q.iClass);
    uint32_t& cur = n.auRbeCursor[cls];
    auto nothing = [&]() {
        reply.bSeek(0);
        reply.i32(q.iRtu), reply.i32(0), reply.i32(0);
        return DbmReply{0, 12};
    };
    if (n.auRbeCount[cls] == 0) return nothing();
    // Tested before the address of the cursor point is read. The read before may have ended on the
    // last point; this request then gets an error, and the cursor is back at index 0 for the next
    // one.
    if (cur >= n.uPointCount) {
        vVxDiagLog(DIAG_DISPLAY, "End of DBM-RBE @=%d. Reset to 0 and Return(-1)", static_cast<int>(cur));
        cur = 0;
        return tError(reply, ERR_NOT_FOUND);
    }
    if (static_cast<uint32_t>(q.iExpected) != n.uAddr(cur)) {
        const int32_t s = DBM_Search(n, q.iExpected);
        if (s < 0) {
            vVxDiagLog(n.uDiag(DIAG_ERROR), "Could not find point in database");
            return tError(reply, ERR_NOT_FOUND);
        }
        cur = static_cast<uint32_t>(s);
    }
    cur = uNextPending(n, cur, cls);
    if (cur >= n.uPointCount) {
        cur = 0;
        return nothing();
    }
    const uint32_t first = cur;
    const uint32_t t = n.uType(first);
    reply.bSeek(0);
    reply.i32(q.iRtu), reply.i32(static_cast<int32_t>(n.uAddr(first)));

    if (t == PT_UTF_STRING) {
        // For a text, iMaximum is not a limit but the id of the shared-memory segment that
        // receives it.
        const int placed = iCollectUtf(n, first, cls, q.iMaximum);
        if (placed < 0) return nothing();
        cur = first + 1;
        reply.i32(1);
        // The reply's length also counts the bytes placed in the segment.
        size_t len = 12 + static_cast<size_t>(placed);
        if (len > DBM_PAYLOAD_MAX) len = DBM_PAYLOAD_MAX;
        reply.bZeros(len - 12);
        return {0, static_cast<uint32_t>(len)};
    }
    if (t == PT_EVENTS) {
        reply.i32(1);
        vCollectEvents(n, first, cls, uEventsThatFit(DBM_REPLY_DATA_MAX), reply);
        // With events left over the cursor stays, so the next read can go on with this point.
        if (!bPending(n, first, cls)) cur = first + 1;
        return {0, static_cast<uint32_t>(reply.uPos())};
    }

    const uint32_t w = uValueWidth(t);
    const uint32_t maxPts = static_cast<uint32_t>(q.iMaximum);
    uint32_t i = first, bytes = 0, pts = 0;
    while (i < n.uPointCount) {
        if (n.uType(i) != t || !bPending(n, i, cls) || (i > first && n.uAddr(i) != n.uAddr(i - 1) + 1)) break;
        uint32_t g = uGroupEnd(n, i) - i;
        if (pts == 0) {
            // A first group larger than any reply would never leave: cut it.
            const uint32_t fit = DBM_REPLY_DATA_MAX / w < maxPts ? DBM_REPLY_DATA_MAX / w : maxPts;
            // With a limit of 10 points, and room for them, a first block of 25 is cut to 10; the
            // other 15 keep their state for a later read.
            if (g > fit) g = fit;
        }
        const uint32_t e = i + g, gb = g * w;
        // Later groups go whole or not at all: with 6 points taken and a limit of 10, a block of 5
        // waits for another read. The sum is made in 64 bits because a negative iMaximum arrives
        // as a very large limit.
        if (g == 0 || bytes + gb > DBM_REPLY_DATA_MAX || static_cast<uint64_t>(pts) + g > maxPts) {
            saltrune::vDiagLogRated(g_xFit, DIAG_STATUS, "RBE Won't Fit %d/%d/%d/%d @%d", static_cast<int>(gb), static_cast<int>(bytes),
                       static_cast<int>(maxPts - pts), static_cast<int>(g), static_cast<int>(cur));
            break;
        }
        pts += g, bytes += gb, i = e;
    }
    if (pts == 0) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "No points found");
        return tError(reply, ERR_NOT_FOUND);
    }
    reply.i32(static_cast<int32_t>(pts));
    for (uint32_t k = first; k < first + pts; ++k) {
        // Where the node has reference words, those are sent instead of the current values.
        if (bIsScalar(t))
            reply.u32(n.puRef ? n.puRef[k] : n.puValue[k]);
        else
            reply.bBytes(n.pbStore + n.puValue[k], w);
        bClearPending(n, k, cls);
    }
    cur = first + pts;
    return {0, 12 + bytes};
}

// Returns slots of descriptor and value, so points of different types and with gaps between them
// can share a reply. It goes on until room, slots or pending points run out or a text comes up,
// and closes with an end slot.
DbmReply DBM_ReadRbeDataTyped(DbmNode& n, ByteReader req, ByteWriter reply) {
    RbeReadRequest q;
    if (!q.bRead(req) || !bClassOk(n, q.iClass)) return tError(reply, ERR_NOT_FOUND);
    const uint32_t cls = static_cast<uint32_t>(q.iClass);
    if (static_cast<uint32_t>(q.iMaximum) > 1024) saltrune::vDiagLogRated(g_xLarge, DIAG_STATUS, "Large RBE Read=%d", q.iMaximum);
    // Only the low 16 bits count, so 0x10005 gives 5 before the bounds are applied. A text
    // collection passes the whole word on as a segment id instead.
    uint32_t maxSlots = static_cast<uint32_t>(q.iMaximum) & 0xFFFFu;
    if (maxSlots < 1) maxSlots = 1;
    if (maxSlots > RBE_TYPED_MAX_SLOTS) maxSlots = RBE_TYPED_MAX_SLOTS;
    uint32_t& cur = n.auRbeCursor[cls];

    reply.bSeek(0);
    reply.i32(q.iRtu);
    auto answer = [&]() {
        const size_t at = reply.uPos();
        reply.u32(RBE_END_SLOT), reply.u32(0);
        return DbmReply{0, static_cast<uint32_t>(at + 8)};
    };
    if (n.auRbeCount[cls] == 0) return answer();
    if (cur >= n.uPointCount || static_cast<uint32_t>(q.iExpected) != n.uAddr(cur)) {
        const int32_t s = DBM_Search(n, q.iExpected);
        if (s < 0) {
            vVxDiagLog(n.uDiag(DIAG_ERROR), "Could not find point in database");
            return tError(reply, ERR_NOT_FOUND);
        }
        cur = static_cast<uint32_t>(s);
    }
    // Only a text at the starting point is collected, since iMaximum is then read as a segment id;
    // one met after other points ends the reply and waits with the cursor on it.
    if (n.uType(cur) == PT_UTF_STRING && bPending(n, cur, cls)) {
        const uint32_t d = n.puDesc[cur];
        if (iCollectUtf(n, cur, cls, q.iMaximum) < 0) return answer();
        ++cur;
        reply.u32(d), reply.u32(0);
        return answer();
    }

    // The end slot is counted too: a limit of 5 leaves 4 for points.
    int32_t remaining = static_cast<int32_t>(maxSlots);
    uint32_t collected = 0;
    for (;;) {
        cur = uNextPending(n, cur, cls);
        if (cur >= n.uPointCount) {
            cur = 0;
            return answer();
        }
        const uint32_t i = cur;
        const uint32_t t = n.uType(i);
        if (t == PT_UTF_STRING) {
            // Collected by a request that starts at its address.
            if (collected == 0) {
                saltrune::vDiagLogRated(g_xType, DIAG_STATUS, "Unknown RBE Type=%d @ Element=%d/0x%x", static_cast<int>(t),
                           static_cast<int>(i), n.puDesc[i]);
                vVxDiagLog(n.uDiag(DIAG_STATUS), "ERROR: RBE bytes write: %d/%d Typ=%d/%d", 0,
                           static_cast<int>(reply.uPos()), static_cast<int>(t), static_cast<int>(t));
                return tError(reply, ERR_NOT_FOUND);
            }
            return answer();
        }
        if (t == PT_EVENTS) {
            remaining -= 1;
            const size_t room = DBM_PAYLOAD_MAX - reply.uPos() - 8;  // this slot's end slot stays
            const Events qe = tEvents(n, i);
            // Only looks, because the point may still be put off; vCollectEvents does the taking.
            const uint32_t want = uTakeEvents(qe, cls, false);
            const size_t slot = 8 + EVENT_ENTRY_SIZE * want;
            // A first queue too large for the room still goes on and is cut by vCollectEvents, as
            // otherwise it would never leave. A queue costs one slot however many events it
            // brings.
            if (remaining <= 0 || (slot > room && collected > 0)) {
                vVxDiagLog(DIAG_DISPLAY, "Data Won't Fit @%d/%d/%d/%d", static_cast<int>(cur),
                           static_cast<int>(reply.uPos()), static_cast<int>(slot), remaining);
                return answer();
            }
            reply.u32(n.puDesc[i]);
            // The 4 bytes are the descriptor just written; uEventsThatFit takes off 4 more for the
            // event count.
            vCollectEvents(n, i, cls, uEventsThatFit(room - 4), reply);
            ++collected;
            if (!bPending(n, i, cls)) ++cur;
            else return answer();  // the rest of its events next time
            continue;
        }
        uint32_t e = uGroupEnd(n, i);
        uint32_t g = e - i;
        const size_t slot = PointSlot::uSize(t);
        const size_t room = DBM_PAYLOAD_MAX - reply.uPos() - 8;
        if (collected == 0) {
            // A first group larger than any reply would never leave: cut it.
            uint32_t fit = static_cast<uint32_t>(room / slot);
            if (remaining - 1 < static_cast<int32_t>(fit)) fit = remaining > 0 ? static_cast<uint32_t>(remaining - 1) : 0;
            if (g > fit) g = fit, e = i + g;
        }
        remaining -= static_cast<int32_t>(g);
        if (g == 0 || g * slot > room || remaining <= 0) {
            vVxDiagLog(DIAG_DISPLAY, "Data Won't Fit @%d/%d/%d/%d", static_cast<int>(cur), static_cast<int>(reply.uPos()),
                       static_cast<int>(g * slot), remaining);
            return answer();
        }
        for (uint32_t k = i; k < e; ++k) {
            reply.u32(n.puDesc[k] & DESC_SLOT_MASK);
            if (bIsScalar(t))
                reply.u32(n.puRef ? n.puRef[k] : n.puValue[k]);
            else
                reply.bBytes(n.pbStore + n.puValue[k], slot - 4);
            bClearPending(n, k, cls);
        }
        collected += g;
        cur = e;
    }
}

// Mode 0 clears a class, mode 2 marks its enabled points, and mode 1 marks those holding something
// other than zero. EVENTS points are left out of both marking modes. A bad mode gives -1, while a
// class out of range gives 0 and changes nothing.
int DBM_Rbe_Ctrl(DbmNode& n, int32_t iClass, int32_t iMode) {
    if (iMode < 0 || iMode > 2) return -1;
    if (iClass < 0 || iClass >= static_cast<int32_t>(RBE_CLASSES)) return 0;
    const uint32_t cls = static_cast<uint32_t>(iClass);
    if (iMode == 0) {
        for (uint32_t i = 0; i < n.uPointCount; ++i) {
            n.puDesc[i] &= ~PointDescriptor::uPendingBit(cls);
            if (n.uType(i) == PT_UTF_STRING && bEnabled(n, i, cls)) {
                bool own;
                uint8_t* bm = pUtfBitmap(n, i, cls, own);
                if (bm && own) std::memset(bm, 0, UtfItem::uBitmapBytes(tUtf(n, i).uCap()));
            }
        }
        n.auRbeCount[cls] = 0;
        n.auRbeCursor[cls] = 0;
        return 0;
    }
    for (uint32_t i = 0; i < n.uPointCount; ++i) {
        const uint32_t t = n.uType(i);
        if (!bEnabled(n, i, cls) || t == PT_EVENTS) continue;
        if (t == PT_UTF_STRING) {
            const Utf u = tUtf(n, i);
            bool own;
            uint8_t* bm = pUtfBitmap(n, i, cls, own);
            if (bm && own) {
                // The whole text is to count as changed. Clearing first removes bits beyond the
                // current length, which vUtfSetBits does not reach.
                std::memset(bm, 0, UtfItem::uBitmapBytes(u.uCap()));
                vUtfSetBits(bm, u.uLen());
            }
            if (iMode == 2 || u.uLen() != 0)
                bMarkPending(n, i, cls);
            else
                bClearPending(n, i, cls);
            continue;
        }
        bool mark = true;
        if (iMode == 1) {
            if (bIsScalar(t)) {
                if (n.puValue[i] == 0) {
                    bClearPending(n, i, cls);
                    continue;
                }
                if (n.puDesc[i] & (DESC_BLOCK_START | DESC_BLOCK_RBE)) {
                    if (cls != 0) vVxDiagLog(DIAG_DISPLAY, "Processing BLOCK of Data 0x%x", n.puDesc[i]);
                    // One value other than zero marks the enabled points of its whole block, also
                    // zero members passed before: in a block of 0, 0 and 7 the first two are
                    // cleared and then marked again.
                    vMarkBlock(n, i, cls);
                    if (cls == 0) n.puDesc[i] |= DESC_QUALITY;
                    continue;
                }
            } else {
                const uint8_t* item = n.pbStore + n.puValue[i];
                const uint32_t w = uStoreWidth(t);
                // An item counts as holding something when at least one byte is not 0. An all-zero
                // item keeps the pending bit it had, unlike a scalar of 0, which loses it.
                mark = false;
                for (uint32_t k = 0; k < w && !mark; ++k) mark = item[k] != 0;
            }
        }
        if (!mark) continue;
        bMarkPending(n, i, cls);
        if (iMode == 1 && cls == 0) n.puDesc[i] |= DESC_QUALITY;
    }
    n.auRbeCursor[cls] = 0;
    return 0;
}

DbmReply DBM_RbeCtrlRequest(DbmNode& n, ByteReader req, ByteWriter reply) {
    RbeCtrlRequest q;
    if (!q.bRead(req) || DBM_Rbe_Ctrl(n, q.iClass, q.iMode) < 0) return tError(reply, ERR_NOT_SUPPORTED);
    q.bWrite(reply);
    return {0, RbeCtrlRequest::SIZE};
}

}  // namespace saltrune::dbm
