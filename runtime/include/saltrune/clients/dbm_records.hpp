// Point-database records shared by every program that talks to a point
// database or writes its configuration: point types, the descriptor word,
// the request payloads and the DBM.1.cfg layout with its writer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::dbm {

// ---------------------------------------------------------------- point types

enum PointDataType : uint8_t {
    PT_NULL = 0,
    PT_BOOLEAN = 1,
    PT_SINT8 = 2,
    PT_UINT8 = 3,
    PT_SINT16 = 4,
    PT_UINT16 = 5,
    PT_SINT24 = 6,
    PT_UINT24 = 7,
    PT_SINT32 = 8,
    PT_UINT32 = 9,
    PT_REAL32 = 10,
    PT_STRING32 = 11,
    PT_STRING256 = 12,
    PT_UTF_STRING = 13,
    PT_EVENTS = 14,
    PT_REAL64 = 15,
    PT_LONG64 = 16,
    PT_ULONG64 = 17,
};
inline constexpr uint32_t PT_LAST = PT_ULONG64;

// Scalars live in the value array (NULL included: it has a word, no value).
constexpr bool bIsScalar(uint32_t t) { return t <= PT_REAL32; }
// Fixed-size items of the value store.
constexpr bool bIsFixedStore(uint32_t t) {
    return t == PT_STRING32 || t == PT_STRING256 || t == PT_REAL64 || t == PT_LONG64 || t == PT_ULONG64;
}
constexpr bool bIs64Bit(uint32_t t) { return t >= PT_REAL64 && t <= PT_ULONG64; }
// Bytes of one fixed-size store item; 0 for every other type.
constexpr uint32_t uStoreWidth(uint32_t t) {
    return t == PT_STRING32 ? 32 : t == PT_STRING256 ? 256 : bIs64Bit(t) ? 8 : 0;
}
// Bytes of one value in raw reads and in write blocks: 4 for scalars, the
// store width for fixed-size store types, 0 for UTF-STRING, EVENTS and
// unused codes (their forms are their own).
constexpr uint32_t uValueWidth(uint32_t t) { return bIsScalar(t) ? 4 : uStoreWidth(t); }
// Bytes of a number of the type written at its own width (packed frames,
// reports): 1, 2, 4 or 8; 0 for NULL, the 24-bit types and every other.
constexpr uint32_t uNumberWidth(uint32_t t) {
    switch (t) {
    case PT_BOOLEAN:
    case PT_SINT8:
    case PT_UINT8: return 1;
    case PT_SINT16:
    case PT_UINT16: return 2;
    case PT_SINT32:
    case PT_UINT32:
    case PT_REAL32: return 4;
    default: return bIs64Bit(t) ? 8 : 0;
    }
}

// ----------------------------------------------------------- PointDescriptor

inline constexpr uint32_t DESC_TYPE_MASK = 0x1Fu;
inline constexpr uint32_t DESC_QUALITY = 1u << 5;
inline constexpr uint32_t DESC_BLOCK_START = 1u << 6;
inline constexpr uint32_t DESC_BLOCK_RBE = 1u << 7;
inline constexpr uint32_t DESC_RBE0_ENABLE = 1u << 8;
inline constexpr uint32_t DESC_RBE0_PENDING = 1u << 9;
inline constexpr uint32_t DESC_RBE1_ENABLE = 1u << 10;
inline constexpr uint32_t DESC_RBE1_PENDING = 1u << 11;
inline constexpr uint32_t DESC_ADDR_SHIFT = 12;
inline constexpr uint32_t DESC_ADDR_MASK = 0x3FFFFu;  // 18 bits, 0..262143
inline constexpr uint32_t DESC_RBE2_PENDING = 1u << 30;
inline constexpr uint32_t DESC_RBE3_PENDING = 1u << 31;
// The part of a descriptor that travels in a PointSlot.
inline constexpr uint32_t DESC_SLOT_MASK = 0x3FFFFFFFu;
inline constexpr uint32_t DESC_ALL_PENDING = DESC_RBE0_PENDING | DESC_RBE1_PENDING | DESC_RBE2_PENDING | DESC_RBE3_PENDING;

inline constexpr uint32_t RBE_CLASSES = 4;

struct PointDescriptor {
    static constexpr uint32_t uType(uint32_t d) { return d & DESC_TYPE_MASK; }
    static constexpr uint32_t uAddress(uint32_t d) { return (d >> DESC_ADDR_SHIFT) & DESC_ADDR_MASK; }
    static constexpr uint32_t uMake(uint32_t type, uint32_t addr, uint32_t flags = 0) {
        return (type & DESC_TYPE_MASK) | ((addr & DESC_ADDR_MASK) << DESC_ADDR_SHIFT) | flags;
    }
    // Classes 2 and 3 follow the enable bits of classes 0 and 1.
    static constexpr uint32_t uEnableBit(uint32_t cls) { return (cls & 1) ? DESC_RBE1_ENABLE : DESC_RBE0_ENABLE; }
    static constexpr uint32_t uPendingBit(uint32_t cls) {
        return cls == 0 ? DESC_RBE0_PENDING : cls == 1 ? DESC_RBE1_PENDING : cls == 2 ? DESC_RBE2_PENDING : DESC_RBE3_PENDING;
    }
};

// --------------------------------------------------------- request payloads

// Data bytes one reply carries at most (4044 less the three request words).
inline constexpr size_t DBM_REPLY_DATA_MAX = 4032;
inline constexpr size_t DBM_PAYLOAD_MAX = 4044;
inline constexpr size_t EVENT_ENTRY_SIZE = 16;

// One item of a typed read: descriptor bits 0..29, then the value
// (4, 8, 32 or 256 bytes by type).
struct PointSlot {
    uint32_t uDescriptor = 0;
    static constexpr size_t uSize(uint32_t type) { return 4 + (bIsScalar(type) || type == PT_EVENTS ? 4 : uStoreWidth(type)); }
};

// One item of a CMD_READ_RBE_TYPED reply in place: its descriptor and its
// value bytes (for EVENTS the count word and its events, for UTF-STRING
// nothing: the text went through a segment and the item holds a zero word).
struct TypedItem {
    uint32_t uDescriptor = 0;
    std::span<const uint8_t> value;
    uint32_t uType() const { return PointDescriptor::uType(uDescriptor); }
    uint32_t uAddress() const { return PointDescriptor::uAddress(uDescriptor); }
};

enum class TypedWalk {
    End,      // an end item (descriptor 0 or 0xFFFFFFFF) was reached; uEnd is it
    Stopped,  // the visitor asked to stop
    Short,    // an item runs past the reply, an item size is unknown, or no end item came
};

// How an EVENTS point stands in a reply: an RBE typed read gives its count
// word and events, a plain typed read (CMD_READ_TYPED) its 4-byte queue
// header in an 8-byte slot.
enum class EventsItem { Entries, QueueHeader };

// Steps over the items of a typed read from r's position, each by its real
// size, calling visit(item) until it returns false or an end item comes.
// After uMax items the walk stops with r at the word that follows them.
template <class Visit>
TypedWalk eWalkTypedItems(ByteReader& r, Visit&& visit, uint32_t* puEnd = nullptr, size_t uMax = SIZE_MAX,
                          EventsItem eEvents = EventsItem::Entries) {
    constexpr uint32_t kEventsMax = static_cast<uint32_t>(DBM_PAYLOAD_MAX / EVENT_ENTRY_SIZE);
    for (size_t k = 0;; ++k) {
        if (k == uMax) return TypedWalk::Stopped;
        const uint32_t d = r.u32();
        if (!r.bOk()) return TypedWalk::Short;
        if (d == 0 || d == 0xFFFFFFFFu) {
            if (puEnd) *puEnd = d;
            return TypedWalk::End;
        }
        TypedItem it;
        it.uDescriptor = d;
        const uint32_t t = it.uType();
        if (t == PT_EVENTS && eEvents == EventsItem::QueueHeader) {
            it.value = r.sView(4);
        } else if (t == PT_EVENTS) {
            const size_t at = r.uPos();
            const uint32_t n = r.u32();
            if (!r.bOk() || n > kEventsMax || !r.bSkip(n * EVENT_ENTRY_SIZE)) return TypedWalk::Short;
            r.bSeek(at);
            it.value = r.sView(4 + n * EVENT_ENTRY_SIZE);
        } else if (t == PT_UTF_STRING) {
            r.u32();
        } else if (bIsScalar(t) || uStoreWidth(t) != 0) {
            it.value = r.sView(bIsScalar(t) ? 4 : uStoreWidth(t));
        } else {
            return TypedWalk::Short;
        }
        if (!r.bOk()) return TypedWalk::Short;
        if (!visit(static_cast<const TypedItem&>(it))) return TypedWalk::Stopped;
    }
}

// The items of a CMD_READ_TYPED answer.
template <class Visit>
TypedWalk eWalkReadTyped(ByteReader& r, Visit&& visit, uint32_t* puEnd = nullptr, size_t uMax = SIZE_MAX) {
    return eWalkTypedItems(r, static_cast<Visit&&>(visit), puEnd, uMax, EventsItem::QueueHeader);
}

// Block of a CMD_WRITE_DATA request: address, count, then the values. The
// request is int32 RTU, blocks, and an end block of count 0.
struct DbmWriteBlock {
    int32_t iAddress = 0;
    int32_t iCount = 0;
    static constexpr auto FIELDS = fields(&DbmWriteBlock::iAddress, &DbmWriteBlock::iCount);
    static constexpr size_t HEAD_SIZE = uFieldsSize(FIELDS);
    static_assert(HEAD_SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool bIsEnd() const { return iCount == 0; }
};

// CMD_READ_DATA and CMD_READ_TYPED request; the reply repeats it. For a
// UTF-STRING point the count word is the requester's segment id.
struct DbmReadRequest {
    int32_t iRtu = 0;
    int32_t iAddress = 0;
    int32_t iCount = 0;
    static constexpr auto FIELDS = fields(&DbmReadRequest::iRtu, &DbmReadRequest::iAddress, &DbmReadRequest::iCount);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 12);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// CMD_GET_INFO reply: the run of points of one type that holds the
// address. For an address that holds no point, type, first and last are 0
// and the address after is the next point at or after it (0: none).
// Without a point before the run the "before" word is the run's first
// address; without one after it, the "after" word is its last.
struct PointBlockInfo {
    int32_t iRtu = 0;
    int32_t iAddress = 0;  // as requested
    int32_t iType = 0;     // PointDataType of the run
    int32_t iFirst = 0;
    int32_t iLast = 0;
    int32_t iBefore = 0;
    int32_t iAfter = 0;
    int32_t iElemSize = 0;  // 4, 8, 32, 256, or a UTF-STRING point's capacity
    static constexpr auto FIELDS =
        fields(&PointBlockInfo::iRtu, &PointBlockInfo::iAddress, &PointBlockInfo::iType, &PointBlockInfo::iFirst,
               &PointBlockInfo::iLast, &PointBlockInfo::iBefore, &PointBlockInfo::iAfter, &PointBlockInfo::iElemSize);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 32);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    // False for the answer about an address that holds no point.
    bool bIsPoint() const { return iType != 0 || iFirst != 0 || iLast != 0; }
};

// A typed read of one point; the type is the low 5 bits of the first
// slot's descriptor.
struct DataTypeQuery : DbmReadRequest {
    DataTypeQuery(int32_t rtu, int32_t addr) { iRtu = rtu, iAddress = addr, iCount = 1; }
};

// CMD_SET_QUALITY: start 0 with count -1 is the whole node; quality 1 sets
// the quality bit, any other value clears it.
struct QualityWrite {
    int32_t iRtu = 0;
    int32_t iStart = 0;
    int32_t iCount = 0;
    int32_t iQuality = 0;
    static constexpr auto FIELDS =
        fields(&QualityWrite::iRtu, &QualityWrite::iStart, &QualityWrite::iCount, &QualityWrite::iQuality);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 16);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// CMD_CHECK_RBE request and reply (start -1: the class cursor; filter -1:
// any type).
struct RbeCheckRequest {
    int32_t iRtu = 0;
    int32_t iClass = 0;
    int32_t iAddress = -1;
    int32_t iType = -1;
    static constexpr auto FIELDS =
        fields(&RbeCheckRequest::iRtu, &RbeCheckRequest::iClass, &RbeCheckRequest::iAddress, &RbeCheckRequest::iType);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 16);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// CMD_READ_RBE and CMD_READ_RBE_TYPED request. The maximum word is also the
// segment id for a UTF-STRING point.
struct RbeReadRequest {
    int32_t iRtu = 0;
    int32_t iClass = 0;
    int32_t iExpected = 0;
    int32_t iMaximum = 0;
    static constexpr auto FIELDS = fields(&RbeReadRequest::iRtu, &RbeReadRequest::iClass, &RbeReadRequest::iExpected,
                                          &RbeReadRequest::iMaximum);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 16);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
inline constexpr uint32_t RBE_TYPED_MAX_SLOTS = 895;
inline constexpr uint32_t RBE_END_SLOT = 0xFFFFFFFFu;

// CMD_CTRL_RBE: mode 0 clears a class, 1 re-marks the points holding a
// non-zero value, 2 re-marks every enabled point.
struct RbeCtrlRequest {
    int32_t iRtu = 0;
    int32_t iClass = 0;
    int32_t iMode = 0;
    static constexpr auto FIELDS = fields(&RbeCtrlRequest::iRtu, &RbeCtrlRequest::iClass, &RbeCtrlRequest::iMode);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 12);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// ------------------------------------------------------- DBM.1.cfg layout
//
// Header (version 1), uint32 node count, then per node: uint16 RTU, uint16
// record count, uint32 count word (point count and option bits), uint32
// spare, the records, and, when any store point has a non-zero initial
// word, uint32 byte count plus the initial-data block.
//
// Record: descriptor, count, then dead band (bit 31), cross-reference
// (bit 30) and initial word (bit 28), 4 bytes each when present.
//
// Initial word by type: scalars hold the value itself; STRING-32 and
// STRING-256 hold 32 (bytes of initial text per point) or 0; REAL-64,
// LONG-64 and ULONG-64 hold 8 or 0, their 8-byte values going into the
// initial-data block like the texts, one per point of the record.
// UTF-STRING and EVENTS ignore it.

inline constexpr uint16_t DBM_CFG_VERSION = 1;
inline constexpr uint16_t DBM_CFG_REVISION = 1;
inline constexpr uint32_t DBM_COUNT_MASK = 0xFFFFFu;
inline constexpr uint32_t DBM_OPT_INITIAL = 1u << 28;
inline constexpr uint32_t DBM_OPT_REFERENCE = 1u << 29;
inline constexpr uint32_t DBM_OPT_XREF = 1u << 30;
inline constexpr uint32_t DBM_OPT_DEADBAND = 1u << 31;
// What a dead-band object gives a node: dead bands plus reference values.
inline constexpr uint32_t DBM_OPT_DEADBANDS = DBM_OPT_DEADBAND | DBM_OPT_REFERENCE;
inline constexpr uint32_t DBM_INIT_TEXT_BYTES = 32;  // initial text per string point
inline constexpr uint32_t DBM_INIT_64_BYTES = 8;     // initial value per 64-bit point
inline constexpr uint32_t DBM_NODE_POINTS_MAX = 65535;
inline constexpr uint16_t XREF_NONE = 0xFFFF;

struct DbmCfgNodeHead {
    uint16_t uRtu = 0;
    uint16_t uRecords = 0;
    uint32_t uCountWord = 0;
    uint32_t uSpare = 0;
    static constexpr auto FIELDS =
        fields(&DbmCfgNodeHead::uRtu, &DbmCfgNodeHead::uRecords, &DbmCfgNodeHead::uCountWord, &DbmCfgNodeHead::uSpare);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 12);
    uint32_t uPoints() const { return uCountWord & DBM_COUNT_MASK; }
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    // Bytes of one record under this node's options.
    size_t uRecordSize() const {
        return 8 + ((uCountWord & DBM_OPT_DEADBAND) ? 4 : 0) + ((uCountWord & DBM_OPT_XREF) ? 4 : 0) +
               ((uCountWord & DBM_OPT_INITIAL) ? 4 : 0);
    }
};

struct DbmCfgRecord {
    uint32_t uDescriptor = 0;
    uint32_t uCount = 0;  // points; capacity for UTF-STRING; depth for EVENTS
    uint32_t uDeadband = 0;
    uint32_t uXref = 0;  // uint16 channel (low half), uint16 RTU
    uint32_t uInitial = 0;

    bool bRead(ByteReader& r, uint32_t uOptions) {
        uDescriptor = r.u32();
        uCount = r.u32();
        uDeadband = (uOptions & DBM_OPT_DEADBAND) ? r.u32() : 0;
        uXref = (uOptions & DBM_OPT_XREF) ? r.u32() : 0;
        uInitial = (uOptions & DBM_OPT_INITIAL) ? r.u32() : 0;
        return r.bOk();
    }
    bool bWrite(ByteWriter& w, uint32_t uOptions) const {
        bool ok = w.u32(uDescriptor) && w.u32(uCount);
        if (uOptions & DBM_OPT_DEADBAND) ok = ok && w.u32(uDeadband);
        if (uOptions & DBM_OPT_XREF) ok = ok && w.u32(uXref);
        if (uOptions & DBM_OPT_INITIAL) ok = ok && w.u32(uInitial);
        return ok;
    }
    // Points the record gives the node.
    uint32_t uPoints() const {
        const uint32_t t = PointDescriptor::uType(uDescriptor);
        return (t == PT_UTF_STRING || t == PT_EVENTS) ? 1 : uCount;
    }
    // Bytes the record takes from the initial-data block.
    uint32_t uInitialBytes() const { return bIsFixedStore(PointDescriptor::uType(uDescriptor)) ? uInitial * uCount : 0; }
};

// Builds DBM.1.cfg bytes: nodes in order, records in order, initial data
// appended to the current node's block. Point counts, record counts, the
// block's byte count and the node count are filled in from what was added
// unless overridden (tests forge wrong ones on purpose).
class DbmConfigWriter {
public:
    explicit DbmConfigWriter(uint16_t uVersion = DBM_CFG_VERSION, uint16_t uRevision = DBM_CFG_REVISION)
        : hdr_{uVersion, uRevision} {}

    void vBeginNode(uint16_t uRtu, uint32_t uOptions) {
        vEndNode();
        open_ = true;
        node_ = {};
        node_.uRtu = uRtu;
        options_ = uOptions & ~DBM_COUNT_MASK;
        points_ = 0;
        records_.clear();
        init_.clear();
        pointsOverride_ = -1;
        initCountOverride_ = -1;
    }
    void vRecord(const DbmCfgRecord& rec) {
        records_.push_back(rec);
        points_ += rec.uPoints();
    }
    // Shorthand for a record of count points of one type at addr.
    void vRecord(uint32_t type, uint32_t addr, uint32_t count, uint32_t flags = 0, uint32_t deadband = 0,
                 uint32_t initial = 0, uint32_t xref = 0) {
        vRecord(DbmCfgRecord{PointDescriptor::uMake(type, addr, flags), count, deadband, xref, initial});
    }
    void vInitialData(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        init_.insert(init_.end(), b, b + n);
    }
    void vInitial64(uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        vInitialData(b, 8);
    }
    void vInitialText(const char* s) {
        uint8_t b[DBM_INIT_TEXT_BYTES] = {};
        std::memcpy(b, s, std::min<size_t>(std::strlen(s), sizeof b));
        vInitialData(b, sizeof b);
    }
    void vForcePointCount(uint32_t n) { pointsOverride_ = static_cast<int64_t>(n); }
    void vForceInitialCount(uint32_t n) { initCountOverride_ = static_cast<int64_t>(n); }
    void vForceNodeCount(uint32_t n) { nodeCountOverride_ = static_cast<int64_t>(n); }

    // The whole file.
    std::vector<uint8_t> aBytes() {
        vEndNode();
        std::vector<uint8_t> out(ModuleConfigHeader::SIZE + 4);
        ByteWriter w(out.data(), out.size());
        hdr_.bWrite(w);
        w.u32(nodeCountOverride_ >= 0 ? static_cast<uint32_t>(nodeCountOverride_) : nodes_);
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

private:
    void vEndNode() {
        if (!open_) return;
        open_ = false;
        ++nodes_;
        const uint32_t pts = pointsOverride_ >= 0 ? static_cast<uint32_t>(pointsOverride_) : points_;
        node_.uRecords = static_cast<uint16_t>(records_.size());
        node_.uCountWord = (pts & DBM_COUNT_MASK) | options_;
        const size_t recSize = node_.uRecordSize();
        const bool bBlock = !init_.empty() || initCountOverride_ >= 0;
        std::vector<uint8_t> b(DbmCfgNodeHead::SIZE + records_.size() * recSize + (bBlock ? 4 : 0) + init_.size());
        ByteWriter w(b.data(), b.size());
        node_.bWrite(w);
        for (const auto& r : records_) r.bWrite(w, options_);
        if (bBlock) {
            w.u32(initCountOverride_ >= 0 ? static_cast<uint32_t>(initCountOverride_) : static_cast<uint32_t>(init_.size()));
            w.bBytes(init_.data(), init_.size());
        }
        body_.insert(body_.end(), b.begin(), b.end());
    }

    ModuleConfigHeader hdr_;
    std::vector<uint8_t> body_;
    uint32_t nodes_ = 0;
    int64_t nodeCountOverride_ = -1;
    bool open_ = false;
    DbmCfgNodeHead node_;
    uint32_t options_ = 0;
    uint32_t points_ = 0;
    std::vector<DbmCfgRecord> records_;
    std::vector<uint8_t> init_;
    int64_t pointsOverride_ = -1;
    int64_t initCountOverride_ = -1;
};

}  // namespace saltrune::dbm
