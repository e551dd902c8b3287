// DBM.1.cfg into the node table. Each node entry is measured and checked
// before anything is built, so a bad entry is skipped whole and the next
// one is read from its true start.
#include <new>

#include "dbm_internal.hpp"

namespace saltrune::dbm {

using namespace detail;

namespace {

// What the check pass learns about one node entry.
struct NodePlan {
    DbmCfgNodeHead h;
    size_t uRecordsAt = 0;  // offset of the first record in the reader
    uint32_t uStore = 0;    // value-store bytes
    uint32_t uInitBytes = 0;
    size_t uInitAt = 0;     // offset of the initial-data bytes
};

// The bytes are laid out as header, text, then one bitmap for each of the two enable bits that is
// set. pUtfBitmap walks the same order, so a change here has to be made there too.
uint32_t uUtfReserve(uint32_t desc, uint32_t cap) {
    const uint32_t bm = UtfItem::uBitmapBytes(cap);
    return static_cast<uint32_t>(UtfItem::HEAD_SIZE) + cap + ((desc & DESC_RBE0_ENABLE) ? bm : 0) +
           ((desc & DESC_RBE1_ENABLE) ? bm : 0);
}

// EVENTS points without an enabled class get both.
uint32_t uEventFlags(uint32_t desc) {
    return (desc & (DESC_RBE0_ENABLE | DESC_RBE1_ENABLE)) ? desc : desc | DESC_RBE0_ENABLE | DESC_RBE1_ENABLE;
}

// Twice the slots when both classes are enabled: a depth of 10 gives 20 entries behind the queue
// header. The count must agree with Events::uSlots, which works it out again from the stored depth
// and the descriptor.
uint32_t uEventReserve(uint32_t desc, uint32_t depth) {
    desc = uEventFlags(desc);
    const bool both = (desc & DESC_RBE0_ENABLE) && (desc & DESC_RBE1_ENABLE);
    return static_cast<uint32_t>(EventQueue::HEAD_SIZE + EVENT_ENTRY_SIZE * depth * (both ? 2 : 1));
}

// Measures and checks one entry. The reader ends after the entry when its
// bytes are all there (also for a refused entry). Returns 0, or a
// DBM_INIT_ code.
int iPlanNode(ByteReader& r, NodePlan& p) {
    if (!p.h.bRead(r)) return DBM_INIT_TRUNCATED;
    const uint32_t opts = p.h.uCountWord;
    const uint32_t rtu = p.h.uRtu;
    p.uRecordsAt = r.uPos();
    const size_t recSize = p.h.uRecordSize();
    if (r.uLeft() < recSize * p.h.uRecords) return DBM_INIT_TRUNCATED;

    const char* sWhy = nullptr;
    uint64_t points = 0, store = 0, initNeed = 0, initExtent = 0;
    // Starts at -1 so that address 0 passes as a first address. After a record of 5 points at 100
    // it is 104, and the next record must start at 105 or above.
    int64_t lastAddr = -1;
    for (uint32_t k = 0; k < p.h.uRecords; ++k) {
        DbmCfgRecord rec;
        rec.bRead(r, opts);
        const uint32_t t = PointDescriptor::uType(rec.uDescriptor);
        const uint32_t a = PointDescriptor::uAddress(rec.uDescriptor);
        const uint32_t pts = rec.uPoints();
        // The extent of the initial-data block counts every record, good or
        // not; an initial word that is no byte count adds nothing to it.
        const bool bInitWord = rec.uInitial == (bIs64Bit(t) ? DBM_INIT_64_BYTES : DBM_INIT_TEXT_BYTES);
        if (bIsFixedStore(t) && (opts & DBM_OPT_INITIAL) && bInitWord)
            initExtent += static_cast<uint64_t>(rec.uInitial) * pts;
        // After the first fault the loop goes on for the extent alone, which is needed to find the
        // end of the entry.
        if (sWhy) continue;
        if (t > PT_LAST) {
            sWhy = "unknown point type";
        } else if (pts == 0) {
            continue;  // a record of no points adds nothing
        } else if (static_cast<int64_t>(a) <= lastAddr) {
            // DBM_Search halves the address range, so the points must come in strictly rising
            // order; this refuses overlaps and duplicates too.
            sWhy = "addresses not ascending";
        } else if (static_cast<uint64_t>(a) + pts - 1 > DESC_ADDR_MASK) {
            sWhy = "address out of range";
        } else if (t == PT_UTF_STRING && (rec.uCount == 0 || rec.uCount > 0xFFFF)) {
            sWhy = "UTF-STRING capacity out of range";
        } else if (t == PT_EVENTS && (rec.uCount == 0 || rec.uCount > 255)) {
            sWhy = "EVENTS depth out of range";
        } else if (bIsFixedStore(t) && (opts & DBM_OPT_INITIAL) && rec.uInitial != 0 &&
                   rec.uInitial != (bIs64Bit(t) ? DBM_INIT_64_BYTES : DBM_INIT_TEXT_BYTES)) {
            sWhy = "initial word of a store record is not its byte count";
        }
        if (sWhy) {
            vVxDiagLog(DIAG_ERROR, "RTU %u record %u at %u: %s", rtu, k, a, sWhy);
            continue;
        }
        points += pts;
        lastAddr = static_cast<int64_t>(a) + pts - 1;
        if (bIsFixedStore(t)) {
            store += static_cast<uint64_t>(uStoreWidth(t)) * pts;
            if (opts & DBM_OPT_INITIAL) initNeed += static_cast<uint64_t>(rec.uInitial) * pts;
        } else if (t == PT_UTF_STRING) {
            store += uUtfReserve(rec.uDescriptor, rec.uCount);
        } else if (t == PT_EVENTS) {
            store += uEventReserve(rec.uDescriptor, rec.uCount);
        }
    }
    if (!sWhy && (points > UINT32_MAX || store > UINT32_MAX || initNeed > UINT32_MAX)) sWhy = "node too large";

    // The initial-data block is there when the records ask for initial
    // bytes; its own byte count says how far it runs.
    if (initExtent > 0) {
        const uint32_t have = r.u32();
        if (!r.bOk()) return DBM_INIT_TRUNCATED;
        p.uInitAt = r.uPos();
        if (!r.bSkip(have)) return DBM_INIT_TRUNCATED;
        // The size must match exactly: DBM_Init takes the bytes in record order with no check of
        // its own, so a difference would shift or cut the items.
        if (!sWhy && have != initNeed) {
            vVxDiagLog(DIAG_ERROR, "RTU %u initial data holds %u bytes, its records need %u", rtu, have,
                       static_cast<uint32_t>(initNeed));
            sWhy = "initial data size";
        }
    }
    // DBM_Init sizes its arrays by the count word but fills them by the records; a mismatch would
    // write past the arrays or leave points unset.
    if (!sWhy && points != p.h.uPoints()) {
        vVxDiagLog(DIAG_ERROR, "RTU %u records give %u points, its count word says %u", rtu, static_cast<uint32_t>(points),
                   p.h.uPoints());
        sWhy = "point count";
    }
    if (!sWhy && points > DBM_NODE_POINTS_MAX) sWhy = "more than 65535 points";
    if (sWhy) {
        vVxDiagLog(DIAG_ERROR, "RTU %u node refused: %s", rtu, sWhy);
        return DBM_INIT_INVALID;
    }
    p.uStore = static_cast<uint32_t>(store);
    p.uInitBytes = static_cast<uint32_t>(initNeed);
    return 0;
}

}  // namespace

// Builds a node in two passes: iPlanNode checks and sizes the entry, then the records are read
// again and laid out in two buffers. node is left as it was when the plan fails and is empty after
// a failed allocation.
int DBM_Init(DbmNode& node, ByteReader& r) {
    NodePlan p;
    const int rc = iPlanNode(r, p);
    if (rc != 0) return rc;
    const uint32_t opts = p.h.uCountWord;
    const uint32_t cnt = p.h.uPoints();
    // Descriptors and values are always there, the other arrays by option. With all three options
    // and 65535 points this makes 5 arrays, or 327675 words.
    const size_t arrays = 2 + ((opts & DBM_OPT_DEADBAND) ? 1 : 0) + ((opts & DBM_OPT_XREF) ? 1 : 0) +
                          ((opts & DBM_OPT_REFERENCE) ? 1 : 0);
    node = DbmNode{};
    try {
        node.aWords.assign(arrays * cnt, 0);
        node.aStore.assign(p.uStore, 0);
    } catch (const std::bad_alloc&) {
        vVxDiagLog(DIAG_ERROR, p.uStore ? "Database string allocation failed." : "Database allocation failed.");
        node = DbmNode{};
        return DBM_INIT_NOMEM;
    }
    node.uRtu = p.h.uRtu;
    node.iLockHolder = -1;
    node.uPointCount = cnt;
    uint32_t* w = node.aWords.data();
    // The arrays lie back to back in aWords. One without its option gets no room, so the number
    // handed out here must equal the count in arrays.
    node.puDesc = w, w += cnt;
    node.puValue = w, w += cnt;
    if (opts & DBM_OPT_REFERENCE) node.puRef = w, w += cnt;
    if (opts & DBM_OPT_DEADBAND) node.puDeadband = w, w += cnt;
    if (opts & DBM_OPT_XREF) node.puXref = w, w += cnt;
    node.uStoreSize = p.uStore;
    node.pbStore = p.uStore ? node.aStore.data() : nullptr;

    // Second cursors over the records and the initial data, both measured
    // by the plan.
    ByteReader rec(r);
    rec.bSeek(p.uRecordsAt);
    ByteReader initR(r);
    // With no initial-data block the offset is 0, and initR is never read because each record's
    // take is 0.
    initR.bSeek(p.uInitAt);

    uint32_t i = 0, off = 0;
    for (uint32_t k = 0; k < p.h.uRecords; ++k) {
        DbmCfgRecord c;
        c.bRead(rec, opts);
        const uint32_t t = PointDescriptor::uType(c.uDescriptor);
        // Pending bits start clear: the counters start at 0.
        uint32_t d = c.uDescriptor & ~DESC_ALL_PENDING;
        if (bIsScalar(t)) {
            for (uint32_t j = 0; j < c.uCount; ++j, ++i) {
                node.puDesc[i] = d;
                node.puValue[i] = (opts & DBM_OPT_INITIAL) ? c.uInitial : 0;
                if (node.puDeadband) node.puDeadband[i] = c.uDeadband;
                if (node.puXref) node.puXref[i] = c.uXref;
                // Steps to the next address and drops block start, so a record of 3 points at 200
                // that has the bit gives 200, 201 and 202 with block start on 200 alone.
                d = (d & ~(DESC_ADDR_MASK << DESC_ADDR_SHIFT) & ~DESC_BLOCK_START) |
                    (((PointDescriptor::uAddress(d) + 1) & DESC_ADDR_MASK) << DESC_ADDR_SHIFT);
            }
        } else if (bIsFixedStore(t)) {
            const uint32_t wdt = uStoreWidth(t);
            const uint32_t take = (opts & DBM_OPT_INITIAL) ? c.uInitial : 0;
            for (uint32_t j = 0; j < c.uCount; ++j, ++i, off += wdt) {
                node.puDesc[i] = (d & ~(DESC_ADDR_MASK << DESC_ADDR_SHIFT)) |
                                 (((PointDescriptor::uAddress(d) + j) & DESC_ADDR_MASK) << DESC_ADDR_SHIFT);
                node.puValue[i] = off;
                if (node.puRef) node.puRef[i] = off;
                if (take) initR.bBytes(node.pbStore + off, take);
            }
        } else if (t == PT_UTF_STRING) {
            node.puDesc[i] = d;
            node.puValue[i] = off;
            if (node.puRef) node.puRef[i] = off;
            // Only the capacity is written; the length word stays 0, so the text starts empty.
            wr16(node.pbStore + off, static_cast<uint16_t>(c.uCount));
            off += uUtfReserve(d, c.uCount);
            ++i;
        } else {  // EVENTS
            if (!(d & (DESC_RBE0_ENABLE | DESC_RBE1_ENABLE)))
                vVxDiagLog(DIAG_ERROR, "Warning: Forcing RBE flags in RTU %d for Event Data at %d.", p.h.uRtu,
                           PointDescriptor::uAddress(d));
            // Set before the descriptor is stored and the room is taken, since tEvents reads the
            // number of slots from the stored enable bits.
            d = uEventFlags(d);
            node.puDesc[i] = d;
            node.puValue[i] = off;
            if (node.puRef) node.puRef[i] = off;
            uint8_t* h = node.pbStore + off;
            h[EventQueue::DEPTH] = static_cast<uint8_t>(c.uCount);
            if (!(d & DESC_RBE0_ENABLE)) h[EventQueue::NEW0] = static_cast<uint8_t>(c.uCount);
            if (!(d & DESC_RBE1_ENABLE)) h[EventQueue::NEW1] = static_cast<uint8_t>(c.uCount);
            off += uEventReserve(d, c.uCount);
            ++i;
        }
    }
    return 0;
}

// Replaces the table with the nodes of body and returns how many were built. A refused entry is
// logged and skipped; a cut-off one ends the loading, and the nodes built so far are kept. -1
// comes only from a failed reservation, after the old nodes are gone.
int iDbmLoad(DbmTable& t, std::span<const uint8_t> body) {
    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    _pDiagMask = _abDiagMask;
    t.aNodes.clear();
    ByteReader r(body);
    const uint32_t want = r.u32();
    if (!r.bOk()) {
        vVxDiagLog(DIAG_ERROR, "DBM config holds no node count");
        vVxDiagLog(DIAG_DISPLAY, "Processed %d Configs", 0);
        return 0;
    }
    // No more nodes than the file can hold: a forged count cannot exhaust memory.
    const size_t fit = r.uLeft() / DbmCfgNodeHead::SIZE;
    try {
        t.aNodes.reserve(want < fit ? want : fit);
    } catch (const std::bad_alloc&) {
        vVxDiagLog(DIAG_FATAL, "DB header alloc failed: %m");
        return -1;
    }
    for (uint32_t k = 0; k < want; ++k) {
        if (r.uLeft() == 0) {
            vVxDiagLog(DIAG_ERROR, "DBM config ends after %u of %u entries", k, want);
            break;
        }
        if (t.aNodes.size() >= DIAG_CATEGORIES) {
            vVxDiagLog(DIAG_ERROR, "DBM config: more than %u nodes, entry %u and after left out", DIAG_CATEGORIES, k);
            break;
        }
        DbmNode n;
        const int rc = DBM_Init(n, r);
        if (rc != 0) {
            vVxDiagLog(DIAG_ERROR, "DB entry %d config failed.", static_cast<int>(k));
            // A truncated entry has no known end, so nothing after it can be read. With the other
            // codes the plan has already moved r to the next head.
            if (rc == DBM_INIT_TRUNCATED) {
                vVxDiagLog(DIAG_ERROR, "DBM config truncated in entry %u", k);
                break;
            }
            continue;
        }
        // Counts built nodes, not entries, so a skipped entry leaves no gap in the categories.
        const uint32_t idx = static_cast<uint32_t>(t.aNodes.size());
        // Node 11 gets category 176 and bit 3 of mask byte 1; DBM_NodeStat shifts the category
        // right by 4 to come back to 11.
        n.wLogCategory = static_cast<uint16_t>(idx * 16);
        _abDiagMask[idx >> 3] |= static_cast<uint8_t>(1u << (idx & 7));
        // Moved, not copied: puDesc and the other pointers aim into the node's own buffers, and a
        // memberwise copy would leave them aimed at the source.
        t.aNodes.push_back(std::move(n));
    }
    vVxDiagLog(DIAG_DISPLAY, "Processed %d Configs", static_cast<int>(t.aNodes.size()));
    return static_cast<int>(t.aNodes.size());
}

// Gathers the whole file first, because iDbmLoad needs one unbroken span. The loop ends at the
// first read of 0 bytes, not at a short one. fp is left open, and t keeps its old nodes if the
// buffer cannot grow.
int iDbmLoadFile(DbmTable& t, std::FILE* fp) {
    std::vector<uint8_t> buf;
    uint8_t chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, fp)) > 0;) {
        try {
            buf.insert(buf.end(), chunk, chunk + got);
        } catch (const std::bad_alloc&) {
            vVxDiagLog(DIAG_FATAL, "DB header alloc failed: %m");
            return -1;
        }
    }
    return iDbmLoad(t, buf);
}

}  // namespace saltrune::dbm
