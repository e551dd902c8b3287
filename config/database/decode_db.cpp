// Point-database objects of an RTU (field tables, dead bands, initial values,
// blocking, segment databases, time stamps, alias and tag names, host
// tables, load/store file, SOS tables): decoders and bodies.
//
// Every object is read through ByteReader over its own bytes and never
// written; sorting, cleaning and conversions work on the node's copies.
#include "database/decode_db.hpp"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "channel/decode_channel.hpp"
#include "front/console.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "database/database_rows.hpp"
#include "saltrune/files/rtu_config.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;

// A reader over the object from offset at (failed when at lies past the end).
ByteReader xAt(ObjectBytes object, size_t at) {
    ByteReader r(object);
    r.bSeek(at);
    return r;
}

// A failed read isn't reported to the caller, so the size has to be tested before this is called.
// xTable, for one, compares the object's size with at + 4 first.
uint32_t uWordAt(ObjectBytes object, size_t at) { return xAt(object, at).u32(); }

// n entries of E from offset at; the caller has checked that they lie inside.
template <class E>
std::vector<E> aEntries(ObjectBytes object, size_t at, size_t n) {
    // One reader runs through the whole table, so entries are stepped by their packed field size
    // and not by sizeof(E). A TimeStampEntry takes 9 bytes in the object, for instance, but more
    // in memory because of padding.
    ByteReader r = xAt(object, at);
    std::vector<E> v(n);
    for (E& e : v) e.bRead(r);
    return v;
}

// The name as it was before any number was cut off, for messages.
struct NameCopy {
    // Twelve name characters and a closing NUL. A decoder has to take this copy before its first
    // lCutNumber call, because the messages that follow should show the whole name.
    char s[13] = {};
    explicit NameCopy(const char* name) {
        // A null name leaves the text empty, and a longer name is cut at 12 characters, so the
        // last byte of s stays NUL.
        if (name) std::memcpy(s, name, strnlen(name, 12));
    }
};

// A short object is refused under its lower-cased name.
void vRefuseShort(const UffObject& o, size_t need) {
    vReportError("\nERROR: @@%s@@ has %u bytes, its record needs %zu; not configured\n", o.name, o.uSize, need);
}

// Entries of a table: u32 byte count at `at`, entries of `entry` bytes
// behind it. Only entries wholly inside the object count.
struct Table {
    uint32_t uLength = 0;   // as announced
    size_t uEntries = 0;    // announced, capped to the object
    size_t uAnnounced = 0;  // uLength / entry
    bool bCapped = false;
    bool bNoLength = false;  // the object ends before the length word
};

// Works out how many entries can be read, without printing anything. With 8-byte entries, a length
// word of 80 and an object of 50 bytes at offset 0, 10 entries are announced, (50 - 0 - 4) / 8 = 5
// fit, and the result is 5 entries with bCapped set. A remainder smaller than one entry is ignored
// on both sides.
Table xTable(ObjectBytes object, size_t at, size_t entry) {
    Table t;
    // This test has to come first: for a shorter object the unsigned subtraction object.size() -
    // at - 4 below would wrap to a huge count.
    if (object.size() < at + 4) {
        t.bCapped = t.bNoLength = true;
        return t;
    }
    t.uLength = uWordAt(object, at);
    t.uAnnounced = t.uLength / entry;
    const size_t fit = (object.size() - at - 4) / entry;
    t.uEntries = std::min(t.uAnnounced, fit);
    // Whole entries are compared, not bytes. A length word that runs past the object by less than
    // it takes to announce another entry is therefore not marked as capped.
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

// The decoders use this form, which prints the message. The bodies call plain xTable again for
// their printout, so that a capped table is not reported twice.
Table xCheckedTable(const char* name, ObjectBytes object, size_t at, size_t entry) {
    Table t = xTable(object, at, entry);
    vReportCapped(name, t, object.size());
    return t;
}

// Rows a report shows: the length's low 16 bits as a signed count, never
// more than the object holds.
size_t uReportRows(uint32_t length, size_t entry, size_t fit) {
    // This limits the printout and not what the node stores. A length of 40000 becomes -25536 and
    // shows no rows, while 65576 (0x10028) becomes 40 and shows five rows of 8 bytes if that many
    // fit.
    const int b = static_cast<int16_t>(length & 0xFFFF);
    if (b <= 0) return 0;
    return std::min(static_cast<size_t>(b) / entry, fit);
}

template <size_t N>
void vCopyText(char (&dst)[N], std::string_view s) {
    // Clearing the whole array and copying at most N - 1 characters keeps dst closed by a NUL even
    // when the text fills its field.
    std::memset(dst, 0, N);
    std::memcpy(dst, s.data(), std::min(s.size(), N - 1));
}

#define CLOSE64 "\n    ----------------------------------------------------------------\n"

// ------------------------------------------------------------ entry layouts

struct DbndShortEntry {
    uint16_t wField = 0, wOffset = 0, wCount = 0, wValue = 0;
    static constexpr auto FIELDS = saltrune::fields(&DbndShortEntry::wField, &DbndShortEntry::wOffset,
                                                    &DbndShortEntry::wCount, &DbndShortEntry::wValue);
    // The table arithmetic divides by the record constant while bRead advances by the field list.
    // If the two sizes differed, the entries after the first would be read from shifted offsets,
    // so a change to the layout has to change both.
    static_assert(saltrune::uFieldsSize(FIELDS) == DBND_SHORT_RECORD);
    bool bRead(ByteReader& r) { return saltrune::bReadFields(r, *this); }
};

struct DbndTextEntry {
    uint16_t wField = 0, wOffset = 0, wCount = 0;
    char acValue[DBND_TEXT_WIDTH] = {};
    static constexpr auto FIELDS = saltrune::fields(&DbndTextEntry::wField, &DbndTextEntry::wOffset,
                                                    &DbndTextEntry::wCount, &DbndTextEntry::acValue);
    static_assert(saltrune::uFieldsSize(FIELDS) == DBND_TEXT_RECORD);
    bool bRead(ByteReader& r) { return saltrune::bReadFields(r, *this); }
    // The text may fill its whole width without a closing NUL, so it is passed with its width and
    // must not be treated as a C string.
    std::string sValue() const { return sField(reinterpret_cast<const uint8_t*>(acValue), DBND_TEXT_WIDTH); }
};

struct BtEntry {
    uint16_t wStart = 0, wCount = 0;
    static constexpr auto FIELDS = saltrune::fields(&BtEntry::wStart, &BtEntry::wCount);
    static_assert(saltrune::uFieldsSize(FIELDS) == BT_RECORD);
    bool bRead(ByteReader& r) { return saltrune::bReadFields(r, *this); }
};

// The older time-stamp layout: data field, save field, save offset, configuration.
struct TsOldEntry {
    // wOffset is shown in the report of the older layout but has no place in a TimeStampEntry, so
    // xConverted leaves it out.
    uint16_t wData = 0, wSave = 0, wOffset = 0;
    uint8_t bConfig = 0;
    static constexpr auto FIELDS =
        saltrune::fields(&TsOldEntry::wData, &TsOldEntry::wSave, &TsOldEntry::wOffset, &TsOldEntry::bConfig);
    static_assert(saltrune::uFieldsSize(FIELDS) == TS_OLD_RECORD);
    bool bRead(ByteReader& r) { return saltrune::bReadFields(r, *this); }
};

// ------------------------------------------------------------ rt types

struct RtType {
    uint32_t uPointType;  // 0: unknown code
    const char* caption;  // nullptr: none
};

// Translates a stored type code, already stripped of its RBE bit, to the model's point type. The
// two numberings differ: code 5 gives point type 8 (SINT32) and code 10 gives 13 (BLOB). Codes 11
// to 13 and those from 18 up give 0. Code 1 is valid but has no caption, so the report prints
// none.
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
// Top bit of the stored type byte. It has to be masked off with 0x7F before the code is looked up,
// and it becomes RTDB_TYPE_NO_RBE in the record.
constexpr uint16_t RT_NON_RBE = 0x80;

// Records with equal addresses keep the order they had in the table. The original place of a
// record is still known after sorting, because uPosition was set beforehand.
void vSortRecords(std::vector<RtdbFieldRecord>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const RtdbFieldRecord& a, const RtdbFieldRecord& b) { return a.uAddress < b.uAddress; });
}

// The records of the entries; a kept BLOB entry takes its rank as address.
void vFillRtdb(char* name, std::vector<RtEntry>& entries, RtdbNode* node) {
    // The numbers are taken from the back of the name to the front. A cut shortens the name, so
    // starting at offset 2 would remove the digits wanted at 4 and 6. The caller's name buffer is
    // changed by this.
    node->lInstance = lCutNumber(name, 6);
    node->lCircuit = lCutNumber(name, 4);
    node->lChannel = lCutNumber(name, 2);
    node->uDbndOption = 0;
    node->uInitOption = 0;
    node->uPointCount = 0;
    node->uRecordCount = 0;
    node->records.clear();

    const bool blobAnyAddr = S.bOpt(OPT_BLOB_ANY_ADDR);
    node->records.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        RtEntry& e = entries[i];
        // An entry without points gives no record but still uses up a position. Counts of 5, 0 and
        // 3 give two records with uPosition 1 and 3, so positions must not be taken as indexes
        // into records.
        if (e.wCount == 0) continue;
        const unsigned code = e.wType & 0x7F;
        const RtType type = xRtType(code);
        // An unknown code is reported and nothing more: the record is still added, with point type
        // 0, and its points are counted.
        if (type.uPointType == 0) cprintf("\nERROR: Unknown Data Type %d", e.wType);

        RtdbFieldRecord r;
        r.uPosition = static_cast<uint32_t>(i + 1);
        r.uCount = e.wCount;
        // A stored type of 0x84 has code 4, which is point type 5, and the RBE bit set, so uType
        // becomes 0x80000005.
        r.uType = type.uPointType | ((e.wType & RT_NON_RBE) ? RTDB_TYPE_NO_RBE : 0);
        r.uAddress = e.wAddress;
        node->records.push_back(r);
        if (code == RT_CODE_BLOB && !blobAnyAddr) {
            // The record has just been pushed, so the size is its 1-based rank among the kept
            // records: a BLOB that is the third kept entry gets address 3. The rank is also
            // written back to the entry, because vBodyRtdb prints the entries and should show the
            // same address as the record.
            e.wAddress = static_cast<uint16_t>(node->records.size());
            node->records.back().uAddress = e.wAddress;
        }
        // A BLOB counts as one point whatever its count says, and so does an event queue that uses
        // RBE. An event entry with the non-RBE bit adds its full count. uCount in the record keeps
        // the stored count in both cases.
        const bool single = code == RT_CODE_BLOB || (code == RT_CODE_EVENTS && !(e.wType & RT_NON_RBE));
        node->uPointCount += single ? 1 : e.wCount;
    }
    // Sorting has to wait until the loop is done, since the BLOB ranks depend on the table's own
    // order.
    vSortRecords(node->records);
    node->uRecordCount = static_cast<uint32_t>(node->records.size());
    // The size is a fixed 24 bytes a record. It must not be replaced by sizeof(RtdbFieldRecord),
    // which holds a pointer and so changes with the platform.
    node->uRecordBytes = 24 * node->uRecordCount;
    vDbg("Rtdb %d has %d Fields %d bytes\n", node->lInstance, static_cast<int>(node->uRecordCount),
         static_cast<int>(node->uRecordBytes));
}

// ------------------------------------------------------------ segments

const char* sSegmentType(unsigned code) {
    // All texts are padded to 12 characters so that the dead-band column behind them stays
    // aligned.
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
bool bStringDeadbands(ObjectBytes object) {
    // Offset 8 is where the first text begins in the string layout: a table start of 6 plus the
    // record's count and type bytes. The first character must be NUL and the other 15 must be NUL,
    // digits or points. An object too short for the 16 bytes fails the read and is taken as the
    // short layout.
    uint8_t text[16];
    if (!xAt(object, 8).bBytes(text, sizeof text) || text[0] != 0) return false;
    for (const uint8_t c : text)
        if (c != 0 && c != '.' && (c < '0' || c > '9')) return false;
    return true;
}

// ------------------------------------------------------------ time stamps

const char* sTsType(unsigned code, bool converted) {
    // Codes 13 and 17 depend on where the entry came from. xConverted produces 13 for the string
    // stamp, so that name is shown for converted tables, while 17 is known in tables stored in the
    // current form.
    switch (code) {
        case 4: return "UINT16  ";
        case 7: return "UINT24  ";
        case 8: return "UINT32  ";
        case 13: return converted ? "UTF_STR " : "?UNKNOWN";
        case 17: return converted ? "?UNKNOWN" : "UINT64  ";
        default: return "?UNKNOWN";
    }
}

void vTsRow(const TimeStampEntry& e, bool converted) {
    cprintf("\n   %5d %7d  ", e.wPoll, static_cast<int32_t>(e.uAddress));
    cprintf("%s", sTsType(e.wType, converted));
    switch (e.bFormat & 0x7F) {
        case 1: cprintf("32bit cSec "); break;
        case 2: cprintf("32bit Pack "); break;
        case 3: cprintf("ssmmhhDDMMYY "); break;
        default: break;
    }
    cprintf("%s", (e.bFormat & 0x80) ? "POST DEADBANDING" : "EVERY POLL");
}

void vTsHeading() {
    cprintf("\n\n    Poll#  TS@RTDB  Format   Type\n");
    cprintf("    =====  =======  =======  ======\n");
}

// vBodyTs calls this after its size checks, so a refused object leaves no empty node in the model.
TimeStampNode* pNewTs(char* name) {
    TimeStampNode* node = M.db.stamps.append();
    node->lInstance = lCutNumber(name, 6);
    node->lCircuit = lCutNumber(name, 4);
    node->lChannel = lCutNumber(name, 2);
    return node;
}

// The current form of an older entry: the data/save pairs 1/1 and 1/2 stand
// for the string stamp and the counter at 30001, others name poll and address.
TimeStampEntry xConverted(const TsOldEntry& r, size_t i) {
    // For the first entry (i = 0) the pair 1/1 gives poll 1001, address 1 and type 13. For the
    // third (i = 2) the pair 1/2 gives poll 1003, address 30001 and type 4. A pair such as 5/200
    // gives poll 5, address 200 and type 4. The configuration byte is taken over whole, including
    // its post-dead-band bit.
    TimeStampEntry e;
    e.wPoll = static_cast<uint16_t>(1001 + i);
    e.wType = 4;
    if (r.wData == 1 && r.wSave == 1) {
        e.uAddress = 1;
        e.wType = 13;
    } else if (r.wData == 1 && r.wSave == 2) {
        e.uAddress = 30001;
    } else {
        e.wPoll = r.wData;
        e.uAddress = r.wSave;
    }
    e.bFormat = r.bConfig;
    return e;
}

}  // namespace

// ================================================================ decoders

void vSetupRtdb(char* name, ObjectBytes object, RtdbNode* node, std::vector<RtEntry>* shown) {
    // The copy must be made before vFillRtdb, which cuts the numbers out of name.
    const NameCopy copy(name);
    const Table t = xCheckedTable(copy.s, object, 0, RT_RECORD);
    std::vector<RtEntry> entries = aEntries<RtEntry>(object, 4, t.uEntries);
    vFillRtdb(name, entries, node);
    // Handed over after vFillRtdb so that BLOB entries carry their rank as address. The entries
    // are still in table order and include those with a zero count, unlike the node's records.
    if (shown) *shown = std::move(entries);
}

namespace {

void vDbndNames(char* name, DeadbandNode* node) {
    node->lInstance = lCutNumber(name, 6);
    node->lCircuit = lCutNumber(name, 4);
    node->lChannel = lCutNumber(name, 2);
}

// Orders by field and then by offset. vSetupLinDbnd compares neighbours when it looks for
// overlaps, so it depends on this order, and of two entries with the same field and offset the one
// that came first in the table survives.
void vSortDbnd(std::vector<DeadbandEntry>& v) {
    std::stable_sort(v.begin(), v.end(), [](const DeadbandEntry& a, const DeadbandEntry& b) {
        return a.uField != b.uField ? a.uField < b.uField : a.uOffset < b.uOffset;
    });
}

}  // namespace

// Short layout: the 16-bit values are widened as they stand, and overlapping entries stay in the
// table. Overlaps are removed in vSetupLinDbnd and not here.
void vSetupDbnd(char* name, ObjectBytes object, DeadbandNode* node) {
    const NameCopy shown(name);
    vDbndNames(name, node);
    const Table t = xCheckedTable(shown.s, object, 0, DBND_SHORT_RECORD);
    node->entries.clear();
    for (const DbndShortEntry& e : aEntries<DbndShortEntry>(object, 4, t.uEntries))
        node->entries.push_back({e.wField, e.wOffset, e.wCount, e.wValue});
    vSortDbnd(node->entries);
    // 16 bytes are four 32-bit words: field, offset, count and value.
    node->uEntryBytes = static_cast<uint32_t>(16 * node->entries.size());
}

// Turns a dead-band text into the 32-bit value word, in one of three ways. "2.5" contains a point
// and becomes the float -2.5, word 0xC0200000. "25" becomes the integer 25. "-25" has two digits
// and becomes the float 10 * 25 / 10^4 = 0.025.
uint32_t uDbndValueWord(const char* text, size_t width) {
    const std::string s = sField(reinterpret_cast<const uint8_t*>(text), width);
    uint32_t word = 0;
    // The point has to be looked for first, since strtoll would read "2.5" as 2 and lose the
    // fraction.
    if (s.find('.') != std::string::npos) {
        // A real number is stored negated: a positive text sets bit 31.
        const float f = static_cast<float>(-std::strtod(s.c_str(), nullptr));
        std::memcpy(&word, &f, 4);
        return word;
    }
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    // Integers that need more than 32 bits are held at 0xFFFFFFFF instead of wrapping to a small
    // value. Text without a leading number parses as 0.
    if (v >= 0) return v > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    // -N stands for the fraction 10 N / 10^(2d), d the digits of N.
    const unsigned long long n = static_cast<unsigned long long>(-(v + 1)) + 1;
    int digits = 0;
    for (unsigned long long k = n; k; k /= 10) ++digits;
    const float f = static_cast<float>(10.0 * static_cast<double>(n) / std::pow(10.0, 2.0 * digits));
    std::memcpy(&word, &f, 4);
    return word;
}

// String layout: the values are converted by uDbndValueWord, the entries sorted, and those that
// start inside a kept entry of the same field removed. The byte count is set last, so it matches
// what is left.
void vSetupLinDbnd(char* name, ObjectBytes object, DeadbandNode* node) {
    const NameCopy shown(name);
    vDbndNames(name, node);
    const Table t = xCheckedTable(shown.s, object, 0, DBND_TEXT_RECORD);
    std::vector<DeadbandEntry>& v = node->entries;
    v.clear();
    for (const DbndTextEntry& e : aEntries<DbndTextEntry>(object, 4, t.uEntries))
        v.push_back({e.wField, e.wOffset, e.wCount, uDbndValueWord(e.acValue, DBND_TEXT_WIDTH)});
    vSortDbnd(v);

    bool deleted = false;
    // The index does not move after a deletion, because the next entry slides into place i and has
    // to be tested against the same kept entry. With offset 0 and count 10 kept, entries of that
    // field at offsets 4 and 8 both go, while one at offset 10 only touches the range and stays.
    for (size_t i = 1; i < v.size();) {
        const DeadbandEntry& prev = v[i - 1];
        if (v[i].uField == prev.uField && v[i].uOffset < prev.uOffset + prev.uCount) {
            // The message has to come before the erase, which replaces v[i]. Bit 31 is masked in
            // the printed value, so a negated real shows as its positive bit pattern.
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

namespace {

// The blocking entries inside the object, sorted by start (equal starts in
// their order).
std::vector<BtEntry> aSortedBlocks(ObjectBytes object, const Table& t) {
    // Used both for the node and for the report. The report sorts the object's entries afresh and
    // so shows the original start addresses, including those of blocks that vSetupBlocking has
    // marked as dropped.
    std::vector<BtEntry> v = aEntries<BtEntry>(object, 4, t.uEntries);
    std::stable_sort(v.begin(), v.end(), [](const BtEntry& a, const BtEntry& b) { return a.wStart < b.wStart; });
    return v;
}

}  // namespace

void vSetupBlocking(char* name, ObjectBytes object, BlockNode* node) {
    const NameCopy shown(name);
    node->lInstance = lCutNumber(name, 6);
    node->lCircuit = lCutNumber(name, 4);
    node->lChannel = lCutNumber(name, 2);
    const Table t = xCheckedTable(shown.s, object, 0, BT_RECORD);
    std::vector<BlockEntry>& v = node->blocks;
    v.clear();
    for (const BtEntry& e : aSortedBlocks(object, t)) v.push_back({e.wStart, e.wCount, 0xC0});
    for (size_t i = 1; i < v.size(); ++i) {
        BlockEntry& prev = v[i - 1];
        // Here the earlier block loses, unlike the dead bands, where the later entry goes. Starts
        // 1, 5 and 20 with counts 10, 3 and 1: 1 + 10 is past 5, so the first block is dropped; 5
        // + 3 is not past 20, so the second stays. Marking the earlier block leaves v[i] intact
        // for the next comparison. Blocks that just touch do not overlap.
        if (prev.uStart + prev.uCount > v[i].uStart) {
            vDbg("ERROR: DataBlocking overlap @ %d by %d\n", static_cast<int>(v[i].uStart),
                 static_cast<int>(prev.uStart));
            prev.uStart = BLOCK_DROPPED;
        }
    }
    // Dropped blocks are not erased. The second sort moves them to where BLOCK_DROPPED ranks among
    // the starts, and they still count in uBlockBytes, at three 32-bit words a block.
    std::stable_sort(v.begin(), v.end(), [](const BlockEntry& a, const BlockEntry& b) { return a.uStart < b.uStart; });
    node->uBlockBytes = static_cast<uint32_t>(12 * v.size());
}

void vSetupTCHost(char* name, ObjectBytes object, TCHostNode* node) {
    const NameCopy shown(name);
    node->lTable = lCutNumber(name, 4);
    node->lClient = lCutNumber(name, 2);
    // When the object is too short the node keeps its table and client numbers, with the other
    // fields at their defaults and no hosts.
    if (object.size() < HC_FIXED) {
        vReportError("\nERROR: @@%s@@ has %zu bytes, its record needs %zu; not configured\n", shown.s,
                     object.size(), HC_FIXED);
        return;
    }
    ByteReader r(object);
    // The reads have to stay in this order, as the reader simply moves on. The widths 30 + 16 + 16
    // + 2 + 2 + 4 + 2 add up to 72, which is where the length word of the host table is read
    // below.
    vCopyText(node->acDial, r.sFixed(30));
    vCopyText(node->acConnect, r.sFixed(16));
    vCopyText(node->acFailure, r.sFixed(16));
    node->uDropMode = r.u16();
    node->uMsgFlags = r.u16();
    node->uAdaptorDelay = r.u32();
    node->uHostPort = r.u16();
    const Table t = xCheckedTable(shown.s, object, 72, HC_HOST);
    size_t n = t.uEntries;
    // The table is first cut to what the object holds and then to HC_MAX_HOSTS, so n is within
    // both limits and uHostCount equals the size of hosts.
    if (n > HC_MAX_HOSTS) {
        vReportError("\nERROR: @@%s@@ has %zu hosts, the table holds %zu; the rest dropped\n", shown.s, n,
                     HC_MAX_HOSTS);
        n = HC_MAX_HOSTS;
    }
    node->hosts = aEntries<TCHostEntry>(object, HC_FIXED, n);
    node->uHostCount = static_cast<uint32_t>(n);
}

void vSetupSosMod(char* name, ObjectBytes object, SosNode* node) {
    const NameCopy shown(name);
    // The offsets are one higher than for "rt" or "db" because the keyword "sos" has three
    // letters. Four-letter keywords such as "init" and "tags" use 8, 6 and 4.
    node->lInstance = lCutNumber(name, 7);
    node->lCircuit = lCutNumber(name, 5);
    node->lChannel = lCutNumber(name, 3);
    node->object.clear();
    if (object.size() < 4) {
        node->uBytes = 0;
        vDbg("Sos %d has %d bytes\n", node->lInstance, 0);
        return;
    }
    // The first word is taken as a length whatever the layout. For the fixed records without one
    // it is really data, and the value is then usually cut down to the bytes that follow it.
    uint32_t bytes = uWordAt(object, 0);
    const size_t fit = object.size() - 4;
    if (bytes > fit) {
        // The fixed HART and RDAC records have no length word; only a real table is worth a line.
        if (object.size() != 4 && object.size() != 10 && object.size() != 12)
            vReportError("\nERROR: @@%s@@ table of %u bytes runs past the object of %zu bytes; %zu bytes kept\n",
                         shown.s, bytes, object.size(), fit);
        bytes = static_cast<uint32_t>(fit);
    }
    node->uBytes = bytes;
    // The copy includes the length word, which pTable steps over. For a capped table that copied
    // word still has the announced length, and uBytes tells how many table bytes there are.
    node->object.resize(4 + static_cast<size_t>(bytes));
    ByteReader(object).bBytes(node->object.data(), node->object.size());
    vDbg("Sos %d has %d bytes\n", node->lInstance, static_cast<int>(bytes));
}

// ================================================================ bodies

void vBodyRtdb(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    RtdbNode* node = M.db.rtdbs.append();
    std::vector<RtEntry> shown;
    // Decoding runs in both output modes; the abbreviated mode leaves out the printout alone. The
    // entries come back in shown because the records no longer have the table's order or its empty
    // rows.
    vSetupRtdb(o.name, o.bytes(), node, &shown);
    if (abbr) return;

    vReportHeader(o);
    cprintf("\n\n    Count         Data-Type Address");
    cprintf("\n    =====  ================ =======");
    const Table t = xTable(o.bytes(), 0, RT_RECORD);
    const size_t rows = uReportRows(t.uLength, RT_RECORD, shown.size());
    for (size_t i = 0; i < rows; ++i) {
        const RtEntry& e = shown[i];
        cprintf("\n    %5d ", e.wCount);
        cprintf("%7s", (e.wType & RT_NON_RBE) ? "Non-RBE" : " ");
        if (const char* c = xRtType(e.wType & 0x7F).caption) cprintf("%s", c);
        cprintf(" %7u", e.wAddress);
    }
    cprintf("\n    ------------------------\n");
}

void vBodyDbnd(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    DeadbandNode* node = M.db.dbnds.append();
    // The layout is not marked in the object; the configured customer name decides it. No name, or
    // the one name compared here in any letter case, selects numeric values, and other names
    // select 16-bit fields followed by a text value.
    const bool shortForm = S._sCustomer.empty() || strcasecmp(S._sCustomer.c_str(), "Drummel") == 0;
    if (shortForm)
        vSetupDbnd(o.name, o.bytes(), node);
    else
        vSetupLinDbnd(o.name, o.bytes(), node);
    if (abbr) return;

    vReportHeader(o);
    cprintf("\n\n    Field Offset Count Value");
    cprintf("\n    ===== ====== ===== =====");
    // The printout has to use the same record size as the decoder above, or its rows would be read
    // from the wrong offsets. It reads the object again and so shows the table's order, before
    // sorting and removal of overlaps.
    const size_t esz = shortForm ? DBND_SHORT_RECORD : DBND_TEXT_RECORD;
    const Table t = xTable(o.bytes(), 0, esz);
    const size_t rows = uReportRows(t.uLength, esz, t.uEntries);
    if (shortForm) {
        for (const DbndShortEntry& e : aEntries<DbndShortEntry>(o.bytes(), 4, rows))
            cprintf("\n    %5d %6d %5d %5u", e.wField, e.wOffset, e.wCount, e.wValue);
    } else {
        for (const DbndTextEntry& e : aEntries<DbndTextEntry>(o.bytes(), 4, rows))
            cprintf("\n    %5d %6d %5d %s", e.wField, e.wOffset, e.wCount, e.sValue().c_str());
    }
    cprintf("\n    -------------------------\n");
}

void vBodyInit(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    const NameCopy shown(o.name);
    InitValueNode* node = M.db.inits.append();
    node->lInstance = lCutNumber(o.name, 8);
    node->lCircuit = lCutNumber(o.name, 6);
    node->lChannel = lCutNumber(o.name, 4);

    const Table t = xCheckedTable(shown.s, o.bytes(), 0, INIT_RECORD);
    // A capped table keeps only whole records inside the object.
    node->uBytes = t.bCapped ? static_cast<uint32_t>(t.uEntries * INIT_RECORD) : t.uLength;

    // Sorted by first address, equal addresses in their order; an entry
    // starting inside the one kept before it goes.
    std::vector<InitValueEntry> v = aEntries<InitValueEntry>(o.bytes(), 4, t.uEntries);
    std::stable_sort(v.begin(), v.end(),
                     [](const InitValueEntry& a, const InitValueEntry& b) { return a.uAddress < b.uAddress; });
    size_t removed = 0;
    std::vector<InitValueEntry>& kept = node->entries;
    kept.clear();
    for (const InitValueEntry& e : v) {
        // With address 100 and count 3 kept, an entry at 102 is dropped and one at 103 stays. The
        // sum is made in 64 bits, as it could wrap for addresses near the top of the 32-bit range.
        // Comparing with the last kept entry means a dropped one does not push out its successors.
        if (!kept.empty() && e.uAddress < static_cast<uint64_t>(kept.back().uAddress) + kept.back().wCount) {
            vDbg("ERROR: Remove Duplicate InitVal %d(%d)\n\r", static_cast<int32_t>(kept.back().uAddress),
                 kept.back().wCount);
            ++removed;
        } else {
            kept.push_back(e);
        }
    }
    // The bytes of the removed records come off so that the length fits the entries. Five records
    // of 38 bytes are 190 bytes, and with two removed 114 remain.
    node->uBytes -= static_cast<uint32_t>(removed * INIT_RECORD);
    if (abbr) return;

    vReportHeader(o);
    cprintf("\n\n    RtdbAddr  Count   Value (%d/%d Rows)\n", static_cast<int>(kept.size()), static_cast<int>(removed));
    cprintf("    ========  =====  =============\n");
    for (const InitValueEntry& e : kept) {
        cprintf("\n   %7d %5d  ", static_cast<int32_t>(e.uAddress), e.wCount);
        cprintf("%s", sField(e.abText.data(), e.abText.size()).c_str());
    }
    cprintf(CLOSE64);
}

void vBodyBlocking(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    // The table is examined before a node is appended, so an object without usable entries leaves
    // nothing in M.db.blocks.
    const Table t = xTable(o.bytes(), 0, BT_RECORD);
    if (t.uEntries == 0) {
        // A table that states a length of zero gets the message about being empty and no other.
        // The capped message is added when entries were announced but none fits, or when the
        // length word is missing.
        if (t.uAnnounced != 0 || t.bNoLength) vReportCapped(o.name, t, o.uSize);
        cprintf("\nERROR: empty blocking Table @@%s@@\n", o.shown);
        o.bSkipPause = true;
        return;
    }
    BlockNode* node = M.db.blocks.append();
    vSetupBlocking(o.name, o.bytes(), node);
    if (abbr) return;

    vReportHeader(o);
    cprintf("\n\n\n\n\n      Address     Count");
    cprintf("\n    ========= =========");
    const std::vector<BtEntry> sorted = aSortedBlocks(o.bytes(), t);
    const size_t rows = uReportRows(t.uLength, BT_RECORD, sorted.size());
    for (size_t i = 0; i < rows; ++i) cprintf("\n    %9d %9d", sorted[i].wStart, sorted[i].wCount);
    cprintf("\n    -------------------\n");
}

void vBodyLoadStore(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    // There is one set of load/store fields and not a list, so a further "ls" object replaces the
    // one before it. The bytes are kept whole, including a tail that is no full word and that the
    // printout leaves out.
    M.db.wLsFileSize = o.uSize;
    M.db.sLsFileName = std::string(o.name, strnlen(o.name, 12));
    M.db.lsFile.assign(o.bytes().begin(), o.bytes().end());
    if (abbr) return;

    vReportHeader(o);
    cprintf("\n\n\n\n\n        Param00 Param01 Param02 Param03 Param04 Param05 Param06 Param07");
    cprintf("\n        Param08 Param09 Param10 Param11 Param12 Param13 Param14 Param15");
    cprintf("\n    ========= =========\n");
    ByteReader r(o.bytes());
    const size_t words = o.uSize / 4;
    for (size_t i = 0; i < words; ++i) {
        // Rows are counted from the end so that the last one is full. With 20 words the labels
        // come before words 4 and 12, and the first four words stand ahead of the first label.
        if ((words - i) % 8 == 0) cprintf("\n  %3d:", static_cast<int>(i));
        cprintf(" %7d", r.i32());
    }
    cprintf("\n    -------------------\n");
}

void vBodySegment(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    // The header opens the report even when the object is refused.
    if (!bBodyFits(o, 4, vRefuseShort)) return;
    if (!abbr) vReportHeader(o);
    const ObjectBytes p = o.bytes();
    const size_t size = p.size();

    // "rt" and the name's characters 2-9 give the RTU; the rest is the instance.
    char rtName[13] = "rt";
    // At most 8 characters are copied behind "rt", so the text is closed by the zeros rtName
    // started with. vFillRtdb can then cut its numbers as it does for an "rt" object.
    std::memcpy(rtName + 2, o.name + 1, std::min<size_t>(strnlen(o.name + 1, 11), 8));
    int32_t instance = strnlen(o.name, 12) > 9 ? lNameNumber(o.name, 9) : 0;
    if (instance <= 0) instance = 1;  // no instance: the first block of 300
    // Keeps 300 * instance inside a signed 32-bit integer in the next statement.
    instance = std::min<int32_t>(instance, 0x7FFFFFFF / 300);
    // Instances own 300 addresses apiece: instance 1 starts at 1, instance 2 at 301 and instance 3
    // at 601.
    const int32_t first = 300 * instance - 299;
    if (!abbr) cprintf("\n  Segment Database Instance %d, Address=%d ", instance, first);

    enum class Form { Short, Text, TextRbe } form;
    const uint32_t L = uWordAt(p, 0);
    size_t at = 4, esz = SEG_SHORT_RECORD;
    uint32_t length = L;
    // A length word at offset 0 that accounts for the rest of the object means a table without
    // RBE. The sum is made in 64 bits so that a huge length cannot wrap and match by chance.
    if (static_cast<uint64_t>(L) + 4 == size) {
        form = (L % SEG_TEXT_RECORD == 0 && bStringDeadbands(p)) ? Form::Text : Form::Short;
    } else {
        form = Form::TextRbe;
        // In this form the RBE flag comes first and the length word stands at offset 2. An object
        // of fewer than 6 bytes has no room for it and gives no records.
        length = size >= SEG_TEXT_TABLE ? uWordAt(p, 2) : 0;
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
                cprintf("uses RBE (%s), 16 char String Deadband ", xAt(p, 0).u8() ? "YES" : "NO");
                break;
        }
    }

    // Records whose count and type bytes lie inside the object; a text that
    // reaches past the end is read up to the end.
    size_t n = length / esz;
    // Records are counted by their first two bytes. In the Text form L counts from offset 4 while
    // the records start at 6, so the last text runs two bytes past the end. With L = 36 and size
    // 40 the records stand at 6 and 24, and (40 - 6 - 2) / 18 + 1 = 2 keeps both.
    const size_t fit = size >= at + 2 ? (size - at - 2) / esz + 1 : 0;
    if (n > fit) {
        vReportError("\nERROR: @@%s@@ table of %u bytes runs past the object of %zu bytes; %zu entries kept\n",
                     o.shown, length, size, fit);
        n = fit;
    }

    // The records in the field-table form, addressed from the segment's first point on.
    std::vector<RtEntry> entries(n);
    // Segment records store no address; it follows from the counts before them. Starting at 301
    // with counts 10 and 20, the records get 301 and 311, and the next one would get 331. A zero
    // count leaves the address as it is.
    uint32_t address = static_cast<uint32_t>(first);
    for (size_t i = 0; i < n; ++i) {
        ByteReader r = xAt(p, at + i * esz);
        entries[i].wCount = r.u8();
        entries[i].wType = r.u8();
        entries[i].wAddress = static_cast<uint16_t>(address);
        address += entries[i].wCount;
    }

    if (!abbr) {
        cprintf("\n\n    Point-Count Data-Format Deadband");
        cprintf("\n    =========== =========== ========");
        const size_t rows = std::min(n, uReportRows(length, esz, n));
        for (size_t i = 0; i < rows; ++i) {
            const size_t off = at + i * esz;
            // The entries do not hold the dead band, so it is read again from the object, just
            // behind the count and type bytes.
            ByteReader r = xAt(p, off + 2);
            cprintf("\n    %11d ", entries[i].wCount);
            cprintf("%s", sSegmentType(entries[i].wType));
            if (form == Form::Short)
                cprintf("%8u", r.u16());
            else
                cprintf("%s", std::string(r.sFixed(std::min(SEG_TEXT_WIDTH, size - off - 2))).c_str());
            cprintf("  [ %2d - %d - %4d ]", entries[i].wCount, entries[i].wType, entries[i].wAddress);
        }
        cprintf("\n    -------------------------\n");
    }

    RtdbNode*& seg = M.db.pSegment;
    // The first segment object creates the shared node and gives it its instance, circuit and
    // channel. The pointer is kept while other databases are appended to the same list, so
    // NodeList has to leave its nodes where they are.
    if (!seg) {
        seg = M.db.rtdbs.append();
        vFillRtdb(rtName, entries, seg);
        return;
    }
    // Later segments are decoded into a temporary node, because vFillRtdb clears the records and
    // counts of the node it is given.
    RtdbNode tmp;
    vFillRtdb(rtName, entries, &tmp);
    seg->records.insert(seg->records.end(), tmp.records.begin(), tmp.records.end());
    seg->uPointCount += tmp.uPointCount;
    seg->uRecordCount += tmp.uRecordCount;
    // Segment objects may arrive in any address order, so the joined records are sorted again. The
    // byte count below is taken from the total that has just been raised.
    vSortRecords(seg->records);
    seg->uRecordBytes = 24 * seg->uRecordCount;
}

void vBodyTs(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    const NameCopy shown(o.name);
    if (!bBodyFits(o, 4, vRefuseShort)) return;
    const ObjectBytes p = o.bytes();

    if (uWordAt(p, 0) == TS_CURRENT_MARK) {
        // Behind the mark comes the table's length word, so the current form needs 8 bytes before
        // its entries begin.
        if (!bBodyFits(o, 8, vRefuseShort)) return;
        TimeStampNode* node = pNewTs(o.name);
        const Table t = xCheckedTable(shown.s, p, 4, TS_RECORD);
        node->entries = aEntries<TimeStampEntry>(p, 8, t.uEntries);
        node->uBytes = t.bCapped ? static_cast<uint32_t>(t.uEntries * TS_RECORD) : t.uLength;
        if (abbr) return;
        vReportHeader(o);
        vTsHeading();
        const size_t rows = uReportRows(t.uLength, TS_RECORD, t.uEntries);
        for (size_t i = 0; i < rows; ++i) vTsRow(node->entries[i], false);
        cprintf(CLOSE64);
        return;
    }

    // The older layout becomes a table of the current form.
    const Table t = xCheckedTable(shown.s, p, 0, TS_OLD_RECORD);
    TimeStampNode* node = pNewTs(o.name);
    const std::vector<TsOldEntry> old = aEntries<TsOldEntry>(p, 4, t.uEntries);
    node->entries.clear();
    for (size_t i = 0; i < old.size(); ++i) node->entries.push_back(xConverted(old[i], i));
    // The announced length counted records of the older size, so the node's length is worked out
    // anew from the converted entries.
    node->uBytes = static_cast<uint32_t>(TS_RECORD * node->entries.size());
    if (abbr) return;

    // The older layout is printed twice: the converted table first, ahead of the report header,
    // and then the fields as the object stores them.
    vTsHeading();
    for (const TimeStampEntry& e : node->entries) vTsRow(e, true);
    vReportHeader(o);
    cprintf("\n\n    DataField SaveField SaveOffset Configuration");
    cprintf("\n    ========= ========= ========== =================================");
    // The low 16 bits are taken as unsigned here, unlike in uReportRows, so lengths from 0x8000 to
    // 0xFFFF still show their rows.
    const size_t rows = std::min(static_cast<size_t>((t.uLength & 0xFFFF) / TS_OLD_RECORD), old.size());
    for (size_t i = 0; i < rows; ++i) {
        const TsOldEntry& r = old[i];
        cprintf("\n    %9d %9d %10d ", r.wData, r.wSave, r.wOffset);
        switch (r.bConfig & 0x7F) {
            case 1: cprintf("32bit mSeconds  "); break;
            case 2: cprintf("32bit Pack Time "); break;
            case 3: cprintf("6word S,M,D,M,Y "); break;
            default: break;
        }
        cprintf("%s", (r.bConfig & 0x80) ? " Post-Deadband" : " Every RTDB Write");
    }
    cprintf(CLOSE64);
}

void vBodyVnames(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    const NameCopy shown(o.name);
    if (!bBodyFits(o, VNAMES_FIXED, vRefuseShort)) return;
    const ObjectBytes p = o.bytes();
    VarNode* node = M.db.vars.append();
    node->lPod = lCutNumber(o.name, 8);
    node->lChannel = lCutNumber(o.name, 6);
    vCopyText(node->acPodName, xAt(p, 0).sFixed(sizeof node->acPodName - 1));
    // The password field starts at 33, behind the 32 name characters and one more byte. Its 8
    // characters and one more byte lead up to the length word at 42.
    vCopyText(node->acPodPasswd, xAt(p, 33).sFixed(sizeof node->acPodPasswd - 1));

    // Entries are walked while their offset is below the length; those that
    // do not lie wholly inside the object are cut off, and the length with them.
    uint32_t length = uWordAt(p, 42);
    const size_t fit = (o.uSize - VNAMES_FIXED) / VNAMES_ENTRY;
    // Rounded up, since an entry counts as soon as its offset is below the length. A length of 30
    // gives (30 + 27) / 28 = 2 entries, at offsets 0 and 28. If just one fits, the length is cut
    // to 28.
    size_t n = (static_cast<size_t>(length) + VNAMES_ENTRY - 1) / VNAMES_ENTRY;
    if (n > fit) {
        vReportError("\nERROR: @@%s@@ table of %u bytes runs past the object of %u bytes; %zu entries kept\n",
                     shown.s, length, o.uSize, fit);
        n = fit;
        length = static_cast<uint32_t>(n * VNAMES_ENTRY);
    }
    node->uTableBytes = length;
    node->aliases = aEntries<VarAlias>(p, VNAMES_FIXED, n);

    if (!abbr) {
        vReportHeader(o);
        cprintf("\n\n  Channel   : %d\n\r  Instance  : %d (%d)", node->lChannel, node->lPod & 0x7FFF, node->lPod);
        cprintf("\n  POD Name  : %s\n\r  Password  : ?Hidden?", node->acPodName);
        cprintf("\n\n     RtdbAddr : Alias-Name         : Changeable?");
        cprintf("\n     ========   ===================  ===========");
    }
    // The aliases are cleaned in abbreviated output too, because the model keeps the result. The
    // test of abbr must therefore stay behind the two conversions.
    for (VarAlias& a : node->aliases) {
        std::erase(a.sAlias, ' ');
        for (char& c : a.sAlias)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (abbr) continue;
        cprintf("\n     %6d : %19s : ", a.lRegister, a.sAlias.c_str());
        switch (const unsigned mode = a.uMode & 0xFF) {
            case 0: cprintf("No"); break;
            case 1: cprintf("Write to DBM"); break;
            case 2: cprintf("Write to RTU"); break;
            default: cprintf("Unknown 0x%x?", mode); break;
        }
    }
    if (!abbr) cprintf(CLOSE64);
}

namespace {

// The name-field length of a tag table, which is not stored: count back
// from the table's end over the last name's padding and text, then trim by
// the table's length. Zero or less when the table tells none.
int64_t lTagNameLength(const std::vector<uint8_t>& T) {
    // With two records of 4 + 8 bytes, the last name being "PUMP" and four NULs, the walk passes
    // the NULs and the text and stops at the zero high byte of the record's word: k = 8. 24 % 12
    // is 0, so the length is 8. Tag words below 100000 have a zero high byte, which is what ends
    // the walk.
    const int64_t L = static_cast<int64_t>(T.size());
    int64_t k = 0;
    bool found = false;
    // Stopping at index 4 keeps the first record's word out of the count when the table holds a
    // single record.
    for (int64_t i = L - 1; i > 3; --i, ++k) {
        if (!found) {
            if (T[static_cast<size_t>(i)]) found = true;
        } else if (T[static_cast<size_t>(i)] < 0x20 || T[static_cast<size_t>(i)] >= 0x80) {
            break;
        }
    }
    // The divisor is at least 4, so a table too short to be walked cannot divide by zero. It gives
    // zero or a negative result, which vBodyTags refuses.
    return k - static_cast<int64_t>(static_cast<uint64_t>(L) % static_cast<uint64_t>(k + 4));
}

}  // namespace

void vBodyTags(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    const NameCopy shown(o.name);
    if (!bBodyFits(o, 4, vRefuseShort)) return;
    uint32_t L = uWordAt(o.bytes(), 0);
    if (L > o.uSize - 4) {
        vReportError("\nERROR: @@%s@@ table of %u bytes runs past the object of %u bytes; %u bytes kept\n", shown.s, L,
                     o.uSize, o.uSize - 4);
        L = o.uSize - 4;
    }
    std::vector<uint8_t> table(L);
    xAt(o.bytes(), 4).bBytes(table.data(), table.size());

    // An empty table takes over the length of the run and still gets a node, with no records.
    // Tables that are refused below return before the append and leave none.
    int64_t nameLen = M.db.uTagNameLength;
    if (L > 0) {
        nameLen = lTagNameLength(table);
        // The upper limit makes the name length and the record size, four bytes more, both fit in
        // 16 bits.
        if (nameLen <= 0 || nameLen > 0xFFFF - 4) {
            vReportError("\nERROR: @@%s@@ has no tag-name length (%lld); skipped\n", shown.s,
                         static_cast<long long>(nameLen));
            return;
        }
        // Every tag record of the run shares one name-field length.
        if (M.db.uTagNameLength != 0 && nameLen != M.db.uTagNameLength) {
            vReportError("\nERROR: @@%s@@ tag names of %lld bytes, earlier tags of %u; skipped\n", shown.s,
                         static_cast<long long>(nameLen), M.db.uTagNameLength);
            return;
        }
    }

    TagNode* node = M.db.tags.append();
    node->lInstance = lCutNumber(o.name, 8);
    node->lCircuit = lCutNumber(o.name, 6);
    node->lChannel = lCutNumber(o.name, 4);
    const uint16_t N = static_cast<uint16_t>(nameLen);
    const size_t rec = static_cast<size_t>(N) + 4;
    // An empty table must not set the shared length: it would store whatever it inherited, and the
    // first table with records is the one that decides.
    if (L > 0) M.db.uTagNameLength = N;
    // Only whole records: a short tail is no tag.
    const size_t records = L > 0 ? L / rec : 0;
    ByteReader r(table);
    node->records.resize(records);
    for (TagRecord& t : node->records) t.bRead(r, N);
    vTagNameShellSort(node->records);

    if (!abbr) {
        vReportHeader(o);
        cprintf("\n\n  RtdbAddr : TagName");
        cprintf("\n  ========   =======");
    }
    // A name that is empty or led by a blank is no tag; blanks and commas
    // inside a name would break the tag files.
    std::erase_if(node->records, [](const TagRecord& t) {
        // Compared as unsigned, so control characters count as blanks here but a name that starts
        // with a byte of 0x80 or more is not taken for a negative value and dropped.
        return t.sName.empty() || static_cast<uint8_t>(t.sName[0]) <= ' ';
    });
    for (TagRecord& t : node->records) {
        for (char& c : t.sName) {
            // "PUMP 1,A" becomes "PUMP_1^A". This is done in both output modes, since the names
            // stay in the model.
            if (c == ' ') c = '_';
            else if (c == ',') c = '^';
        }
        if (!abbr) cprintf("\n     %6d : %s", static_cast<int32_t>(t.uWord), t.sName.c_str());
    }
    // Counted after the unnamed records are gone, so the length agrees with records.size().
    node->uBytes = static_cast<uint32_t>(node->records.size() * rec);
    if (!abbr) cprintf(CLOSE64);
}

void vBodyTCHost(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    if (!bBodyFits(o, HC_FIXED, vRefuseShort)) return;
    TCHostNode* node = M.db.tcHosts.append();
    vSetupTCHost(o.name, o.bytes(), node);
    if (abbr) return;

    vReportHeader(o);
    cprintf("  < TermClient(%d/%d) Host Connect Table >\n", node->lClient, node->lTable);
    cprintf("\n    Dialing String  : %s", node->acDial);
    cprintf("\n    Connect Message : %s", node->acConnect);
    cprintf("\n    Failure Message : %s", node->acFailure);
    static const char* const kDrop[] = {"Never", "+++", "DCD Input goes low", "Either +++ or DCD Input goes low"};
    cprintf("\n    Drop Connect on : %s", node->uDropMode < 4 ? kDrop[node->uDropMode] : "???");
    static const char* const kMsg[] = {"No message sent", "Only to Serial Port", "To Serial and TCP/IP Ports", "????"};
    // The mask leaves an index of 0 to 3, which the four texts cover. Bit 2 is separate: a value
    // of 6 prints the text for both kinds of port and then the linefeed note.
    cprintf("\n    Success/Fail Msg: %s", kMsg[node->uMsgFlags & 3]);
    if (node->uMsgFlags & 4) cprintf(" w/ Linefeed");
    cprintf("\n    Adaptor Delay   : %d sec between changes", static_cast<int32_t>(node->uAdaptorDelay));
    cprintf("\n    Host Port Numb. : %d", static_cast<int>(node->uHostPort));
    cprintf("\n    Number of Hosts : %d", static_cast<int>(node->uHostCount));
    for (const TCHostEntry& h : node->hosts) {
        cprintf("\n       Host IP & Adaptor Name : %d.%d.%d.%d", h.abIp[0], h.abIp[1], h.abIp[2], h.abIp[3]);
        cprintf(" %s", h.sAdaptor.c_str());
    }
}

void vBodySos(UffObject& o) {
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    if (!abbr) vReportHeader(o);
    SosNode* node = M.db.sosMods.append();
    vSetupSosMod(o.name, o.bytes(), node);
    if (abbr) return;

    const ObjectBytes p = o.bytes();
    const size_t size = p.size();
    ByteReader r(p);
    // The printout tells the layouts apart by the object's size: 4 or 10 bytes and 12 bytes are
    // fixed records that start with data. These tests have to come before the first word is read
    // as a length.
    if (size == 4 || size == 10) {
        cprintf("\n\n    HART SOS TABLE");
        cprintf("\n  Cmd Register: %u", r.u16());
        cprintf("\n  Response Reg: %u", r.u16());
        if (size == 10) {
            cprintf("\n  #Timeout4 ID: %u", r.u16());
            // The two words are read into variables first, because C++ does not fix the order in
            // which function arguments are evaluated and the reads could be swapped.
            const unsigned a = r.u16(), b = r.u16();
            cprintf("\n  Reserved    : %u/%u", a, b);
        }
        return;
    }
    if (size == 12) {
        cprintf("\n\n    RDAC/DF1 SOS TABLE");
        for (int i = 0; i < 6; ++i) cprintf("\n  Parameter %d : %u", i + 1, r.u16());
        return;
    }
    const uint64_t T = size >= 4 ? r.u32() : 0;
    // The length must account for the whole object exactly. Anything else is shown as a hex dump,
    // though vSetupSosMod has stored its bytes all the same.
    if (size < 4 || T + 4 != size) {
        cprintf("\n    UNKNOWN SOS TABLE\n");
        vHexDump(p.data(), size);
        return;
    }
    // A length divisible by the Modbus record size is taken as that layout, even if it is a
    // multiple of 6 as well. The remaining lengths are read as 6-byte records.
    if (T % saltrune::rtucfg::ModbusSosRecord::SIZE == 0) {
        cprintf("\n\n          MODBUS/GH SOS TABLE");
        cprintf("\n    Poll TrigAddr TrigVal TxByte #Byte RtdbSrc Control Extra SavAddr");
        cprintf("\n    ==== ======== ======= ====== ===== ======= ======= ===== =======");
        for (size_t i = 0; i < T / saltrune::rtucfg::ModbusSosRecord::SIZE; ++i) {
            saltrune::rtucfg::ModbusSosRecord x;
            x.bRead(r);
            cprintf("\n    %4d %8u %7u %6d %5d %7u ", x.wPoll, x.wTrigAddr, x.wTrigVal, x.wTxByte, x.wBytes,
                    x.wRtdbSrc);
            switch (x.wControl) {
                case 0: cprintf("MemCopy "); break;
                case 1: cprintf("SwapByte"); break;
                case 2: cprintf("SkipMSB "); break;
                case 0xFFFE: cprintf("SkpUneql"); break;
                case 0xFFFF: cprintf("SkipPoll"); break;
                default: cprintf("?%5d? ", x.wControl); break;
            }
            switch (x.wExtra) {
                case 0: cprintf("!Valid"); break;
                case 1: cprintf("ChkLen"); break;
                case 4: cprintf("IncDec"); break;
                default: cprintf("?%4d? ", x.wExtra); break;
            }
            cprintf(" %6u", x.wSavAddr);
        }
        cprintf("\n    -----------------------------------------------------------------\n");
        return;
    }
    cprintf("\n\n          GE SRTP SOS TABLE");
    cprintf("\n    Poll Control");
    cprintf("\n    ==== ==========================================");
    for (size_t i = 0; i < T / 6; ++i) {
        // A record is one poll byte, two 16-bit words and one mode byte, 6 bytes in all. The mode
        // comes last but decides how the two words are printed, so the whole record is read before
        // any of it is shown.
        const unsigned poll = r.u8();
        const unsigned value = r.u16(), second = r.u16();
        const unsigned mode = r.u8();
        cprintf("\n    %4d ", poll);
        if (mode == 0)
            cprintf("SKIP if RTDB data @ %05u equals %u", value, second);
        else if (mode == 1)
            cprintf("COPY 0x%02X into TxBuff @ Offset %d", value & 0xFF, second);
        else
            cprintf("COPY 0x%04X into TxBuff @ Offset %d", value, second);
    }
    cprintf("\n    ----------------------------------------------\n");
}

}  // namespace uff
