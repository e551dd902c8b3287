// CMD_READ_DATA and CMD_READ_TYPED: runs of points as raw values or as
// PointSlots, cut to the node, to one storage kind and to one reply.
#include "dbm_internal.hpp"

namespace saltrune::dbm {

using namespace detail;

namespace {

// Most text items one read returns, raw and typed: fewer than a reply would
// hold, and requesters size their buffers by these.
constexpr uint32_t STRING32_READ_MAX = 125, STRING32_TYPED_MAX = 111;
constexpr uint32_t STRING256_READ_MAX = 14, STRING256_TYPED_MAX = 14;

uint32_t uKindLimit(uint32_t t, bool bTyped) {
    if (t == PT_STRING32) return bTyped ? STRING32_TYPED_MAX : STRING32_READ_MAX;
    if (t == PT_STRING256) return bTyped ? STRING256_TYPED_MAX : STRING256_READ_MAX;
    return UINT32_MAX;
}

// Points a run may return: left in the node, of the first point's storage
// kind, within what the destination (at most one reply) holds and within
// the limit of the first point's type.
uint32_t uRunLength(const DbmNode& n, uint32_t idx, int32_t iCount, size_t uEach, const ByteWriter& dst,
                    bool bTyped) {
    size_t room = dst.uLeft() < DBM_REPLY_DATA_MAX ? dst.uLeft() : DBM_REPLY_DATA_MAX;
    uint32_t cnt = static_cast<uint32_t>(iCount);  // a negative count asks for everything
    const uint32_t fit = static_cast<uint32_t>(room / uEach);
    if (cnt > fit) cnt = fit;
    const uint32_t cap = uKindLimit(n.uType(idx), bTyped);
    if (cnt > cap) cnt = cap;
    return uSameKindRun(n, idx, cnt);
}

int iReadUtf(const DbmNode& n, uint32_t i, int32_t iShm, bool bTyped) {
    const Utf u = tUtf(n, i);
    const size_t need = (bTyped ? 4 : 0) + 2 + u.uLen();
    Segment seg;
    if (!seg.bAttach(iShm, need)) {
        vVxDiagLog(n.uDiag(DIAG_ERROR), "UTF read of RTU %u: segment %d not usable", n.uRtu, iShm);
        return -1;
    }
    ByteWriter w(seg.p(), seg.uSize());
    if (bTyped) w.u32(n.puDesc[i] & DESC_SLOT_MASK);
    w.u16(u.uLen());
    w.bBytes(u.pText(), u.uLen());
    return 0;
}

// The data just read, as hex at the dump level.
void vDumpRead(const DbmNode& n, const ByteWriter& dst, size_t start) {
    const size_t len = dst.uPos() - start;
    if (len) vVxDiagHex(n.uDiag(DIAG_DUMP), dst.pData() + start, static_cast<uint16_t>(len));
}

}  // namespace

int DBM_ReadData(const DbmNode& n, int32_t iAddr, int32_t& iCount, ByteWriter& dst) {
    const int32_t s = DBM_Search(n, iAddr);
    if (s < 0) return -1;
    const uint32_t idx = static_cast<uint32_t>(s);
    const uint32_t t = n.uType(idx);
    const Kind k = eKind(t);
    if (t > PT_LAST) return -1;
    if (k == Kind::Utf) return iReadUtf(n, idx, iCount, false);
    const size_t start = dst.uPos();
    if (bIsScalar(t)) {
        // The raw scalar form: value words as stored (NULL points included).
        size_t room = dst.uLeft() < DBM_REPLY_DATA_MAX ? dst.uLeft() : DBM_REPLY_DATA_MAX;
        uint32_t cnt = static_cast<uint32_t>(iCount);
        if (cnt > n.uPointCount - idx) cnt = n.uPointCount - idx;
        if (cnt > room / 4) cnt = static_cast<uint32_t>(room / 4);
        for (uint32_t i = idx; i < idx + cnt; ++i) {
            if (!bIsScalar(n.uType(i))) {
                cnt = i - idx;
                break;
            }
            dst.u32(n.puValue[i]);
        }
        iCount = static_cast<int32_t>(cnt);
        vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Read %d points from RTU %d database", iCount, n.uRtu);
        vDumpRead(n, dst, start);
    } else if (k == Kind::Events) {
        const uint32_t cnt = uRunLength(n, idx, iCount, 4, dst, false);
        for (uint32_t i = idx; i < idx + cnt; ++i) dst.bBytes(tEvents(n, i).p, EventQueue::HEAD_SIZE);
        iCount = static_cast<int32_t>(cnt);
        vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Read %d event queue headers from RTU %d database", iCount, n.uRtu);
        vDumpRead(n, dst, start);
    } else {
        const uint32_t w = uStoreWidth(t);
        const uint32_t cnt = uRunLength(n, idx, iCount, w, dst, false);
        for (uint32_t i = idx; i < idx + cnt; ++i) dst.bBytes(n.pbStore + n.puValue[i], w);
        iCount = static_cast<int32_t>(cnt);
    }
    return static_cast<int>(dst.uPos() - start);
}

int DBM_ReadDataTyped(const DbmNode& n, int32_t iAddr, int32_t& iCount, ByteWriter& dst) {
    const int32_t s = DBM_Search(n, iAddr);
    if (s < 0) return -1;
    const uint32_t idx = static_cast<uint32_t>(s);
    const uint32_t t = n.uType(idx);
    if (t > PT_LAST) return -1;
    if (t == PT_UTF_STRING) return iReadUtf(n, idx, iCount, true);
    const size_t start = dst.uPos();
    const size_t slot = PointSlot::uSize(t);
    const uint32_t cnt = uRunLength(n, idx, iCount, slot, dst, true);
    for (uint32_t i = idx; i < idx + cnt; ++i) {
        dst.u32(n.puDesc[i] & DESC_SLOT_MASK);
        if (bIsScalar(t))
            dst.u32(n.puValue[i]);
        else if (t == PT_EVENTS)
            dst.bBytes(tEvents(n, i).p, EventQueue::HEAD_SIZE);
        else
            dst.bBytes(n.pbStore + n.puValue[i], slot - 4);
    }
    iCount = static_cast<int32_t>(cnt);
    if (bIsScalar(t)) {
        vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Read %d points from RTU %d database", iCount, n.uRtu);
        vDumpRead(n, dst, start);
    } else if (t == PT_EVENTS) {
        vVxDiagLog(n.uDiag(DIAG_DISPLAY), "Read %d event queue headers from RTU %d database", iCount, n.uRtu);
        vDumpRead(n, dst, start);
    }
    return static_cast<int>(dst.uPos() - start);
}

namespace {

using ReadFn = int (*)(const DbmNode&, int32_t, int32_t&, ByteWriter&);

DbmReply tRead(const DbmNode& n, ByteReader req, ByteWriter reply, ReadFn fn) {
    DbmReadRequest q;
    if (!q.bRead(req)) {
        reply.i32(ERR_NOT_FOUND);
        return {ERR_NOT_FOUND, 4};
    }
    q.bWrite(reply);  // the three words stay as they came
    int32_t cnt = q.iCount;
    const int bytes = fn(n, q.iAddress, cnt, reply);
    if (bytes < 0) {
        reply.bSeek(0);
        reply.i32(ERR_NOT_FOUND);
        return {ERR_NOT_FOUND, 4};
    }
    const uint32_t len = static_cast<uint32_t>(DbmReadRequest::SIZE + bytes);
    if (static_cast<uint32_t>(cnt) < static_cast<uint32_t>(q.iCount)) {
        vVxDiagLog(n.uDiag(DIAG_STATUS), "Request too large, truncated");
        reply.bSeek(0);
        reply.i32(ERR_TRUNCATED);
        return {ERR_TRUNCATED, len};
    }
    return {0, len};
}

}  // namespace

DbmReply DBM_ReadRequest(const DbmNode& n, ByteReader req, ByteWriter reply) {
    return tRead(n, req, reply, DBM_ReadData);
}

DbmReply DBM_ReadTypedRequest(const DbmNode& n, ByteReader req, ByteWriter reply) {
    return tRead(n, req, reply, DBM_ReadDataTyped);
}

}  // namespace saltrune::dbm
