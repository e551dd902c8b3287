// Database linking: dead bands, data blocks and initial values are folded
// into the field records of their RTDB, tag objects learn their point types
// and RTU, and every RTU takes over its RTDB and SOS command table.
#include "database/link_db.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "build/passes.hpp"
#include "front/report.hpp"

namespace uff {

namespace {

// Compared with the low five bits of a record's type word, so flag bits higher in the word do not
// disturb the test.
constexpr uint32_t PT_REAL32 = 10;
// Also the flag value a block is left with once its start has been used: records it merely
// continues into get this bit and not the block's own flags.
constexpr uint32_t BLOCK_RBE_ONLY = 0x80;
constexpr uint32_t BLOCK_FLAGS = 0xC0;
constexpr int32_t PASSTHRU_PROTOCOL = 40;
constexpr int32_t HART_PROTOCOL = 90;
// The 4-byte length word plus the first six bytes of the table.
constexpr uint32_t HART_CMD_BYTES = 10;
constexpr uint32_t RECORD_BYTES = 24;  // an RtdbFieldRecord as the file lays it out

// The link key of the passes below: channel, circuit and instance must all agree. Each pass stops
// at the first object that matches, so a second object with the same key has no effect.
template <class A, class B>
bool bSameObject(const A& a, const B& b) {
    return a.lChannel == b.lChannel && a.lCircuit == b.lCircuit && a.lInstance == b.lInstance;
}

// Copies the bits through memcpy, because reading a float through an integer pointer would break
// the aliasing rules.
uint32_t uFloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float fBitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// An address range that cuts field records: a data block or an initial value.
struct Span {
    uint32_t uStart = 0;
    uint32_t uCount = 0;
};

// Records a count routine predicts for spans over the records (the spans as
// they stand before their split). Empty spans cut nothing.
uint32_t uCountSpans(const std::vector<RtdbFieldRecord>& recs, const std::vector<Span>& spans) {
    // Each record counts once, plus one for each cut the spans make in it. Record 100 with 10
    // points and span 103 with 4 gives 3: 100-102, 103-106 and 107-109.
    uint32_t total = 0;
    for (const RtdbFieldRecord& f : recs) {
        ++total;
        // 64-bit sums, so a range that ends at the top of the 32-bit address space does not wrap
        // and look short.
        const uint64_t a = f.uAddress, end = a + f.uCount;
        for (size_t i = 0; i < spans.size(); ++i) {
            const uint64_t s = spans[i].uStart, c = spans[i].uCount;
            if (c == 0) continue;
            // True when the points behind the span need a record of their own. If the next span
            // starts exactly there, its own start makes that cut and counting it here would count
            // it twice. Only the following list entry is looked at, so the spans have to be in
            // ascending order.
            const bool gap = s + c < end && (i + 1 == spans.size() || spans[i + 1].uStart != s + c);
            // A span that starts inside the record cuts off a head, and a rest as well if there is
            // a gap. One that starts at or before the record's first point cuts off at most the
            // rest.
            if (a < s && s < end)
                total += gap ? 2 : 1;
            else if (s == a || (s < a && a < s + c))
                total += gap ? 1 : 0;
        }
    }
    return total;
}

// The count routines return 16 bits. Without the clamp 65537 would come back as 1 and the split
// would be given almost no room.
uint16_t wClampCount(uint32_t n, const RtdbNode& r) {
    if (n <= 0xFFFF) return static_cast<uint16_t>(n);
    vReportError("ERROR: Rtdb %02d%02d%04d would split into %u records, kept to 65535\n", r.lChannel, r.lCircuit,
                 r.lInstance, n);
    return 0xFFFF;
}

// The new record array of one split: never more records than counted plus
// the spare ones (and always room for every record of the old array), so a
// table whose entries overlap cannot run past it; a split that does not fit
// is reported and left out, its points staying in the record they are in.
class SplitArray {
public:
    SplitArray(RtdbNode& r, size_t uOld, uint32_t uLimit)
        : r_(r), limit_(std::max<size_t>(uLimit, uOld)), pending_(uOld) {
        // The array never grows past limit_, so this one reservation rules out reallocation, and
        // references taken with at() stay valid while the split routines append.
        v_.reserve(limit_);
    }

    // The next record of the old array; returns its index.
    size_t uCopy(const RtdbFieldRecord& f) {
        // The place set aside for this old record becomes a held one. The sum of held and pending
        // records stays the same, so copying needs no room check as long as it is called at most
        // uOld times.
        --pending_;
        v_.push_back(f);
        return v_.size() - 1;
    }
    // Old records still to be copied count as present. With a limit of 5, three old records and
    // one of them copied, 1 + 2 + 2 just fits two more. A caller that needs two records asks for
    // both before its first cut, so a split is made whole or not at all.
    bool bRoom(size_t n) {
        if (v_.size() + pending_ + n <= limit_) return true;
        // Reported for the first refusal only; a later, smaller split may still find room.
        if (!full_)
            vReportError("ERROR: Rtdb %02d%02d%04d split needs more than %u records, later splits left out\n",
                         r_.lChannel, r_.lCircuit, r_.lInstance, static_cast<unsigned>(limit_));
        full_ = true;
        return false;
    }
    bool bAppend(const RtdbFieldRecord& rec) {
        if (!bRoom(1)) return false;
        v_.push_back(rec);
        return true;
    }
    RtdbFieldRecord& at(size_t i) { return v_[i]; }
    size_t uLast() const { return v_.size() - 1; }

    // Puts the records in place of the RTDB's. Records left without points
    // are dropped: only records that hold points count.
    void vCommit(uint16_t wCounted, std::FILE* log) {
        std::erase_if(v_, [](const RtdbFieldRecord& x) { return x.uCount == 0; });
        // A difference is logged and not treated as an error; the records actually built are what
        // the RTDB gets.
        if (v_.size() != wCounted)
            vLogTo(log, "Rtdb %02d%02d%04d split into %u records, %u counted\n", r_.lChannel, r_.lCircuit, r_.lInstance,
                 static_cast<unsigned>(v_.size()), static_cast<unsigned>(wCounted));
        // The old array is gone after this, and with it every pointer into it. All splits
        // therefore have to be done before vMatchRtusToRtdbs hands the array's address to the
        // RTUs.
        r_.records = std::move(v_);
        // Count and byte size follow the new array. uPointCount is left alone, since a split
        // spreads the same points over more records.
        r_.uRecordCount = static_cast<uint32_t>(r_.records.size());
        r_.uRecordBytes = r_.uRecordCount * RECORD_BYTES;
    }

private:
    RtdbNode& r_;
    size_t limit_;
    size_t pending_;
    std::vector<RtdbFieldRecord> v_;
    bool full_ = false;
};

// The record that follows rec from `count` points on; it keeps the dead band
// of the points it takes.
RtdbFieldRecord xTail(const RtdbFieldRecord& rec, uint32_t count, uint32_t type) {
    // Record 100 with 10 points and count 4 gives 104 with 6 points. rec must still have its full
    // count, so callers append the tail first and shorten rec afterwards; count must not exceed
    // rec.uCount or the subtraction wraps.
    RtdbFieldRecord n;
    n.uPosition = rec.uPosition;
    n.uCount = rec.uCount - count;
    n.uType = type;
    n.uAddress = rec.uAddress + count;
    n.uDeadband = rec.uDeadband;
    // An initial value belongs to the points its entry covers, so the tail starts without one.
    n.pInit = nullptr;
    return n;
}

// Dead-band value of a record. The short form (empty customer and Drummel)
// is an integer word; the text form holds integers and negated floats,
// which a REAL32 field needs as a positive float.
uint32_t uDeadbandValue(const DeadbandEntry& e, uint32_t type, bool bLine, std::FILE* log) {
    if (S._sCustomer.empty() || S._sCustomer == "Drummel") {
        const uint32_t v = e.uValue & 0x7FFFFFFFu;
        if (bLine) vLogTo(log, "DRUMdb=0x%x\n", v);
        return v;
    }
    // For a REAL32 field the sign bit tells the two text forms apart. The word 0xBFC00000 is -1.5
    // and becomes 1.5 (0x3FC00000); the integer 5 becomes 5.0 (0x40A00000).
    if ((type & 31) == PT_REAL32) {
        if (static_cast<int32_t>(e.uValue) < 0) return uFloatBits(-fBitsFloat(e.uValue));
        return uFloatBits(static_cast<float>(static_cast<int32_t>(e.uValue)));
    }
    return e.uValue & 0x7FFFFFFFu;
}

// The entries the node's byte count covers (never more than it holds).
std::vector<Span> aInitSpans(const InitValueNode& init, std::vector<const InitValueEntry*>* texts) {
    // texts is filled in step with the spans, so one index serves both. Its pointers lead into
    // init.entries and end up in the records' pInit, so the node has to keep its entries in place
    // for as long as the records are used.
    std::vector<Span> v;
    const size_t n = std::min<size_t>(init.uBytes / InitValueEntry::SIZE, init.entries.size());
    for (size_t i = 0; i < n; ++i) {
        const InitValueEntry& e = init.entries[i];
        v.push_back({e.uAddress, e.wCount});
        if (texts) texts->push_back(&e);
    }
    return v;
}

// Order is kept as in the node, which the adjacency test in uCountSpans depends on.
std::vector<Span> aBlockSpans(const BlockNode& blk) {
    std::vector<Span> v;
    for (const BlockEntry& b : blk.blocks) v.push_back({b.uStart, b.uCount});
    return v;
}

}  // namespace

// ------------------------------------------------------------- dead bands

uint16_t wCountRtdbDbndEntries(RtdbNode& rtdb, DeadbandNode& dbnd, std::FILE* log) {
    // Besides counting, this clips the entries in the node to their fields, and
    // vUpdateNewRtdbEntries relies on that, so it has to run first. Offsets are measured from a
    // record's first point, so the records must still be whole fields: pieces of a split field
    // share one uPosition, and each would match the entry again.
    auto& ents = dbnd.entries;
    uint32_t total = 0;
    for (const RtdbFieldRecord& f : rtdb.records) {
        ++total;
        const uint32_t n = f.uCount;
        for (size_t i = 0; i < ents.size(); ++i) {
            DeadbandEntry& e = ents[i];
            if (e.uField != f.uPosition || e.uCount == 0) continue;
            const uint32_t o = e.uOffset;
            // Entries of one field have to stand together in ascending offset, because only the
            // direct neighbour is checked.
            const bool bNext = i + 1 < ents.size() && ents[i + 1].uField == e.uField;
            if (o != 0) {
                if (o >= n) {
                    // Starts past its field: it applies to no point.
                    vLogTo(log, "WARNING: Too Many Deadbands/Field/Offset (%d/%d/%d), Truncate to %d\n\r",
                         static_cast<int>(e.uCount), static_cast<int>(f.uPosition), static_cast<int>(o), 0);
                    // A zero count takes the entry out of play here and in the split routine.
                    e.uCount = 0;
                    continue;
                }
                // The points in front of the band stay behind as a record of their own.
                ++total;
                // Field of 10 points, offset 6, count 8: the band is cut to the 4 points that are
                // left. The sum is 64-bit so that a huge count cannot wrap and slip through.
                if (uint64_t(o) + e.uCount > n) {
                    vLogTo(log, "WARNING: Too Many Deadbands/Field/Offset (%d/%d/%d), Truncate to %d\n\r",
                         static_cast<int>(e.uCount), static_cast<int>(f.uPosition), static_cast<int>(o),
                         static_cast<int>(n - o));
                    e.uCount = n - o;
                }
                const uint32_t c = e.uCount;
                // Points remain behind the band. They are an extra record unless the next band of
                // the field starts right at their first point, in which case that band's own start
                // has been counted for them.
                if (o + c != n) {
                    if (bNext) {
                        if (ents[i + 1].uOffset > o + c) ++total;
                    } else {
                        ++total;
                    }
                }
            } else {
                // A band at offset 0 uses the field's own record, so only a rest behind it adds
                // one.
                if (e.uCount > n) {
                    vLogTo(log, "WARNING: Too many Deadbands(%d) for Field-%d. Truncating to %d\n\r",
                         static_cast<int>(e.uCount), static_cast<int>(f.uPosition), static_cast<int>(n));
                    e.uCount = n;
                }
                const uint32_t c = e.uCount;
                if (c != n && (!bNext || ents[i + 1].uOffset > c)) ++total;
            }
        }
    }
    return wClampCount(total, rtdb);
}

// Builds the records that wCountRtdbDbndEntries predicted. Field 100 with 10 points and a band at
// offset 3 with 4 points becomes 100 (3 points), 103 (4 points, with the band's value) and 107 (3
// points, dead band 0).
void vUpdateNewRtdbEntries(RtdbNode& rtdb, DeadbandNode& dbnd, std::FILE* log, uint16_t wCount) {
    const auto& ents = dbnd.entries;
    const std::vector<RtdbFieldRecord> old = rtdb.records;
    SplitArray out(rtdb, old.size(), uint32_t(wCount) + 1);
    for (const RtdbFieldRecord& f : old) {
        // c is the index of the field's last piece so far, which reaches to the field's end.
        // Entries are compared with this piece alone, so one that lies before it is passed over.
        size_t c = out.uCopy(f);
        for (size_t i = 0; i < ents.size(); ++i) {
            const DeadbandEntry& e = ents[i];
            if (e.uField != f.uPosition || e.uCount == 0) continue;
            RtdbFieldRecord& cur = out.at(c);
            // Offset of the current piece inside its field, to compare with the entry's offset.
            const uint32_t curOff = cur.uAddress - f.uAddress;
            if (e.uOffset == curOff) {
                cur.uDeadband = uDeadbandValue(e, cur.uType, true, log);
                if (e.uCount >= cur.uCount) continue;
                // The next band begins inside this one or right behind it, so its start will end
                // this record; cutting here as well would produce a piece too many.
                if (i + 1 < ents.size() && ents[i + 1].uField == e.uField &&
                    ents[i + 1].uOffset <= e.uOffset + e.uCount)
                    continue;
                RtdbFieldRecord n = xTail(cur, e.uCount, cur.uType);
                // xTail copied the band's value, but the points behind the band have none.
                n.uDeadband = 0;
                if (out.bAppend(n)) {
                    out.at(c).uCount = e.uCount;
                    c = out.uLast();
                }
            } else if (e.uOffset > curOff && e.uOffset < curOff + cur.uCount) {
                RtdbFieldRecord n;
                n.uPosition = f.uPosition;
                n.uType = f.uType;
                n.uAddress = f.uAddress + e.uOffset;
                // Counted from the whole field, which is right because the current piece runs to
                // the field's end.
                n.uCount = f.uCount - e.uOffset;
                n.uDeadband = uDeadbandValue(e, f.uType, false, log);
                // One record for the band and one more if points remain behind it.
                if (!out.bRoom(e.uCount < n.uCount ? 2 : 1)) continue;
                out.bAppend(n);
                out.at(c).uCount = n.uAddress - out.at(c).uAddress;
                c = out.uLast();
                RtdbFieldRecord& nc = out.at(c);
                if (e.uCount < nc.uCount) {
                    RtdbFieldRecord t = xTail(nc, e.uCount, nc.uType);
                    t.uDeadband = 0;
                    out.bAppend(t);
                    out.at(c).uCount = e.uCount;
                    c = out.uLast();
                }
            }
        }
    }
    out.vCommit(wCount, log);
}

// ------------------------------------------------------------ data blocks

uint16_t wCountRtdbBlockEntries(RtdbNode& rtdb, BlockNode& blk, std::FILE*) {
    // Works on the blocks as read, before vUpdateNewRtdbBlocking moves its copy of them forward.
    return wClampCount(uCountSpans(rtdb.records, aBlockSpans(blk)), rtdb);
}

// Splits records at block borders and puts the block flags into their types. A block may run over
// several records: what one record does not hold is carried on to those that follow.
void vUpdateNewRtdbBlocking(RtdbNode& rtdb, BlockNode& blk, std::FILE* log, uint16_t wCount) {
    // The blocks move forward as records consume them; the node keeps them as read.
    std::vector<BlockEntry> b = blk.blocks;
    const std::vector<RtdbFieldRecord> old = rtdb.records;
    SplitArray out(rtdb, old.size(), uint32_t(wCount) + 3 * static_cast<uint32_t>(b.size()));
    // Moves a block past the n points a record has taken. Block 100 with 15 points over record 100
    // with 10 becomes 110 with 5, which then meets a record starting at 110. A used-up block is
    // left standing on its last point with count 0, and the zero count makes the loop skip it.
    auto vConsume = [&](BlockEntry& x, uint32_t n) {
        x.uStart += n;
        x.uCount -= n;
        if (x.uCount == 0) x.uStart -= 1;
    };
    // What follows a block inside a record carries no block flags and no
    // no-RBE mark.
    auto uRest = [](uint32_t type) { return (type & ~BLOCK_FLAGS) & 0xFFFFu; };
    for (const RtdbFieldRecord& f : old) {
        size_t c = out.uCopy(f);
        for (size_t i = 0; i < b.size(); ++i) {
            BlockEntry& x = b[i];
            const RtdbFieldRecord& cur = out.at(c);
            // The lower bound is tested first, so the subtraction cannot wrap, and no sum of
            // address and count is needed that could overflow.
            if (x.uCount == 0 || x.uStart < cur.uAddress || x.uStart - cur.uAddress >= cur.uCount) continue;
            const uint32_t s = x.uStart, cnt = x.uCount, g = x.uFlags;
            if (s == cur.uAddress) {
                out.at(c).uType |= g;
                // The block's own flags go to the record where it starts; records it continues
                // into get the no-RBE bit alone.
                x.uFlags = BLOCK_RBE_ONLY;
                const RtdbFieldRecord& cc = out.at(c);
                if (cnt >= cc.uCount) {
                    vConsume(x, cc.uCount);
                } else if (!(i + 1 < b.size() && b[i + 1].uStart == s + cnt)) {
                    if (out.bAppend(xTail(cc, cnt, uRest(cc.uType)))) {
                        out.at(c).uCount = cnt;
                        c = out.uLast();
                    }
                }
            } else {
                RtdbFieldRecord n;
                n.uPosition = f.uPosition;
                // Taken from the field's original type and not from the current piece, so flags of
                // an earlier block in the same record are not passed on.
                n.uType = f.uType | g;
                n.uAddress = s;
                // With the piece at 100 holding 10 points and the block at 103, 7 points move to
                // the new record and 3 stay. The count must be read before the piece is shortened.
                n.uCount = cur.uCount - (s - cur.uAddress);
                n.uDeadband = cur.uDeadband;
                if (!out.bRoom(cnt < n.uCount ? 2 : 1)) continue;
                out.bAppend(n);
                x.uFlags = BLOCK_RBE_ONLY;
                out.at(c).uCount = s - out.at(c).uAddress;
                c = out.uLast();
                const RtdbFieldRecord& nc = out.at(c);
                if (cnt >= nc.uCount) {
                    vConsume(x, nc.uCount);
                } else {
                    // Cannot be refused: the room for both records was checked before the first
                    // cut.
                    out.bAppend(xTail(nc, cnt, uRest(nc.uType)));
                    out.at(c).uCount = cnt;
                    c = out.uLast();
                }
            }
        }
    }
    out.vCommit(wCount, log);
}

// --------------------------------------------------------- initial values

uint16_t wCountRtdbInitEntries(RtdbNode& rtdb, InitValueNode& init, std::FILE*) {
    return wClampCount(uCountSpans(rtdb.records, aInitSpans(init, nullptr)), rtdb);
}

// Same walk as for the blocks, but the cut pieces get a pointer to their entry instead of flags.
// The spans are a local copy that is used up on the way; the node's entries stay as read, which
// pInit needs.
void vUpdateNewRtdbInit(RtdbNode& rtdb, InitValueNode& init, std::FILE* log, uint16_t wCount) {
    std::vector<const InitValueEntry*> texts;
    std::vector<Span> e = aInitSpans(init, &texts);
    const std::vector<RtdbFieldRecord> old = rtdb.records;
    SplitArray out(rtdb, old.size(), uint32_t(wCount) + 1);
    // A later part of a record never starts a block: it continues the
    // record's own.
    auto uLater = [](uint32_t type) { return type & ~RTDB_TYPE_BLOCK_START; };
    for (const RtdbFieldRecord& f : old) {
        size_t c = out.uCopy(f);
        for (size_t i = 0; i < e.size(); ++i) {
            Span& x = e[i];
            const RtdbFieldRecord& cur = out.at(c);
            if (x.uCount == 0 || x.uStart < cur.uAddress || x.uStart - cur.uAddress >= cur.uCount) continue;
            const uint32_t a = x.uStart, cnt = x.uCount;
            if (a == cur.uAddress) {
                // Also reached by an entry carried over from an earlier record. An entry at 100
                // with 12 points over records 100 (10 points) and 110 (2 points) is pointed to by
                // both.
                out.at(c).pInit = texts[i];
                const RtdbFieldRecord& cc = out.at(c);
                if (cnt < cc.uCount) {
                    // As with blocks, an entry that follows directly makes this cut itself when
                    // its turn comes.
                    if (!(i + 1 < e.size() && e[i + 1].uStart == a + cnt) &&
                        out.bAppend(xTail(cc, cnt, uLater(cc.uType)))) {
                        out.at(c).uCount = cnt;
                        c = out.uLast();
                    }
                } else {
                    // The entry runs to the record's end or past it; the points left over are
                    // matched against the records that follow.
                    x.uCount = (cnt - cc.uCount) & 0xFFFFu;
                    x.uStart = a + cc.uCount;
                    if (x.uCount == 0) x.uStart = 0;
                }
            } else {
                RtdbFieldRecord n;
                n.uPosition = f.uPosition;
                n.uType = uLater(f.uType);
                n.uAddress = a;
                n.uCount = cur.uCount - (a - cur.uAddress);
                n.uDeadband = cur.uDeadband;
                n.pInit = texts[i];
                if (!out.bRoom(cnt < n.uCount ? 2 : 1)) continue;
                out.bAppend(n);
                out.at(c).uCount = a - out.at(c).uAddress;
                c = out.uLast();
                const RtdbFieldRecord& nc = out.at(c);
                if (cnt < nc.uCount) {
                    // The type has already lost its block-start mark above, so it is passed on
                    // unchanged.
                    out.bAppend(xTail(nc, cnt, nc.uType));
                    out.at(c).uCount = cnt;
                    c = out.uLast();
                } else {
                    x.uStart += nc.uCount;
                    x.uCount -= nc.uCount;
                    if (x.uCount == 0) x.uStart -= 1;
                }
            }
        }
    }
    out.vCommit(wCount, log);
}

// ----------------------------------------------------------------- passes

void vMatchRtdbsToDbnds(std::FILE* log) {
    vLogTo(log, "Found %d RTDBs\n", static_cast<int>(M.db.rtdbs.size()));
    for (RtdbNode& r : M.db.rtdbs) {
        for (DeadbandNode& d : M.db.dbnds) {
            if (!bSameObject(r, d)) continue;
            vLogTo(log, "Found match Deadband %d bytes\n", static_cast<int>(d.uEntryBytes));
            r.uDbndOption = DBM_OPT_DEADBAND;
            // Counting comes first, since it also clips the entries that the split then uses.
            const uint16_t n = wCountRtdbDbndEntries(r, d, log);
            vUpdateNewRtdbEntries(r, d, log, n);
            break;
        }
    }
}

// Gives each tag the point type of the field that holds its address, and each tag object the
// address of its RTU. Run it once per tag: the type bits go into the same word the address is
// taken from, so a second run would compute a different address.
void vMatchTagsToRtdbs(std::FILE* log) {
    if (!M.db.tags.empty()) vLogTo(log, "Found %d TAGSs\n", static_cast<int>(M.db.tags.size()));
    for (TagNode& tNode : M.db.tags) {
        TagNode* t = &tNode;
        for (RtdbNode& r : M.db.rtdbs) {
            if (!bSameObject(*t, r)) continue;
            size_t j = 0;
            bool bTyped = false;
            // Tags and records are walked side by side and neither index goes back, so both have
            // to be in ascending address order. A tag that lies in no record uses up the remaining
            // records and ends the walk.
            for (size_t n = 0; n < t->records.size() && j < r.records.size();) {
                TagRecord& tag = t->records[n];
                const uint32_t word = tag.uWord;
                // The last five decimal digits are the address: the word 1240001 stands for
                // address 40001.
                const uint32_t addr = word % 100000;
                const RtdbFieldRecord& f = r.records[j];
                if (!bTyped)
                    vLogTo(log, "TAG[%d] %d bytes Found match Rtdb %d\n", static_cast<int>(word),
                         static_cast<int>(t->uBytes), static_cast<int>(f.uAddress));
                if (addr >= f.uAddress && uint64_t(addr) < uint64_t(f.uAddress) + f.uCount) {
                    // The type code goes into bits 26 to 30. Type 10 adds 0x28000000.
                    tag.uWord = word | ((f.uType & 31) << 26);
                    bTyped = true;
                    ++n;
                } else {
                    ++j;
                }
            }
            break;
        }
        for (RtuConfigNode& uNode : M.rtu.rtus) {
            RtuConfigNode* u = &uNode;
            if (!bSameObject(*t, *u)) continue;
            t->lRtuAddress = u->lAddress;
            vLogTo(log, "  TagChan=%d/%d Rtu=%d\n", t->lChannel, t->lInstance, u->lAddress);
            break;
        }
    }
}

void vMatchRtdbsToBlocks(std::FILE* log) {
    vLogTo(log, "Found %d RTDBs\n", static_cast<int>(M.db.rtdbs.size()));
    for (RtdbNode& r : M.db.rtdbs) {
        vLogTo(log, "Building RtdbBlk %02d%02d%04d\n", r.lChannel, r.lCircuit, r.lInstance);
        for (BlockNode& b : M.db.blocks) {
            if (!bSameObject(r, b)) continue;
            vLogTo(log, "Found match Blocking %d bytes\n", static_cast<int>(b.uBlockBytes));
            const uint16_t n = wCountRtdbBlockEntries(r, b, log);
            vUpdateNewRtdbBlocking(r, b, log, n);
            break;
        }
    }
}

// The option is set on a match even if the entries cut no record, so it tells that an object
// exists and not that a value was placed.
void vMatchRtdbsToInits(std::FILE* log) {
    vLogTo(log, "Init up to %d RTDBs from %d PreInits\n", static_cast<int>(M.db.rtdbs.size()),
           static_cast<int>(M.db.inits.size()));
    for (RtdbNode& r : M.db.rtdbs) {
        for (InitValueNode& v : M.db.inits) {
            if (r.lChannel == 0) vLogTo(log, "  Chan=%d Cir=%d Inst=%d\n", v.lChannel, v.lCircuit, v.lInstance);
            if (!bSameObject(r, v)) continue;
            vLogTo(log, "Found match InitVals %d bytes\n", static_cast<int>(v.uBytes));
            r.uInitOption = DBM_OPT_INIT;
            const uint16_t n = wCountRtdbInitEntries(r, v, log);
            vUpdateNewRtdbInit(r, v, log, n);
            break;
        }
    }
}

// Hands each RTU a pointer to its RTDB's records along with the counts and options. The array
// stays with the RTDB, so this has to follow the dead-band, block and initial-value passes, which
// replace it.
void vMatchRtusToRtdbs(std::FILE* log) {
    vLogTo(log, "Found %d RTUs\n", static_cast<int>(M.rtu.rtus.size()));
    for (RtuConfigNode& uNode : M.rtu.rtus) {
        RtuConfigNode* u = &uNode;
        vLogTo(log, "Building Rtu%02d%02d%04d (%.16s)\n", u->lChannel, u->lCircuit, u->lInstance, u->acName);
        bool bDone = false;
        for (RtdbNode& rNode : M.db.rtdbs) {
            RtdbNode* r = &rNode;
            if (bSameObject(*u, *r)) {
                vLogTo(log, "Found match Rtdb (%.16s) Addr=%d\n", u->acName, u->lAddress);
                // The RTU shares the RTDB's array; it never counts past it.
                const size_t nRec = std::min<size_t>(r->records.size(), 0xFFFF);
                u->uRecordBytes = static_cast<uint32_t>(nRec) * RECORD_BYTES;
                u->pRecords = nRec ? r->records.data() : nullptr;
                u->wRecordCount = static_cast<uint16_t>(nRec);
                u->uPointCount = r->uPointCount;
                u->uDbndOption = r->uDbndOption;
                u->uInitOption = r->uInitOption;
                bDone = true;
                break;
            }
            // Tested inside the loop, after the comparison, so an RTU of this protocol gets the
            // RTDB's records only if its own RTDB is first in the list. With no RTDBs at all the
            // loop is not entered and the warning below is logged.
            if (u->lProtocol == PASSTHRU_PROTOCOL) {
                // The decision falls at the first RTDB that is not its own.
                vLogTo(log, "Faking Rtdb (%.16s) Addr=%d (PASSTHRU RTU)\n", u->acName, u->lAddress);
                // One record of a single point at address 1. The model owns it and the RTU just
                // points to it.
                RtdbFieldRecord* f = M.db.passThruRecords.append();
                f->uPosition = 1;
                f->uCount = 1;
                f->uType = 1;
                f->uAddress = 1;
                u->pRecords = f;
                u->uRecordBytes = RECORD_BYTES;
                u->wRecordCount = 1;
                u->uPointCount = 1;
                u->uDbndOption = 0;
                bDone = true;
                break;
            }
        }
        if (!bDone) vLogTo(log, "WARNING: No Rtdb for (%.16s) Addr=%d\n", u->acName, u->lAddress);
    }
}

// Copies the command table into the RTU. The object starts with a 4-byte length word: HART RTUs
// get that word and the start of the table, the others get the table without it.
void vMatchRtusToSos(std::FILE* log) {
    vLogTo(log, "Found %d SOSes\n", static_cast<int>(M.db.sosMods.size()));
    for (RtuConfigNode& uNode : M.rtu.rtus) {
        RtuConfigNode* u = &uNode;
        vLogTo(log, "Finding SOS Rtu%02d%02d%04d (%.16s)\n", u->lChannel, u->lCircuit, u->lInstance, u->acName);
        for (SosNode& sNode : M.db.sosMods) {
            SosNode* s = &sNode;
            if (!bSameObject(*u, *s)) continue;
            vLogTo(log, "Found match Sos (%.16s) Addr=%d\n", u->acName, u->lAddress);
            if (s->object.empty()) break;
            if (u->lProtocol == HART_PROTOCOL) {
                // The table's own byte count and its first six bytes; never
                // past the object's end.
                uint32_t n = HART_CMD_BYTES;
                if (s->uBytes < HART_CMD_BYTES - 4) {
                    vReportError("ERROR: Sos Rtu%02d%02d%04d holds %u bytes, HART needs 6\n", u->lChannel,
                                 u->lCircuit, u->lInstance, s->uBytes);
                    // The table is shorter than six bytes, so just the length word and what the
                    // table does hold are taken.
                    n = 4 + s->uBytes;
                }
                u->cmd.assign(s->object.begin(), s->object.begin() + static_cast<long>(std::min<size_t>(n, s->object.size())));
                u->uCmdBytes = static_cast<uint32_t>(u->cmd.size());
            } else {
                // An object shorter than its length word yields 0, which also keeps the
                // subtraction from wrapping. An object of 20 bytes that announces 30 gives 16, the
                // bytes from 4 to 19.
                const size_t k = s->object.size() < 4 ? 0 : std::min<size_t>(s->uBytes, s->object.size() - 4);
                // With k at 0 both ends are the object's beginning, and the command becomes empty.
                u->cmd.assign(s->object.begin() + (k ? 4 : 0), s->object.begin() + (k ? 4 + static_cast<long>(k) : 0));
                u->uCmdBytes = static_cast<uint32_t>(u->cmd.size());
            }
            break;
        }
    }
}

}  // namespace uff
