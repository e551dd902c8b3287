// Slave attachment objects: decoders and bodies.
#include "slaves/decode_attach.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "front/console.hpp"
#include "channel/decode_channel.hpp"
#include "front/report.hpp"
#include "saltrune/wire.hpp"
#include "front/uff_object.hpp"
#include "slaves/slaves_rows.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;

// ------------------------------------------------------------ satt

// Entries of the list: half its signed word count, never past the object.
size_t uSattEntries(const UffObject& o, bool report) {
    ByteReader r(o.pData, o.uSize);
    // The list length is the signed word at offset 2, counted in words, and an entry takes two of
    // them, channel and RTU.
    r.bSeek(2);
    const int words = r.i16();
    // A length of 6 gives 3 entries; an odd one drops its last word, so 5 gives 2. Zero or
    // negative lengths become 0 before the cast, which would turn a negative value into a huge
    // count.
    const size_t n = words > 0 ? static_cast<size_t>(words / 2) : 0;
    // uSize must be at least SATT_FIXED, or the unsigned subtraction wraps; vBodySatt checks that
    // first. For 14 bytes, (14 - 4) / 4 keeps 2 entries.
    const size_t fit = (o.uSize - SATT_FIXED) / SATT_ENTRY;
    if (n <= fit) return n;
    if (report)
        vReportError("\nERROR: @@%s@@ list of %zu entries runs past the object of %u bytes; %zu entries kept\n",
                     o.shown, n, o.uSize, fit);
    return fit;
}

// ------------------------------------------------------------ bacsatt

constexpr const char* kBacTypes[] = {
    "Binary Inputs",  "Binary Outputs", "Binary Values", "Analog Inputs",  "Analog Outputs",
    "Analog Values",  "Multiple Ins",   "Multiple Outs", "Multiple Vals",  "Averages",
    "Loops",          "Life Safe Zone", "Life Safe Pnts", "Commands",      "Notify Classes",
};

// ------------------------------------------------------------ dnpsatt

// Object groups in object order; the node keeps events first, then the static kinds.
constexpr size_t DNP_GROUPS = 10;
// Row numbers of kRows, listed in the node's order. The event rows 6 to 9 run binary, analog,
// counter, frozen counter, the same order as the kinds 0 to 3 in vClassKind.
constexpr size_t kEventGroup[DNP_EVENT_KINDS] = {6, 7, 8, 9};
// The static kinds go binary in, analog in, counter, frozen counter, binary out, analog out, so
// node kind 1 takes object group 2 and node kind 4 takes group 1.
constexpr size_t kStaticGroup[DNP_STATIC_KINDS] = {0, 2, 4, 5, 1, 3};
constexpr size_t DNP_AIEV_GROUP = 7;

struct Group {
    uint32_t uAddress;
    uint16_t wCount;
    uint16_t wVariation;
};

// A reader over the object, placed at off.
ByteReader rAt(const uint8_t* object, size_t objectSize, size_t off) {
    ByteReader r(object, objectSize);
    r.bSeek(off);
    return r;
}

// Group k starts at 8 + 8 * k, behind the address, channel and unit fields: group 0 at byte 8,
// group 9 at bytes 80 to 87. Callers must have checked the object against DNPSATT_FIXED.
Group xGroup(const uint8_t* object, size_t objectSize, size_t k) {
    ByteReader r = rAt(object, objectSize, 8 + 8 * k);  // inside the fixed part
    Group g{};
    g.uAddress = r.u32();
    g.wCount = r.u16();
    g.wVariation = r.u16();
    return g;
}

struct Variation {
    uint16_t code;
    const char* name;
};
// Rows with fewer than four variations leave the remaining entries zeroed, with a null name, which
// sVariation relies on to skip them.
struct GroupRow {
    const char* head;
    Variation v[4];
};

// The row order is the group order of the object, since one k indexes both. Each head takes three
// int arguments in the order address, count, variation; a changed format must keep that, as the
// compiler check is switched off where it is used.
const GroupRow kRows[DNP_GROUPS] = {
    {"\n    01=BinI %8d  %5d %3d", {{1, "-Single Bit Binary Input"}, {2, "-Binary Input with Status"}}},
    {"\n    10=BinO %8d  %5d %3d", {{1, "-Single Bit Binary Output"}, {2, "-Binary Output with Status"}}},
    {"\n    30=AnaI %8d  %5d %3d",
     {{1, "-32 bit Analog Input"}, {2, "-16 bit Analog Input"}, {3, "-32 bit Analog Input w/o Flag"},
      {4, "-16 bit Analog Input w/o Flag"}}},
    {"\n    40=AnaO %8d  %5d %3d", {{1, "-32 bit Analog Output Status"}, {2, "-16 bit Analog Output Status"}}},
    {"\n    20=BCnt %8d  %5d %3d",
     {{1, "-32 bit Binary Counter"}, {2, "-16 bit Binary Counter"}, {5, "-32 bit Binary Counter w/o Flag"},
      {6, "-16 bit Binary Counter w/o Flag"}}},
    {"\n    21=FrzC %8d  %5d %3d",
     {{1, "-32 bit Frozen Counter"}, {2, "-16 bit Frozen Counter"}, {5, "-32 bit Binary Counter w/ Time"},
      {6, "-16 bit Binary Counter w/ Time"}}},
    {"\n    02=BIEv %8d  %5d %3d", {{1, "-Binary In change w/o Time"}, {2, "-Binary In change w/ Time"}}},
    {"\n    32=AIEv %8d  %5d %3d",
     {{1, "-32 Analog Change Event w/o Time"}, {2, "-16 Analog Change Event w/o Time"},
      {3, "-32 Analog Change Event w/ Time"}, {4, "-16 Analog Change Event w/ Time"}}},
    {"\n    22=CIEv %8d  %5d %3d",
     {{1, "-32 Counter Change Event w/o Time"}, {2, "-16 Counter Change Event w/o Time"},
      {5, "-32 Counter Change Event w/ Time"}, {6, "-16 Counter Change Event w/ Time"}}},
    {"\n    23=FCEv %8d  %5d %3d",
     {{1, "-32 Frozen Counter Change Event w/o Time"}, {2, "-16 Frozen Counter Change Event w/o Time"},
      {5, "-32 Frozen Counter Change Event w/ Time"}, {6, "-16 Frozen Counter Change Event w/ Time"}}},
};

// The null-name test keeps code 0 from matching an unused entry and returning null. In row 4, code
// 5 gives the counter without flag, while code 3 is not listed and gives the fallback text.
const char* sVariation(size_t k, uint16_t v) {
    for (const auto& e : kRows[k].v)
        if (e.name && e.code == v) return e.name;
    return "-Disallowed?";
}

// The rows' formats are the literals of kRows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void vGroupRow(const uint8_t* object, size_t objectSize, size_t k) {
    const Group g = xGroup(object, objectSize, k);
    cprintf(kRows[k].head, static_cast<int>(g.uAddress), g.wCount, g.wVariation);
}
#pragma GCC diagnostic pop

const char* sFreeze(int v) {
    switch (v) {
        case 0: return "Local - Specific Points";
        case 1: return "Local - 1st point freezes all";
        case 2: return "Remote - Specific Points";
        case 3: return "Remote - 1st point freezes all";
        default: return "?? Unknown ??";
    }
}

// The index is a bit set: 1 for class 1, 2 for class 2, 4 for class 3. A value of 5 is 1 + 4 and
// names classes 1 and 3.
const char* sUnsolicited(int v) {
    static const char* const names[] = {
        "Master enable unsolicited", "Class 1 enabled",      "Class 2 enabled",      "Class 1 2 _ enabled",
        "Class 3 enabled",           "Class 1 _ 3 enabled",  "Class _ 2 3 enabled",  "All Classes enabled",
    };
    return v >= 0 && v < 8 ? names[v] : "?? Unknown ??";
}

void vClassKind(int kind) {
    switch (kind) {
        case 0: cprintf("Binary Ins  "); break;
        case 1: cprintf("Analog Ins  "); break;
        case 2: cprintf("Countr Ins  "); break;
        case 3: cprintf("FrzCnt Ins  "); break;
        default: cprintf("?? %2d ??   ", kind); break;
    }
}

void vReportDnpAttach(const UffObject& o) {
    const uint8_t* p = o.pData;
    ByteReader r(p, o.uSize);
    const unsigned addr = r.u16();
    const unsigned chan = r.u16();
    // The report reads the object, not the node, so all 32 bits are printed, whereas the node
    // keeps the low 16: 0x00010005 shows as 65541 here and is stored as 5.
    const unsigned unit = r.u32();
    cprintf("\n  %-12s: %u", "Slave Addr.", addr);
    cprintf("\n  %-12s: %u", "Mast Channel", chan);
    cprintf("\n  %-12s: %u", "Remote Unit", unit);
    cprintf("\n    Object   RtdbAddr  Count Variation");
    cprintf("\n    ======   ========  ===== =========");
    for (size_t k = 0; k < DNP_GROUPS; ++k) {
        vGroupRow(p, o.uSize, k);
        cprintf("%s", sVariation(k, xGroup(p, o.uSize, k).wVariation));
    }
    // Byte 88 is the end of the ten groups, 8 + 10 * 8; the two words read here fill the fixed
    // part up to 92.
    r.bSeek(88);
    const int freeze = r.i16();
    const int unsol = r.i16();
    cprintf("\n    %-21s: %s", "Frzn Cntr Frz Method", sFreeze(freeze));
    cprintf("\n    %-24s: %s", "Unsolicitd Event Reports", sUnsolicited(unsol));

    static const char* const heads[DNP_CLASSES] = {
        "\n    << CLASS 1  (60.2)  DNP Object  Start  Count >>",
        "\n    << CLASS 2  (60.3)  DNP Object  Start  Count >>",
        "\n    << CLASS 3  (60.4)  DNP Object  Start  Count >>",
    };
    // The decoder uses the same layout, so the entries listed here are those the node holds; cut
    // or missing lists are reported there.
    const DnpAttachLayout lay = xDnpAttachLayout(p, o.uSize);
    for (size_t c = 0; c < DNP_CLASSES; ++c) {
        cprintf("%s", heads[c]);
        cprintf("\n                        ==========  =====  =====");
        const auto& l = lay.lists[c];
        // Skips the 4-byte count. For a missing list uEntries is 0, and nothing is read through
        // this reader.
        ByteReader e = rAt(p, o.uSize, l.uAt + 4);
        for (size_t i = 0; i < l.uEntries; ++i) {
            const int kind = e.i16();
            const int start = e.i16();
            const int count = e.i16();
            cprintf("\n                        ");
            vClassKind(kind);
            cprintf("%5d  %4d", start, count);
        }
    }
    if (lay.bStrings) {
        ByteReader s = rAt(p, o.uSize, lay.uStringsAt);
        const int addrS = static_cast<int>(s.u32());
        const int num = s.i16();
        const int queue = s.i16();
        cprintf("\n\n   String RTDB Address = %d", addrS);
        cprintf("\n   Numb RTDB Strings   = %d", num);
        cprintf("\n   Num String Event Que= %d", queue);
    }
    cprintf("\n    --------------\n");
}

}  // namespace

// Positions depend on each other: a list can be located only after the one before it has been
// measured. With 6-byte entries, an object of 114 bytes and two counts of 12 give list 0 at 92
// with 2 entries, list 1 at 108 capped to 0 entries, and list 2 missing, because its count word at
// 112 would end at 116.
DnpAttachLayout xDnpAttachLayout(const uint8_t* object, size_t objectSize) {
    DnpAttachLayout lay;
    size_t pos = DNPSATT_FIXED;
    bool ended = objectSize < DNPSATT_FIXED;
    for (auto& l : lay.lists) {
        l.uAt = pos;
        // Once one list is missing, the later ones are marked missing too. Passing this test also
        // guarantees pos + 4 <= objectSize, so the subtraction for fit cannot wrap.
        if (ended || pos + 4 > objectSize) {
            l.bMissing = true;
            ended = true;
            continue;
        }
        l.uBytes = rAt(object, objectSize, pos).u32();
        const size_t announced = l.uBytes / DNP_CLASS_ENTRY;
        const size_t fit = (objectSize - pos - 4) / DNP_CLASS_ENTRY;
        l.uEntries = std::min(announced, fit);
        l.bCapped = announced > fit;
        // The next list begins right after the last whole entry.
        pos += 4 + l.uEntries * DNP_CLASS_ENTRY;
    }
    lay.uStringsAt = pos;
    // Three empty lists put the block at 92 + 3 * 4 = 104, so the object needs 112 bytes to hold
    // it. uStringsAt is set in either case; bStrings must be tested before it is used.
    lay.bStrings = !ended && pos + DNPSATT_STRINGS <= objectSize;
    return lay;
}

void vSetupSlaveAttach(char* name, const uint8_t* object, size_t objectSize, SlaveAttachNode* node) {
    node->uAttach = static_cast<uint32_t>(lCutNumber(name, 6));
    // Must follow the cut at 6: in "satt0103" the first call takes attachment 3 and ends the name
    // at "satt01", so the slave reads as 1 and not as 103.
    node->uSlave = static_cast<uint32_t>(lNameNumber(name, 4));
    ByteReader r(object, objectSize);
    node->xAttach.lSlaveAddr = r.u16();
    r.bSkip(2);
    // An object without a whole first entry keeps channel and RTU 0.
    if (objectSize >= SATT_FIXED + SATT_ENTRY) {
        // The node holds one channel and RTU pair, the first of the list; further entries are only
        // counted and printed by vBodySatt.
        node->xAttach.wChannel = r.u16();
        node->xAttach.wRtu = r.u16();
    }
}

void vSetupBacAttach(char* name, const uint8_t* object, size_t objectSize, BacnetAttachNode* node) {
    node->uAttach = static_cast<uint32_t>(lCutNumber(name, 8));
    node->uSlave = static_cast<uint32_t>(lNameNumber(name, 7));
    node->bRecord = objectSize >= BACSATT_RECORD;
    if (node->bRecord) ByteReader(object, objectSize).bBytes(node->abRecord.data(), node->abRecord.size());
}

void vSetupDnpAttach(char* name, const uint8_t* object, size_t objectSize, DnpAttachNode* node) {
    // Copied before lCutNumber shortens the name, so the error messages below show the whole of
    // it.
    const std::string full(name);
    *node = DnpAttachNode{};
    node->uAttach = static_cast<uint32_t>(lCutNumber(name, 9));
    node->uOutstation = static_cast<uint32_t>(lNameNumber(name, 7));
    if (objectSize < DNPSATT_FIXED) return;
    ByteReader r(object, objectSize);
    node->uAddress = r.u16();
    node->wChannel = r.u16();
    node->wRtu = static_cast<uint16_t>(r.u32() & 0xFFFF);
    r.bSeek(88);
    node->uFreeze = r.u16();
    node->uUnsolicited = r.u16();

    // v runs on through both loops: the variations lie in one array, event groups first and static
    // groups behind them, while counts and addresses have separate arrays.
    size_t v = 0;
    for (size_t i = 0; i < DNP_EVENT_KINDS; ++i) {
        const Group g = xGroup(object, objectSize, kEventGroup[i]);
        node->auVariation[v++] = g.wVariation;
        node->auEventCount[i] = g.wCount;
        node->auEventAddress[i] = g.uAddress;
    }
    for (size_t i = 0; i < DNP_STATIC_KINDS; ++i) {
        const Group g = xGroup(object, objectSize, kStaticGroup[i]);
        node->auVariation[v++] = g.wVariation;
        node->auStaticAddress[i] = g.uAddress;
        node->auStaticCount[i] = g.wCount;
    }

    const DnpAttachLayout lay = xDnpAttachLayout(object, objectSize);
    for (size_t c = 0; c < DNP_CLASSES; ++c) {
        const auto& l = lay.lists[c];
        if (l.bMissing) {
            vReportError("\nERROR: %s ends before its class %zu list; no entries\n", full.c_str(), c + 1);
            // Lists after a missing one are missing as well, so one message is enough; the string
            // block is absent then too.
            break;
        }
        if (l.bCapped)
            vReportError("\nERROR: %s class %zu list of %u bytes runs past the object of %zu bytes; %zu entries kept\n",
                         full.c_str(), c + 1, l.uBytes, objectSize, l.uEntries);
        // Counts the kept entries, not the announced bytes, so the size agrees with what is in
        // classes[c].
        node->auClassBytes[c] = static_cast<uint32_t>(l.uEntries * DNP_CLASS_ENTRY);
        // Object entries are kind, start, count; the file's record puts start first.
        ByteReader e = rAt(object, objectSize, l.uAt + 4);
        for (size_t i = 0; i < l.uEntries; ++i) {
            saltrune::DnpClassEntry x;
            x.wKind = e.u16();
            x.wStart = e.u16();
            x.uCount = e.u16();
            node->classes[c].push_back(x);
        }
    }
    if (lay.bStrings) {
        ByteReader s = rAt(object, objectSize, lay.uStringsAt);
        node->uStringAddress = s.u32();
        node->uStringCount = s.u16();
        node->uStringQueue = s.u16();
        // vMatchDnpOutToAttaches reads this mark and sets uExtended on the outstation.
        node->uStrings = 1;
    }
    // Printed from the decoder, so it appears even when AbbrOut is 1.
    vGroupRow(object, objectSize, DNP_AIEV_GROUP);
}

// ------------------------------------------------------------------ bodies

void vBodySatt(UffObject& o) {
    if (!bBodyFits(o, SATT_FIXED)) return;
    SlaveAttachNode* node = M.slv.slaveAttaches.append();
    vSetupSlaveAttach(o.name, o.pData, o.uSize, node);
    // Called before the AbbrOut test so that an overlong list is reported in abbreviated output
    // too.
    const size_t n = uSattEntries(o, true);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    ByteReader r(o.pData, o.uSize);
    cprintf("\n  %-12s: %u", "Slave Addr.", r.u16());
    cprintf("\n\n    SLAVE ATTACH LIST");
    cprintf("\n    Chan#    RTU  ");
    cprintf("\n    =====  =======");
    r.bSeek(SATT_FIXED);
    for (size_t i = 0; i < n; ++i) {
        const int chan = r.u16();
        const unsigned rtu = r.u16();
        cprintf("\n    %5d  %5u", chan, rtu);
    }
    cprintf("\n    --------------\n");
}

void vBodyBacSatt(UffObject& o) {
    if (!bBodyFits(o, BACSATT_RECORD)) return;
    BacnetAttachNode* node = M.slv.bacnetAttaches.append();
    vSetupBacAttach(o.name, o.pData, o.uSize, node);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    ByteReader r(o.pData, o.uSize);
    cprintf("\n  %-14s: %u", "Slave Dev ID", r.u32());
    cprintf("\n  %-14s: %u", "Src Channel", r.u32());
    cprintf("\n  %-14s: %u", "Src Field Unit", r.u32());
    // Each type has a count and an address of 4 bytes each: 12 + 15 * 8 = 132 bytes, the whole
    // record.
    for (const char* caption : kBacTypes) {
        const int count = static_cast<int>(r.u32());
        const int addr = static_cast<int>(r.u32());
        cprintf("\n  %-14s: %2d @ %d", caption, count, addr);
    }
}

void vBodyDnpSatt(UffObject& o) {
    if (!bBodyFits(o, DNPSATT_FIXED)) return;
    DnpAttachNode* node = M.slv.dnpAttaches.append();
    vSetupDnpAttach(o.name, o.pData, o.uSize, node);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    vReportDnpAttach(o);
}

}  // namespace uff
