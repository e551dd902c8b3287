// Point look-ups and the small node requests: information, next point of a
// type, cross-references, node status, quality.
#include <ctime>

#include "dbm_internal.hpp"

uint8_t _abDiagMask[DIAG_MASK_BYTES];

namespace saltrune::dbm {

using namespace detail;

// Returns a pointer into the table's own array, so it holds only until the table is loaded again.
// With a repeated RTU the first node wins.
DbmNode* DBM_GetHeader(DbmTable& t, int32_t iRtu) {
    for (auto& n : t.aNodes)
        if (n.uRtu == static_cast<uint32_t>(iRtu)) return &n;
    return nullptr;
}

// Returns the index of the point at iAddr, or else an index with the top bit set, which makes the
// result negative. With points at 10, 11 and 20, address 11 gives 1, while 15 and 30 both give 2
// with the top bit: the next point above, or the last one when there is none. A node without
// points gives DBM_NOT_FOUND.
int32_t DBM_Search(const DbmNode& n, int32_t iAddr) {
    if (n.uPointCount == 0) return DBM_NOT_FOUND;
    const uint32_t a = static_cast<uint32_t>(iAddr) & DESC_ADDR_MASK;
    uint32_t lo = 0, hi = n.uPointCount;  // first point with address >= a
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (n.uAddr(mid) < a)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < n.uPointCount && n.uAddr(lo) == a) return static_cast<int32_t>(lo);
    if (lo >= n.uPointCount) lo = n.uPointCount - 1;
    return static_cast<int32_t>(lo | 0x80000000u);
}

static int32_t iElemSize(const DbmNode& n, uint32_t i) {
    const uint32_t t = n.uType(i);
    if (t == PT_UTF_STRING) return tUtf(n, i).uCap();
    const uint32_t w = uStoreWidth(t);
    return w ? static_cast<int32_t>(w) : 4;
}

DbmPointInfo DBM_GetInfo(const DbmNode& n, int32_t iAddr) {
    DbmPointInfo r;
    const int32_t s = DBM_Search(n, iAddr);
    if (s < 0) {
        // Not a point: type, first and last 0; the next point at or after
        // the address, so that a walk over the node can go on from it.
        if (n.uPointCount) {
            const uint32_t k = static_cast<uint32_t>(s) & 0x7FFFFFFFu;
            // The search answers with the last point for an address beyond the end, so the point
            // is reported as next only if it really lies above.
            if (n.uAddr(k) > (static_cast<uint32_t>(iAddr) & DESC_ADDR_MASK)) r.iNext = static_cast<int32_t>(n.uAddr(k));
        }
        return r;
    }
    const uint32_t i = static_cast<uint32_t>(s);
    const uint32_t t = n.uType(i);
    // a and b widen to the run of one type with no gap in its addresses. With one type at 10 to 12
    // and a further point at 20, address 11 gives first 10, last 12 and next 20.
    uint32_t a = i, b = i;
    while (a > 0 && n.uType(a - 1) == t && n.uAddr(a - 1) + 1 == n.uAddr(a)) --a;
    while (b + 1 < n.uPointCount && n.uType(b + 1) == t && n.uAddr(b) + 1 == n.uAddr(b + 1)) ++b;
    r.iType = static_cast<int32_t>(t);
    r.iFirst = static_cast<int32_t>(n.uAddr(a));
    r.iLast = static_cast<int32_t>(n.uAddr(b));
    // At either end of the node the missing neighbour is replaced by the run's own edge, so a walk
    // is over when next equals last.
    r.iPrev = a > 0 ? static_cast<int32_t>(n.uAddr(a - 1)) : r.iFirst;
    r.iNext = b + 1 < n.uPointCount ? static_cast<int32_t>(n.uAddr(b + 1)) : r.iLast;
    r.iElemSize = iElemSize(n, i);
    return r;
}

int32_t DBM_GetNext(const DbmNode& n, int32_t iAddr, int32_t iType) {
    if (n.uPointCount == 0) return -1;
    for (uint32_t i = static_cast<uint32_t>(DBM_Search(n, iAddr)) & 0x7FFFFFFFu; i < n.uPointCount; ++i)
        if (static_cast<int32_t>(n.uType(i)) == iType) return static_cast<int32_t>(n.uAddr(i));
    return -1;
}

// ------------------------------------------------------------ small helpers

namespace detail {

// The bitmaps follow the text's full capacity, class 0 before class 1, so the place of the second
// depends on whether the first exists. The order must match uUtfReserve.
uint8_t* pUtfBitmap(const DbmNode& n, uint32_t i, uint32_t cls, bool& bOwn) {
    const Utf u = tUtf(n, i);
    const uint32_t d = n.puDesc[i];
    uint8_t* bm0 = (d & DESC_RBE0_ENABLE) ? u.pText() + u.uCap() : nullptr;
    uint8_t* bm1 = (d & DESC_RBE1_ENABLE) ? u.pText() + u.uCap() + (bm0 ? UtfItem::uBitmapBytes(u.uCap()) : 0) : nullptr;
    bOwn = true;
    if (cls == 0) return bm0;
    if (bm1) return bm1;
    if (cls == 1) return nullptr;
    bOwn = false;
    return bm0;
}

void vUtfSetBits(uint8_t* bm, uint32_t uLen) {
    const uint32_t full = uLen / 8;
    std::memset(bm, 0xFF, full);
    // Low bits come first: a length of 11 gives 0xFF, then 0x07. Later bytes keep their content,
    // so a caller that needs them clear does that first.
    if (uLen % 8) bm[full] = static_cast<uint8_t>(0xFFu >> (8 - uLen % 8));
}

uint32_t uTakeEvents(Events q, uint32_t cls, bool bTake) {
    uint8_t* h = q.p;
    const size_t ci = cls == 0 ? EventQueue::NEW0 : EventQueue::NEW1;
    uint32_t k = h[ci];
    const uint8_t ov = h[EventQueue::OVERFLOW];
    // The two classes share one overflow byte: a flag bit tells which class it belongs to and the
    // low seven bits hold the count. A counter of 8 with an own overflow of 3 makes 11, cut to 8
    // in a queue of 8 slots.
    const bool bOwnOv = cls == 0 ? (ov != 0 && !(ov & EventQueue::OVERFLOW_CLASS1)) : (ov & EventQueue::OVERFLOW_CLASS1);
    if (bOwnOv) k += ov & 0x7Fu;
    if (bTake) {
        h[ci] = 0;
        if (bOwnOv) h[EventQueue::OVERFLOW] = 0;
    }
    return k < q.uSlots() ? k : q.uSlots();
}

void vReturnEvents(Events q, uint32_t cls, uint32_t k) {
    uint8_t* h = q.p;
    const size_t ci = cls == 0 ? EventQueue::NEW0 : EventQueue::NEW1;
    const uint32_t v = h[ci] + k;
    // The counter is one byte, so it stops at 255 instead of wrapping to a small number.
    h[ci] = static_cast<uint8_t>(v > 255 ? 255 : v);
}

void vBlockBounds(const DbmNode& n, uint32_t i, uint32_t& a, uint32_t& b) {
    a = i;
    while (a > 0 && !(n.puDesc[a] & DESC_BLOCK_START)) --a;
    b = i;
    while (b + 1 < n.uPointCount && (n.puDesc[b + 1] & (DESC_BLOCK_RBE | DESC_BLOCK_START)) == DESC_BLOCK_RBE) ++b;
}

void vMarkBlock(DbmNode& n, uint32_t i, uint32_t cls) {
    uint32_t a, b;
    vBlockBounds(n, i, a, b);
    for (uint32_t k = a; k <= b; ++k)
        if (bEnabled(n, k, cls)) bMarkPending(n, k, cls);
}

}  // namespace detail

// ------------------------------------------------------------- node requests

static DbmReply tError(ByteWriter& w, int32_t code) {
    w.bSeek(0);
    w.i32(code);
    return {code, 4};
}

DbmReply DBM_GetInfoRequest(const DbmNode& n, ByteReader req, ByteWriter reply) {
    const int32_t rtu = req.i32(), addr = req.i32();
    if (!req.bOk()) return tError(reply, ERR_NOT_FOUND);
    const DbmPointInfo r = DBM_GetInfo(n, addr);
    const PointBlockInfo b{rtu, addr, r.iType, r.iFirst, r.iLast, r.iPrev, r.iNext, r.iElemSize};
    b.bWrite(reply);
    return {0, static_cast<uint32_t>(PointBlockInfo::SIZE)};
}

DbmReply DBM_GetNextRequest(const DbmNode& n, ByteReader req, ByteWriter reply) {
    req.i32();
    const int32_t addr = req.i32(), type = req.i32();
    if (!req.bOk()) return tError(reply, ERR_NOT_FOUND);
    vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Get first...");
    const int32_t a = DBM_GetNext(n, addr, type);
    if (a < 0) {
        vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Get first error");
        return tError(reply, ERR_NOT_FOUND);
    }
    vVxDiagLog(n.uDiag(DIAG_DUMP), "Get first returning %d", addr);
    reply.i32(a);
    return {0, 4};
}

DbmReply DBM_Xref(const DbmNode& n, ByteReader req, ByteWriter reply) {
    req.i32();
    const int32_t addr = req.i32();
    if (!n.puXref) return tError(reply, ERR_NOT_SUPPORTED);
    const int32_t s = req.bOk() ? DBM_Search(n, addr) : -1;
    // The sign is tested first, since a failed search is no index.
    if (s < 0 || (n.puXref[s] & 0xFFFFu) == XREF_NONE) return tError(reply, ERR_NOT_FOUND);
    reply.u32(n.puXref[s]);
    return {0, 4};
}

DbmReply DBM_NodeStat(const DbmNode& n, ByteReader req, ByteWriter reply) {
    uint32_t w0 = req.u32();
    const uint32_t cat = n.wLogCategory >> 4;
    if (_abDiagMask[cat >> 3] & (1u << (cat & 7))) w0 |= 0x80000000u;
    reply.u32(w0), reply.u32(n.uLastWriteTime), reply.i32(n.iLastWriteAddr), reply.i32(n.iLastWriteCount);
    for (uint32_t c = 0; c < RBE_CLASSES; ++c) reply.u32(n.auRbeCount[c]);
    return {0, 32};
}

// A start of 0 with a count of -1 takes the whole node. Otherwise iStart must be an existing
// point, and iCount counts points by index, across gaps in the addresses.
int DBM_Quality_Ctrl(DbmNode& n, int32_t iStart, int32_t iCount, int32_t iQuality) {
    uint32_t a = 0, cnt = n.uPointCount;
    if (!(iStart == 0 && iCount == -1)) {
        const int32_t s = DBM_Search(n, iStart);
        if (s < 0) return -1;
        a = static_cast<uint32_t>(s);
        cnt = static_cast<uint32_t>(iCount);
        // A negative count turns into a huge unsigned one and fails here; -2 becomes 4294967294.
        // Nothing is changed before this test, so a refused range leaves the node as it was.
        if (static_cast<uint64_t>(a) + cnt > n.uPointCount) return -1;
    }
    for (uint32_t i = a; i < a + cnt; ++i) {
        if (iQuality == 1)
            n.puDesc[i] |= DESC_QUALITY;
        else
            n.puDesc[i] &= ~DESC_QUALITY;
    }
    return 0;
}

DbmReply DBM_QualityRequest(DbmNode& n, ByteReader req, ByteWriter reply) {
    QualityWrite q;
    if (!q.bRead(req) || DBM_Quality_Ctrl(n, q.iStart, q.iCount, q.iQuality) < 0) return tError(reply, ERR_NOT_SUPPORTED);
    q.bWrite(reply);
    return {0, QualityWrite::SIZE};
}

// ---------------------------------------------------------------- the clock

static long _lGmtOff = 0;

// The offset is taken once and holds until the next call; before the first call uDbmLocalNow gives
// UTC.
void vDbmInitClock() {
    tzset();
    const time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    _lGmtOff = tmv.tm_gmtoff;
}

uint32_t uDbmLocalNow() { return static_cast<uint32_t>(time(nullptr) + _lGmtOff); }

}  // namespace saltrune::dbm
