// Point-database objects of an RTU (field tables, dead bands, initial values,
// blocking, segment databases, time stamps, alias and tag names, host
// tables, load/store file, SOS tables): decoders and bodies.
#include "database/decode_db.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "channel/decode_channel.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"

namespace uff {

const uint8_t* pLsFileRaw = nullptr;

namespace {

// Callers have checked that the bytes lie inside the object.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The name as it was before any number was cut off, for messages.
struct NameCopy {
    char s[13] = {};
    explicit NameCopy(const char* name) {
        if (name) std::memcpy(s, name, strnlen(name, 12));
    }
};


// Entries of a table: u32 byte count at `at`, entries of `entry` bytes
// behind it. Only entries wholly inside the object count.
struct Table {
    uint32_t uLength = 0;   // as announced
    size_t uEntries = 0;    // announced, capped to the object
    size_t uAnnounced = 0;  // uLength / entry
    bool bCapped = false;
    bool bNoLength = false;  // the object ends before the length word
};

Table xTable(const uint8_t* object, size_t size, size_t at, size_t entry) {
    Table t;
    if (size < at + 4) {
        t.bCapped = t.bNoLength = true;
        return t;
    }
    t.uLength = rd32(object + at);
    t.uAnnounced = t.uLength / entry;
    const size_t fit = (size - at - 4) / entry;
    t.uEntries = std::min(t.uAnnounced, fit);
    t.bCapped = t.uAnnounced > fit;
    return t;
}

void vReportCapped(const char* name, const Table& t, size_t size) {
    if (!t.bCapped) return;
    if (t.bNoLength) {
        vReportError("\nERROR: @@%s@@ of %zu bytes ends before its table length; no entries\n", name, size);
        return;
    }
    vReportError("\nERROR: @@%s@@ table of %u bytes runs past the object of %zu bytes; %zu entries kept\n", name,
                 t.uLength, size, t.uEntries);
}

Table xCheckedTable(const char* name, const uint8_t* object, size_t size, size_t at, size_t entry) {
    Table t = xTable(object, size, at, entry);
    vReportCapped(name, t, size);
    return t;
}

// Rows a report shows: the length's low 16 bits as a signed count, never
// more than the object holds.
size_t uReportRows(uint32_t length, size_t entry, size_t fit) {
    const int b = static_cast<int16_t>(length & 0xFFFF);
    if (b <= 0) return 0;
    return std::min(static_cast<size_t>(b) / entry, fit);
}

void vShort(const char* name, size_t size, size_t need) {
    vReportError("\nERROR: @@%s@@ has %zu bytes, its record needs %zu; not configured\n", name, size, need);
}

template <size_t N>
void vCopyText(char (&dst)[N], const uint8_t* p, size_t width) {
    const std::string s = sField(p, std::min(width, N - 1));
    std::memset(dst, 0, N);
    std::memcpy(dst, s.data(), s.size());
}

#define CLOSE64 "\n    ----------------------------------------------------------------\n"

// ------------------------------------------------------------ rt types

struct RtType {
    uint32_t uPointType;  // 0: unknown code
    const char* caption;  // nullptr: none
};

RtType xRtType(unsigned code) {
    static const RtType kTypes[18] = {
        {1, "  Boolean"}, {2, nullptr},       {3, "    UINT8"}, {4, "   SINT16"}, {5, "   UINT16"},
        {8, "   SINT32"}, {9, "   UINT32"},   {10, "   REAL32"}, {11, "STRING 32"}, {12, "STRING256"},
        {13, "     BLOB"}, {0, nullptr},      {0, nullptr},     {0, nullptr},     {14, "EVENTS Qs"},
        {15, "  REAL-64"}, {16, "  SINT-64"}, {17, "  UINT-64"},
    };
    return code < 18 ? kTypes[code] : RtType{0, nullptr};
}

constexpr unsigned RT_CODE_BLOB = 10;
constexpr unsigned RT_CODE_EVENTS = 14;
constexpr uint16_t RT_NON_RBE = 0x80;

void vSortRecords(std::vector<RtdbFieldRecord>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const RtdbFieldRecord& a, const RtdbFieldRecord& b) { return a.uAddress < b.uAddress; });
}

// ------------------------------------------------------------ segments

// The one RTDB node that every segment object of the run adds to; expires
// with the model.
struct SegmentDb {
    std::weak_ptr<void> owner;
    RtdbNode* pNode = nullptr;
    RtdbNode* pLive() const { return owner.expired() ? nullptr : pNode; }
};
SegmentDb g_segment;

const char* sSegmentType(unsigned code) {
    switch (code) {
        case 2: return "UINT8       ";
        case 3: return "SINT16      ";
        case 4: return "UINT16      ";
        case 5: return "SINT32      ";
        case 6: return "UINT32      ";
        case 7: return "REAL32      ";
        default: return "??Unkown??? ";
    }
}

constexpr size_t SEG_SHORT_RECORD = 4;
constexpr size_t SEG_TEXT_RECORD = 18;
constexpr size_t SEG_TEXT_WIDTH = 16;
constexpr size_t SEG_TEXT_TABLE = 6;

// Empty first text of digits and points only: the table holds text dead bands.
bool bStringDeadbands(const uint8_t* p, size_t size) {
    if (size < 24 || p[8] != 0) return false;
    for (size_t i = 8; i < 24; ++i)
        if (p[i] != 0 && p[i] != '.' && (p[i] < '0' || p[i] > '9')) return false;
    return true;
}

// ------------------------------------------------------------ time stamps

const char* sTsType(unsigned code, bool converted) {
    switch (code) {
        case 4: return "UINT16  ";
        case 7: return "UINT24  ";
        case 8: return "UINT32  ";
        case 13: return converted ? "UTF_STR " : "?UNKNOWN";
        case 17: return converted ? "?UNKNOWN" : "UINT64  ";
        default: return "?UNKNOWN";
    }
}

void vTsRow(const uint8_t* r, bool converted) {
    cprintf("\n   %5d %7d  ", rd16(r), static_cast<int32_t>(rd32(r + 2)));
    cprintf("%s", sTsType(rd16(r + 6), converted));
    switch (r[8] & 0x7F) {
        case 1: cprintf("32bit cSec "); break;
        case 2: cprintf("32bit Pack "); break;
        case 3: cprintf("ssmmhhDDMMYY "); break;
        default: break;
    }
    cprintf("%s", (r[8] & 0x80) ? "POST DEADBANDING" : "EVERY POLL");
}

void vTsHeading() {
    cprintf("\n\n    Poll#  TS@RTDB  Format   Type\n");
    cprintf("    =====  =======  =======  ======\n");
}

TimeStampNode* pNewTs(char* name) {
    TimeStampNode* node = M.pAppend(M.pHeadTS, M.pLastTS, M.wNumTimeStamps);
    node->lInstance = lCutNumber(name, 6);
    node->lCircuit = lCutNumber(name, 4);
    node->lChannel = lCutNumber(name, 2);
    return node;
}

}  // namespace

// ================================================================ decoders

void vSetupRtdb(char* name, uint8_t* object, size_t objectSize, RtdbNode* node) {
    const NameCopy shown(name);
    node->lInstance = lCutNumber(name, 6);
    node->lCircuit = lCutNumber(name, 4);
    node->lChannel = lCutNumber(name, 2);
    node->uDbndOption = 0;
    node->uInitOption = 0;
    node->uPointCount = 0;
    node->uRecordCount = 0;
    node->records.clear();

    const Table t = xCheckedTable(shown.s, object, objectSize, 0, RT_RECORD);
    const bool blobAnyAddr = S.bOpt(OPT_BLOB_ANY_ADDR);
    node->records.reserve(t.uEntries);
    for (size_t i = 0; i < t.uEntries; ++i) {
        uint8_t* e = object + 4 + i * RT_RECORD;
        const uint16_t count = rd16(e);
        if (count == 0) continue;
        const uint16_t typeWord = rd16(e + 2);
        const unsigned code = typeWord & 0x7F;
        const RtType type = xRtType(code);
        if (type.uPointType == 0) cprintf("\nERROR: Unknown Data Type %d", typeWord);

        RtdbFieldRecord r;
        r.uPosition = static_cast<uint32_t>(i + 1);
        r.uCount = count;
        r.uType = type.uPointType | ((typeWord & RT_NON_RBE) ? RTDB_TYPE_NO_RBE : 0);
        r.uAddress = rd16(e + 4);
        node->records.push_back(r);
        if (code == RT_CODE_BLOB && !blobAnyAddr) {
            // A blob is addressed by its rank among the kept records.
            const auto rank = static_cast<uint16_t>(node->records.size());
            node->records.back().uAddress = rank;
            wr16(e + 4, rank);
        }
        const bool single = code == RT_CODE_BLOB || (code == RT_CODE_EVENTS && !(typeWord & RT_NON_RBE));
        node->uPointCount += single ? 1 : count;
    }
    vSortRecords(node->records);
    node->uRecordCount = static_cast<uint32_t>(node->records.size());
    node->uRecordBytes = 24 * node->uRecordCount;
    vDbg("Rtdb %d has %d Fields %d bytes\n", node->lInstance, static_cast<int>(node->uRecordCount),
         static_cast<int>(node->uRecordBytes));
}

namespace {

void vDbndNames(char* name, DeadbandNode* node) {
    node->lInstance = lCutNumber(name, 6);
    node->lCircuit = lCutNumber(name, 4);
    node->lChannel = lCutNumber(name, 2);
}

void vSortDbnd(std::vector<DeadbandEntry>& v) {
    std::stable_sort(v.begin(), v.end(), [](const DeadbandEntry& a, const DeadbandEntry& b) {
        return a.uField != b.uField ? a.uField < b.uField : a.uOffset < b.uOffset;
    });
}

}  // namespace

void vSetupDbnd(char* name, const uint8_t* object, size_t objectSize, DeadbandNode* node) {
    const NameCopy shown(name);
    vDbndNames(name, node);
    const Table t = xCheckedTable(shown.s, object, objectSize, 0, DBND_SHORT_RECORD);
    node->entries.clear();
    for (size_t i = 0; i < t.uEntries; ++i) {
        const uint8_t* e = object + 4 + i * DBND_SHORT_RECORD;
        node->entries.push_back({rd16(e), rd16(e + 2), rd16(e + 4), rd16(e + 6)});
    }
    vSortDbnd(node->entries);
    node->uEntryBytes = static_cast<uint32_t>(16 * node->entries.size());
}

uint32_t uDbndValueWord(const char* text, size_t width) {
    const std::string s = sField(reinterpret_cast<const uint8_t*>(text), width);
    uint32_t word = 0;
    if (s.find('.') != std::string::npos) {
        // A real number is stored negated: a positive text sets bit 31.
        const float f = static_cast<float>(-std::strtod(s.c_str(), nullptr));
        std::memcpy(&word, &f, 4);
        return word;
    }
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v >= 0) return v > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    // -N stands for the fraction 10 N / 10^(2d), d the digits of N.
    const unsigned long long n = static_cast<unsigned long long>(-(v + 1)) + 1;
    int digits = 0;
    for (unsigned long long k = n; k; k /= 10) ++digits;
    const float f = static_cast<float>(10.0 * static_cast<double>(n) / std::pow(10.0, 2.0 * digits));
    std::memcpy(&word, &f, 4);
    return word;
}

void vSetupLinDbnd(char* name, const uint8_t* object, size_t objectSize, DeadbandNode* node) {
    const NameCopy shown(name);
    vDbndNames(name, node);
    const Table t = xCheckedTable(shown.s, object, objectSize, 0, DBND_TEXT_RECORD);
    std::vector<DeadbandEntry>& v = node->entries;
    v.clear();
    for (size_t i = 0; i < t.uEntries; ++i) {
        const uint8_t* e = object + 4 + i * DBND_TEXT_RECORD;
        v.push_back({rd16(e), rd16(e + 2), rd16(e + 4),
                     uDbndValueWord(reinterpret_cast<const char*>(e + 6), DBND_TEXT_WIDTH)});
    }
    vSortDbnd(v);

    bool deleted = false;
    for (size_t i = 1; i < v.size();) {
        const DeadbandEntry& prev = v[i - 1];
        if (v[i].uField == prev.uField && v[i].uOffset < prev.uOffset + prev.uCount) {
            vDbg("ERROR: Deleting Overlapped DBand[%d] Field=%d, Offset=%d Value=0x%x\n", static_cast<int>(i),
                 static_cast<int>(v[i].uField), static_cast<int>(v[i].uOffset), v[i].uValue & 0x7FFFFFFFu);
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            deleted = true;
        } else {
            ++i;
        }
    }
    if (deleted) {
        vDbg("NewTable[?]=Field,Offset,Count,Value(hex)\n");
        for (size_t i = 0; i < v.size(); ++i)
            vDbg("New-Dbnd[%d]=%d,%d,%d,0x%x\n", static_cast<int>(i), static_cast<int>(v[i].uField),
                 static_cast<int>(v[i].uOffset), static_cast<int>(v[i].uCount), v[i].uValue & 0x7FFFFFFFu);
    }
    node->uEntryBytes = static_cast<uint32_t>(16 * v.size());
}

void vSetupBlocking(char* name, const uint8_t* object, size_t objectSize, BlockNode* node) {
    const NameCopy shown(name);
    node->lInstance = lCutNumber(name, 6);
    node->lCircuit = lCutNumber(name, 4);
    node->lChannel = lCutNumber(name, 2);
    const Table t = xCheckedTable(shown.s, object, objectSize, 0, BT_RECORD);
    std::vector<BlockEntry>& v = node->blocks;
    v.clear();
    for (size_t i = 0; i < t.uEntries; ++i) {
        const uint8_t* e = object + 4 + i * BT_RECORD;
        v.push_back({rd16(e), rd16(e + 2), 0xC0});
    }
    for (size_t i = 1; i < v.size(); ++i) {
        BlockEntry& prev = v[i - 1];
        if (prev.uStart + prev.uCount > v[i].uStart) {
            vDbg("ERROR: DataBlocking overlap @ %d by %d\n", static_cast<int>(v[i].uStart),
                 static_cast<int>(prev.uStart));
            prev.uStart = BLOCK_DROPPED;
        }
    }
    std::stable_sort(v.begin(), v.end(), [](const BlockEntry& a, const BlockEntry& b) { return a.uStart < b.uStart; });
    node->uBlockBytes = static_cast<uint32_t>(12 * v.size());
}

void vSetupTCHost(char* name, const uint8_t* object, size_t objectSize, TCHostNode* node) {
    const NameCopy shown(name);
    node->lTable = lCutNumber(name, 4);
    node->lClient = lCutNumber(name, 2);
    if (objectSize < HC_FIXED) {
        vShort(shown.s, objectSize, HC_FIXED);
        return;
    }
    vCopyText(node->acDial, object, 30);
    vCopyText(node->acConnect, object + 30, 16);
    vCopyText(node->acFailure, object + 46, 16);
    node->uDropMode = rd16(object + 62);
    node->uMsgFlags = rd16(object + 64);
    node->uAdaptorDelay = rd32(object + 66);
    node->uHostPort = rd16(object + 70);
    const Table t = xCheckedTable(shown.s, object, objectSize, 72, HC_HOST);
    size_t n = t.uEntries;
    if (n > HC_MAX_HOSTS) {
        vReportError("\nERROR: @@%s@@ has %zu hosts, the table holds %zu; the rest dropped\n", shown.s, n,
                     HC_MAX_HOSTS);
        n = HC_MAX_HOSTS;
    }
    std::memset(node->abHosts, 0, sizeof node->abHosts);
    std::memcpy(node->abHosts, object + HC_FIXED, n * HC_HOST);
    node->uHostCount = static_cast<uint32_t>(n);
}

void vSetupSosMod(char* name, const uint8_t* object, size_t objectSize, SosNode* node) {
    const NameCopy shown(name);
    node->lInstance = lCutNumber(name, 7);
    node->lCircuit = lCutNumber(name, 5);
    node->lChannel = lCutNumber(name, 3);
    if (objectSize < 4) {
        node->uBytes = 0;
        node->pTable = nullptr;
        vDbg("Sos %d has %d bytes\n", node->lInstance, 0);
        return;
    }
    uint32_t bytes = rd32(object);
    const size_t fit = objectSize - 4;
    if (bytes > fit) {
        // The fixed HART and RDAC records have no length word; only a real table is worth a line.
        if (objectSize != 4 && objectSize != 10 && objectSize != 12)
            vReportError("\nERROR: @@%s@@ table of %u bytes runs past the object of %zu bytes; %zu bytes kept\n",
                         shown.s, bytes, objectSize, fit);
        bytes = static_cast<uint32_t>(fit);
    }
    node->uBytes = bytes;
    node->pTable = object + 4;
    vDbg("Sos %d has %d bytes\n", node->lInstance, static_cast<int>(bytes));
}

// ================================================================ bodies

void vBodyRtdb(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    RtdbNode* node = M.pAppend(M.pHeadRtdb, M.pLastRtdb, M.wNumRtdbs);
    vSetupRtdb(o.name, o.pData, o.uSize, node);
    if (abbr) return;

    vReportHeader(o);
    cprintf("\n\n    Count         Data-Type Address");
    cprintf("\n    =====  ================ =======");
    const Table t = xTable(o.pData, o.uSize, 0, RT_RECORD);
    const size_t rows = uReportRows(t.uLength, RT_RECORD, t.uEntries);
    for (size_t i = 0; i < rows; ++i) {
        const uint8_t* e = o.pData + 4 + i * RT_RECORD;
        const uint16_t typeWord = rd16(e + 2);
        cprintf("\n    %5d ", rd16(e));
        cprintf("%7s", (typeWord & RT_NON_RBE) ? "Non-RBE" : " ");
        if (const char* c = xRtType(typeWord & 0x7F).caption) cprintf("%s", c);
        cprintf(" %7u", rd16(e + 4));
    }
    cprintf("\n    ------------------------\n");
}

void vBodyDbnd(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    DeadbandNode* node = M.pAppend(M.pHeadDbnd, M.pLastDbnd, M.wNumDeadbands);
    const bool shortForm = S._sCustomer.empty() || strcasecmp(S._sCustomer.c_str(), "Drummel") == 0;
    if (shortForm)
        vSetupDbnd(o.name, o.pData, o.uSize, node);
    else
        vSetupLinDbnd(o.name, o.pData, o.uSize, node);
    if (abbr) return;

    vReportHeader(o);
    cprintf("\n\n    Field Offset Count Value");
    cprintf("\n    ===== ====== ===== =====");
    const size_t esz = shortForm ? DBND_SHORT_RECORD : DBND_TEXT_RECORD;
    const Table t = xTable(o.pData, o.uSize, 0, esz);
    const size_t rows = uReportRows(t.uLength, esz, t.uEntries);
    for (size_t i = 0; i < rows; ++i) {
        const uint8_t* e = o.pData + 4 + i * esz;
        if (shortForm)
            cprintf("\n    %5d %6d %5d %5u", rd16(e), rd16(e + 2), rd16(e + 4), rd16(e + 6));
        else
            cprintf("\n    %5d %6d %5d %s", rd16(e), rd16(e + 2), rd16(e + 4), sField(e + 6, DBND_TEXT_WIDTH).c_str());
    }
    cprintf("\n    -------------------------\n");
}

void vBodyInit(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    const NameCopy shown(o.name);
    InitValueNode* node = M.pAppend(M.pHeadIR, M.pLastIR, M.wNumInitRtdbs);
    node->lInstance = lCutNumber(o.name, 8);
    node->lCircuit = lCutNumber(o.name, 6);
    node->lChannel = lCutNumber(o.name, 4);

    const Table t = xCheckedTable(shown.s, o.pData, o.uSize, 0, INIT_RECORD);
    uint8_t* recs = o.uSize >= 4 ? o.pData + 4 : nullptr;
    node->pEntries = recs;
    // A capped table keeps only whole records inside the object.
    node->uBytes = t.bCapped ? static_cast<uint32_t>(t.uEntries * INIT_RECORD) : t.uLength;

    // Sorted in the image, by first address, equal addresses in their order.
    using Rec = std::array<uint8_t, INIT_RECORD>;
    std::vector<Rec> v(t.uEntries);
    for (size_t i = 0; i < v.size(); ++i) std::memcpy(v[i].data(), recs + i * INIT_RECORD, INIT_RECORD);
    std::stable_sort(v.begin(), v.end(), [](const Rec& a, const Rec& b) { return rd32(a.data()) < rd32(b.data()); });

    size_t removed = 0;
    if (!v.empty()) {
        std::vector<Rec> kept{v[0]};
        for (size_t i = 1; i < v.size(); ++i) {
            const Rec& last = kept.back();
            const uint64_t end = static_cast<uint64_t>(rd32(last.data())) + rd16(last.data() + 4);
            if (rd32(v[i].data()) < end) {
                vDbg("ERROR: Remove Duplicate InitVal %d(%d)\n\r", static_cast<int32_t>(rd32(last.data())),
                     rd16(last.data() + 4));
                ++removed;
            } else {
                kept.push_back(v[i]);
            }
        }
        // The records behind a removed one move down; the tail keeps its old bytes.
        for (size_t i = 0; i < kept.size(); ++i) std::memcpy(recs + i * INIT_RECORD, kept[i].data(), INIT_RECORD);
        node->uBytes -= static_cast<uint32_t>(removed * INIT_RECORD);
    }
    if (abbr) return;

    const size_t rows = v.size() - removed;
    vReportHeader(o);
    cprintf("\n\n    RtdbAddr  Count   Value (%d/%d Rows)\n", static_cast<int>(rows), static_cast<int>(removed));
    cprintf("    ========  =====  =============\n");
    for (size_t i = 0; i < rows; ++i) {
        const uint8_t* e = recs + i * INIT_RECORD;
        cprintf("\n   %7d %5d  ", static_cast<int32_t>(rd32(e)), rd16(e + 4));
        cprintf("%s", sField(e + 6, 32).c_str());
    }
    cprintf(CLOSE64);
}

void vBodyBlocking(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    const Table t = xTable(o.pData, o.uSize, 0, BT_RECORD);
    if (t.uEntries == 0) {
        if (t.uAnnounced != 0 || t.bNoLength) vReportCapped(o.name, t, o.uSize);
        cprintf("\nERROR: empty blocking Table @@%s@@\n", o.shown);
        o.bSkipPause = true;
        return;
    }
    // Sorted in the image before the decoder sees them.
    uint8_t* e = o.pData + 4;
    std::vector<std::array<uint16_t, 2>> v(t.uEntries);
    for (size_t i = 0; i < v.size(); ++i) v[i] = {rd16(e + 4 * i), rd16(e + 4 * i + 2)};
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    for (size_t i = 0; i < v.size(); ++i) {
        wr16(e + 4 * i, v[i][0]);
        wr16(e + 4 * i + 2, v[i][1]);
    }
    BlockNode* node = M.pAppend(M.pHeadBlock, M.pLastBlock, M.wNumBlocks);
    vSetupBlocking(o.name, o.pData, o.uSize, node);
    if (abbr) return;

    vReportHeader(o);
    cprintf("\n\n\n\n\n      Address     Count");
    cprintf("\n    ========= =========");
    const size_t rows = uReportRows(t.uLength, BT_RECORD, t.uEntries);
    for (size_t i = 0; i < rows; ++i) cprintf("\n    %9d %9d", rd16(e + 4 * i), rd16(e + 4 * i + 2));
    cprintf("\n    -------------------\n");
}

void vBodyLoadStore(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    M.wLsFileSize = o.uSize;
    M.sLsFileName = std::string(o.name, strnlen(o.name, 12));
    pLsFileRaw = o.pData;
    if (abbr) return;

    vReportHeader(o);
    cprintf("\n\n\n\n\n        Param00 Param01 Param02 Param03 Param04 Param05 Param06 Param07");
    cprintf("\n        Param08 Param09 Param10 Param11 Param12 Param13 Param14 Param15");
    cprintf("\n    ========= =========\n");
    const size_t words = o.uSize / 4;
    for (size_t i = 0; i < words; ++i) {
        if ((words - i) % 8 == 0) cprintf("\n  %3d:", static_cast<int>(i));
        cprintf(" %7d", static_cast<int32_t>(rd32(o.pData + 4 * i)));
    }
    cprintf("\n    -------------------\n");
}

void vBodySegment(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    const uint8_t* p = o.pData;
    const size_t size = o.uSize;
    if (!abbr) vReportHeader(o);
    if (size < 4) {
        vShort(o.name, size, 4);
        return;
    }

    // "rt" and the name's characters 2-9 give the RTU; the rest is the instance.
    char rtName[13] = "rt";
    std::memcpy(rtName + 2, o.name + 1, std::min<size_t>(strnlen(o.name + 1, 11), 8));
    int32_t instance = strnlen(o.name, 12) > 9 ? lNameNumber(o.name, 9) : 0;
    if (instance <= 0) instance = 1;  // no instance: the first block of 300
    instance = std::min<int32_t>(instance, 0x7FFFFFFF / 300);
    const int32_t first = 300 * instance - 299;
    if (!abbr) cprintf("\n  Segment Database Instance %d, Address=%d ", instance, first);

    enum class Form { Short, Text, TextRbe } form;
    const uint32_t L = rd32(p);
    size_t at = 4, esz = SEG_SHORT_RECORD;
    uint32_t length = L;
    if (static_cast<uint64_t>(L) + 4 == size) {
        form = (L % SEG_TEXT_RECORD == 0 && bStringDeadbands(p, size)) ? Form::Text : Form::Short;
    } else {
        form = Form::TextRbe;
        length = size >= SEG_TEXT_TABLE ? rd32(p + 2) : 0;
    }
    if (form != Form::Short) {
        at = SEG_TEXT_TABLE;
        esz = SEG_TEXT_RECORD;
    }
    if (!abbr) {
        switch (form) {
            case Form::Short:
                cprintf("without RBE, ");
                cprintf("16 bit Deadband\n");
                break;
            case Form::Text:
                cprintf("without RBE, ");
                cprintf("16 char String Deadband\n");
                break;
            case Form::TextRbe:
                cprintf("uses RBE (%s), 16 char String Deadband ", p[0] ? "YES" : "NO");
                break;
        }
    }

    // Records whose count and type bytes lie inside the object; a text that
    // reaches past the end is read up to the end.
    size_t n = length / esz;
    const size_t fit = size >= at + 2 ? (size - at - 2) / esz + 1 : 0;
    if (n > fit) {
        vReportError("\nERROR: @@%s@@ table of %u bytes runs past the object of %zu bytes; %zu entries kept\n",
                     o.shown, length, size, fit);
        n = fit;
    }

    std::vector<uint8_t> built(4 + RT_RECORD * n, 0);
    wr32(built.data(), static_cast<uint32_t>(RT_RECORD * n));
    uint32_t address = static_cast<uint32_t>(first);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* r = p + at + i * esz;
        uint8_t* b = built.data() + 4 + i * RT_RECORD;
        wr16(b, r[0]);
        wr16(b + 2, r[1]);
        wr16(b + 4, static_cast<uint16_t>(address));
        address += r[0];
    }

    if (!abbr) {
        cprintf("\n\n    Point-Count Data-Format Deadband");
        cprintf("\n    =========== =========== ========");
        const size_t rows = std::min(n, uReportRows(length, esz, n));
        for (size_t i = 0; i < rows; ++i) {
            const size_t off = at + i * esz;
            const uint8_t* r = p + off;
            const uint8_t* b = built.data() + 4 + i * RT_RECORD;
            cprintf("\n    %11d ", r[0]);
            cprintf("%s", sSegmentType(r[1]));
            if (form == Form::Short)
                cprintf("%8u", rd16(r + 2));
            else
                cprintf("%s", sField(r + 2, std::min(SEG_TEXT_WIDTH, size - off - 2)).c_str());
            cprintf("  [ %2d - %d - %4d ]", rd16(b), rd16(b + 2), rd16(b + 4));
        }
        cprintf("\n    -------------------------\n");
    }

    RtdbNode* seg = g_segment.pLive();
    if (!seg) {
        seg = M.pAppend(M.pHeadRtdb, M.pLastRtdb, M.wNumRtdbs);
        g_segment.owner = M.arena.back();
        g_segment.pNode = seg;
        vSetupRtdb(rtName, built.data(), built.size(), seg);
        return;
    }
    RtdbNode tmp;
    vSetupRtdb(rtName, built.data(), built.size(), &tmp);
    seg->records.insert(seg->records.end(), tmp.records.begin(), tmp.records.end());
    seg->uPointCount += tmp.uPointCount;
    seg->uRecordCount += tmp.uRecordCount;
    vSortRecords(seg->records);
    seg->uRecordBytes = 24 * seg->uRecordCount;
}

void vBodyTs(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    const NameCopy shown(o.name);
    const uint8_t* p = o.pData;
    if (o.uSize < 4) {
        if (!abbr) vReportHeader(o);
        vShort(shown.s, o.uSize, 4);
        return;
    }

    if (rd32(p) == TS_CURRENT_MARK) {
        if (o.uSize < 8) {
            if (!abbr) vReportHeader(o);
            vShort(shown.s, o.uSize, 8);
            return;
        }
        TimeStampNode* node = pNewTs(o.name);
        const Table t = xCheckedTable(shown.s, p, o.uSize, 4, TS_RECORD);
        node->pEntries = p + 8;
        node->uBytes = t.bCapped ? static_cast<uint32_t>(t.uEntries * TS_RECORD) : t.uLength;
        if (abbr) return;
        vReportHeader(o);
        vTsHeading();
        const size_t rows = uReportRows(t.uLength, TS_RECORD, t.uEntries);
        for (size_t i = 0; i < rows; ++i) vTsRow(p + 8 + i * TS_RECORD, false);
        cprintf(CLOSE64);
        return;
    }

    // The older layout becomes a table of the current form.
    const Table t = xCheckedTable(shown.s, p, o.uSize, 0, TS_OLD_RECORD);
    TimeStampNode* node = pNewTs(o.name);
    node->store.assign(TS_RECORD * t.uEntries, 0);
    for (size_t i = 0; i < t.uEntries; ++i) {
        const uint8_t* r = p + 4 + i * TS_OLD_RECORD;
        uint8_t* d = node->store.data() + i * TS_RECORD;
        const uint16_t data = rd16(r), save = rd16(r + 2);
        uint16_t poll = static_cast<uint16_t>(1001 + i);
        uint32_t address;
        uint16_t type = 4;
        if (data == 1 && save == 1) {
            address = 1;
            type = 13;
        } else if (data == 1 && save == 2) {
            address = 30001;
        } else {
            poll = data;
            address = save;
        }
        wr16(d, poll);
        wr32(d + 2, address);
        wr16(d + 6, type);
        d[8] = r[6];
    }
    node->pEntries = node->store.data();
    node->uBytes = static_cast<uint32_t>(node->store.size());
    if (abbr) return;

    vTsHeading();
    for (size_t i = 0; i < t.uEntries; ++i) vTsRow(node->store.data() + i * TS_RECORD, true);
    vReportHeader(o);
    cprintf("\n\n    DataField SaveField SaveOffset Configuration");
    cprintf("\n    ========= ========= ========== =================================");
    const size_t rows = std::min(static_cast<size_t>((t.uLength & 0xFFFF) / TS_OLD_RECORD), t.uEntries);
    for (size_t i = 0; i < rows; ++i) {
        const uint8_t* r = p + 4 + i * TS_OLD_RECORD;
        cprintf("\n    %9d %9d %10d ", rd16(r), rd16(r + 2), rd16(r + 4));
        switch (r[6] & 0x7F) {
            case 1: cprintf("32bit mSeconds  "); break;
            case 2: cprintf("32bit Pack Time "); break;
            case 3: cprintf("6word S,M,D,M,Y "); break;
            default: break;
        }
        cprintf("%s", (r[6] & 0x80) ? " Post-Deadband" : " Every RTDB Write");
    }
    cprintf(CLOSE64);
}

void vBodyVnames(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    const NameCopy shown(o.name);
    uint8_t* p = o.pData;
    if (o.uSize < VNAMES_FIXED) {
        if (!abbr) vReportHeader(o);
        vShort(shown.s, o.uSize, VNAMES_FIXED);
        return;
    }
    VarNode* node = M.pAppend(M.pHeadVAR, M.pLastVAR, M.wNumVarNames);
    node->lPod = lCutNumber(o.name, 8);
    node->lChannel = lCutNumber(o.name, 6);
    vCopyText(node->acPodName, p, 33);
    vCopyText(node->acPodPasswd, p + 33, 9);
    node->pTable = p + 42;

    // Entries are walked while their offset is below the length; those that
    // do not lie wholly inside the object are cut off, in the image too, so
    // that the model never reads past it.
    const uint32_t length = rd32(p + 42);
    const size_t fit = (o.uSize - VNAMES_FIXED) / VNAMES_ENTRY;
    size_t n = (static_cast<size_t>(length) + VNAMES_ENTRY - 1) / VNAMES_ENTRY;
    if (n > fit) {
        vReportError("\nERROR: @@%s@@ table of %u bytes runs past the object of %u bytes; %zu entries kept\n",
                     shown.s, length, o.uSize, fit);
        n = fit;
        wr32(p + 42, static_cast<uint32_t>(n * VNAMES_ENTRY));
    }

    if (!abbr) {
        vReportHeader(o);
        cprintf("\n\n  Channel   : %d\n\r  Instance  : %d (%d)", node->lChannel, node->lPod & 0x7FFF, node->lPod);
        cprintf("\n  POD Name  : %s\n\r  Password  : ?Hidden?", node->acPodName);
        cprintf("\n\n     RtdbAddr : Alias-Name         : Changeable?");
        cprintf("\n     ========   ===================  ===========");
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = p + VNAMES_FIXED + i * VNAMES_ENTRY;
        char* alias = reinterpret_cast<char*>(e + 4);
        size_t k = 0;
        for (size_t j = 0; j < 20 && alias[j]; ++j)
            if (alias[j] != ' ') alias[k++] = alias[j];
        if (k < 20) alias[k] = '\0';
        for (size_t j = 0; j < k; ++j)
            if (alias[j] >= 'a' && alias[j] <= 'z') alias[j] = static_cast<char>(alias[j] - 'a' + 'A');
        if (abbr) continue;
        cprintf("\n     %6d : %19s : ", static_cast<int32_t>(rd32(e)), sField(e + 4, 20).c_str());
        switch (e[24]) {
            case 0: cprintf("No"); break;
            case 1: cprintf("Write to DBM"); break;
            case 2: cprintf("Write to RTU"); break;
            default: cprintf("Unknown 0x%x?", e[24]); break;
        }
    }
    if (!abbr) cprintf(CLOSE64);
}

void vBodyTags(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    const NameCopy shown(o.name);
    if (o.uSize < 4) {
        if (!abbr) vReportHeader(o);
        vShort(shown.s, o.uSize, 4);
        return;
    }
    uint8_t* T = o.pData + 4;
    uint32_t L = rd32(o.pData);
    if (L > o.uSize - 4) {
        vReportError("\nERROR: @@%s@@ table of %u bytes runs past the object of %u bytes; %u bytes kept\n", shown.s, L,
                     o.uSize, o.uSize - 4);
        L = o.uSize - 4;
    }

    // The name-field length is not stored: count back from the table's end
    // over the last name's padding and text, then trim by the table's length.
    int64_t nameLen = M.uTagNameLength;
    if (L > 0) {
        int64_t k = 0;
        bool found = false;
        for (int64_t i = static_cast<int64_t>(L) - 1; i > 3; --i, ++k) {
            if (!found) {
                if (T[i]) found = true;
            } else if (T[i] < 0x20 || T[i] >= 0x80) {
                break;
            }
        }
        nameLen = k - static_cast<int64_t>(L % static_cast<uint64_t>(k + 4));
        if (nameLen <= 0 || nameLen > 0xFFFF - 4) {
            vReportError("\nERROR: @@%s@@ has no tag-name length (%lld); skipped\n", shown.s,
                         static_cast<long long>(nameLen));
            return;
        }
        // Every tag record of the run shares one name-field length.
        if (M.uTagNameLength != 0 && nameLen != M.uTagNameLength) {
            vReportError("\nERROR: @@%s@@ tag names of %lld bytes, earlier tags of %u; skipped\n", shown.s,
                         static_cast<long long>(nameLen), M.uTagNameLength);
            return;
        }
    }

    TagNode* node = M.pAppend(M.pHeadTAG, M.pLastTAG, M.wNumTagNames);
    node->lInstance = lCutNumber(o.name, 8);
    node->lCircuit = lCutNumber(o.name, 6);
    node->lChannel = lCutNumber(o.name, 4);
    node->pRecords = T;
    const uint16_t N = static_cast<uint16_t>(nameLen);
    const size_t rec = static_cast<size_t>(N) + 4;
    if (L > 0) M.uTagNameLength = N;
    // Only whole records: a short tail is no tag.
    const size_t records = L > 0 ? L / rec : 0;
    node->uBytes = static_cast<uint32_t>(records * rec);
    vTagNameShellSort(static_cast<uint32_t>(records), T, N);

    if (!abbr) {
        vReportHeader(o);
        cprintf("\n\n  RtdbAddr : TagName");
        cprintf("\n  ========   =======");
    }
    for (size_t off = 0; off < node->uBytes;) {
        uint8_t* r = T + off;
        uint8_t* tag = r + 4;
        if (tag[0] <= ' ') {
            std::memmove(r, r + rec, node->uBytes - off - rec);
            node->uBytes -= static_cast<uint32_t>(rec);
            continue;
        }
        for (size_t j = 0; j < N && tag[j]; ++j) {
            if (tag[j] == ' ') tag[j] = '_';
            else if (tag[j] == ',') tag[j] = '^';
        }
        if (!abbr) cprintf("\n     %6d : %s", static_cast<int32_t>(rd32(r)), sField(tag, N).c_str());
        off += rec;
    }
    if (!abbr) cprintf(CLOSE64);
}

void vBodyTCHost(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    if (o.uSize < HC_FIXED) {
        if (!abbr) vReportHeader(o);
        vShort(o.name, o.uSize, HC_FIXED);
        return;
    }
    TCHostNode* node = M.pAppend(M.pHeadTCHost, M.pLastTCHost, M.wNumTCHosts);
    vSetupTCHost(o.name, o.pData, o.uSize, node);
    if (abbr) return;

    vReportHeader(o);
    cprintf("  < TermClient(%d/%d) Host Connect Table >\n", node->lClient, node->lTable);
    cprintf("\n    Dialing String  : %s", node->acDial);
    cprintf("\n    Connect Message : %s", node->acConnect);
    cprintf("\n    Failure Message : %s", node->acFailure);
    static const char* const kDrop[] = {"Never", "+++", "DCD Input goes low", "Either +++ or DCD Input goes low"};
    cprintf("\n    Drop Connect on : %s", node->uDropMode < 4 ? kDrop[node->uDropMode] : "???");
    static const char* const kMsg[] = {"No message sent", "Only to Serial Port", "To Serial and TCP/IP Ports", "????"};
    cprintf("\n    Success/Fail Msg: %s", kMsg[node->uMsgFlags & 3]);
    if (node->uMsgFlags & 4) cprintf(" w/ Linefeed");
    cprintf("\n    Adaptor Delay   : %d sec between changes", static_cast<int32_t>(node->uAdaptorDelay));
    cprintf("\n    Host Port Numb. : %d", static_cast<int>(node->uHostPort));
    cprintf("\n    Number of Hosts : %d", static_cast<int>(node->uHostCount));
    for (uint32_t i = 0; i < node->uHostCount; ++i) {
        const uint8_t* h = node->abHosts + i * HC_HOST;
        cprintf("\n       Host IP & Adaptor Name : %d.%d.%d.%d", h[0], h[1], h[2], h[3]);
        cprintf(" %s", sField(h + 4, 9).c_str());
    }
}

void vBodySos(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    if (!abbr) vReportHeader(o);
    SosNode* node = M.pAppend(M.pHeadSosMod, M.pLastSosMod, M.wNumSosMods);
    vSetupSosMod(o.name, o.pData, o.uSize, node);
    if (abbr) return;

    const uint8_t* p = o.pData;
    const size_t size = o.uSize;
    if (size == 4 || size == 10) {
        cprintf("\n\n    HART SOS TABLE");
        cprintf("\n  Cmd Register: %u", rd16(p));
        cprintf("\n  Response Reg: %u", rd16(p + 2));
        if (size == 10) {
            cprintf("\n  #Timeout4 ID: %u", rd16(p + 4));
            cprintf("\n  Reserved    : %u/%u", rd16(p + 6), rd16(p + 8));
        }
        return;
    }
    if (size == 12) {
        cprintf("\n\n    RDAC/DF1 SOS TABLE");
        for (int i = 0; i < 6; ++i) cprintf("\n  Parameter %d : %u", i + 1, rd16(p + 2 * i));
        return;
    }
    const uint64_t T = size >= 4 ? rd32(p) : 0;
    if (size < 4 || T + 4 != size) {
        cprintf("\n    UNKNOWN SOS TABLE\n");
        vHexDump(p, size);
        return;
    }
    if (T % 18 == 0) {
        cprintf("\n\n          MODBUS/GH SOS TABLE");
        cprintf("\n    Poll TrigAddr TrigVal TxByte #Byte RtdbSrc Control Extra SavAddr");
        cprintf("\n    ==== ======== ======= ====== ===== ======= ======= ===== =======");
        for (size_t i = 0; i < T / 18; ++i) {
            const uint8_t* r = p + 4 + 18 * i;
            cprintf("\n    %4d %8u %7u %6d %5d %7u ", rd16(r), rd16(r + 2), rd16(r + 4), rd16(r + 6), rd16(r + 8),
                    rd16(r + 10));
            switch (const uint16_t c = rd16(r + 12)) {
                case 0: cprintf("MemCopy "); break;
                case 1: cprintf("SwapByte"); break;
                case 2: cprintf("SkipMSB "); break;
                case 0xFFFE: cprintf("SkpUneql"); break;
                case 0xFFFF: cprintf("SkipPoll"); break;
                default: cprintf("?%5d? ", c); break;
            }
            switch (const uint16_t x = rd16(r + 14)) {
                case 0: cprintf("!Valid"); break;
                case 1: cprintf("ChkLen"); break;
                case 4: cprintf("IncDec"); break;
                default: cprintf("?%4d? ", x); break;
            }
            cprintf(" %6u", rd16(r + 16));
        }
        cprintf("\n    -----------------------------------------------------------------\n");
        return;
    }
    cprintf("\n\n          GE SRTP SOS TABLE");
    cprintf("\n    Poll Control");
    cprintf("\n    ==== ==========================================");
    for (size_t i = 0; i < T / 6; ++i) {
        const uint8_t* r = p + 4 + 6 * i;
        const unsigned value = rd16(r + 1), second = rd16(r + 3);
        cprintf("\n    %4d ", r[0]);
        if (r[5] == 0)
            cprintf("SKIP if RTDB data @ %05u equals %u", value, second);
        else if (r[5] == 1)
            cprintf("COPY 0x%02X into TxBuff @ Offset %d", value & 0xFF, second);
        else
            cprintf("COPY 0x%04X into TxBuff @ Offset %d", value, second);
    }
    cprintf("\n    ----------------------------------------------\n");
}

}  // namespace uff
