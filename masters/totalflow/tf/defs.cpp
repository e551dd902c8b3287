// What the master knows of a Totalflow device's vocabulary: application
// type names, DSID names, and the parse definitions that type the registers
// of an array or the elements of a structure or record.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "totalflow.hpp"

namespace totalflow {

using namespace saltrune::dbm;

namespace {

using E = ParseDefEntry;
// As a size byte this is a marker, not a length. The tables use it without looking at the station,
// and vLoadEntry swaps it for uTextLen(p) when it fills the buffer. vLoadList copies sizes
// unchanged, so an element list must hold real sizes.
constexpr uint8_t TXT = 0xFE;  // "text": 65 bytes with FloComp Type 4, else 25
// A size of 0 is what ends a definition. xDefEntry also returns this entry for an index beyond the
// buffer, so a walk that stops at size 0 stops there too.
constexpr E kEnd{0, 3, 0};

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// Element lists: count 0 in every entry, ended by an entry of size 0.
struct List {
    // The longest list, kSetup7_82, uses 193 of these 200 places, closing entry included. The
    // lists are constexpr, so a run written past the array stops the build.
    E a[200];
    size_t n = 0;
    // Each pair is a repeat count and an entry, written out in order. For kAiStruct the runs give
    // S(10), S(5) and kEnd, so n is 3: the closing entry is counted.
    constexpr List(std::initializer_list<std::pair<int, E>> runs) : a{} {
        for (const auto& r : runs)
            for (int k = 0; k < r.first; ++k) a[n++] = r.second;
    }
};
constexpr E S(uint8_t t, uint8_t size = 1) { return E{0, t, size}; }

constexpr List kAiStruct{{1, S(10)}, {1, S(5)}, {1, kEnd}};
constexpr List kEntireLog250{{1, S(9)}, {2, S(5)}, {2, S(3)}, {14, S(10)}, {1, kEnd}};
constexpr List kEntireDay251{{1, S(9)}, {2, S(5)}, {3, S(3)}, {30, S(10)}, {1, kEnd}};
constexpr List kEntireEvt1252{{3, S(9)}, {2, S(3)}, {2, S(5)}, {1, kEnd}};
constexpr List kMeasure7_81{{2, S(3)}, {2, S(5)}, {60, S(10)}, {5, S(9)}, {1, kEnd}};
constexpr List kSetup7_82{{2, S(3, 32)}, {4, S(3)}, {4, S(5)}, {4, S(9)}, {178, S(10)}, {1, kEnd}};
constexpr List kSetup3_82{{2, S(3, 32)}, {72, S(3)}, {3, S(5)}, {4, S(9)}, {88, S(10)}, {1, kEnd}};
constexpr List kLogrecord85{{2, S(3)}, {2, S(5)}, {2, S(9)}, {1, S(9)}, {1, S(5)}, {18, S(10)}, {1, kEnd}};
constexpr List kAlarmsRec92{{1, S(3)}, {1, S(5)}, {1, S(0x23)}, {1, S(9)}, {3, S(3)}, {1, S(9)}, {1, S(3, 11)}, {1, kEnd}};
constexpr List kSuDay94{{2, S(3)}, {2, S(5)}, {2, S(9)}, {1, S(9)}, {1, S(5)}, {34, S(10)}, {1, kEnd}};
constexpr List kSuLog95{{2, S(3)}, {2, S(5)}, {2, S(9)}, {1, S(9)}, {1, S(5)}, {19, S(10)}, {1, kEnd}};
constexpr List kCurrEvt121{{2, S(3)}, {2, S(5)}, {2, S(9)}, {3, S(9)}, {3, S(3)}, {3, S(5)}, {4, S(3, 65)}, {2, S(5)}, {1, kEnd}};
constexpr List kRams104{{4, S(5)}, {1, E{5, 3, 1}}, {15, S(5)}, {1, kEnd}};
// The sums include kEnd: kEntireLog250 is 1 + 2 + 2 + 14 + 1 = 20. Callers cut some lists by entry
// number, from entry 6 or after the first 14, so a changed sum means those cuts need another look.
static_assert(kAiStruct.n == 3 && kEntireLog250.n == 20 && kEntireDay251.n == 37 && kEntireEvt1252.n == 8);
static_assert(kMeasure7_81.n == 70 && kSetup7_82.n == 193 && kSetup3_82.n == 170 && kLogrecord85.n == 27);
static_assert(kAlarmsRec92.n == 10 && kSuDay94.n == 43 && kSuLog95.n == 28 && kCurrEvt121.n == 22);
static_assert(kRams104.n == 21);

// The definition to load: an array entry, an element list (from an entry,
// a number of entries), or nothing known.
struct Choice {
    enum Kind { Array, Struct, Unknown, None } kind = None;
    E e{};
    // Used with uFrom and uCount for the Struct kind, as e is for the Array kind. A Struct with a
    // null list is valid: wGetParseDefs then loads a single REAL32 element.
    const List* pList = nullptr;
    size_t uFrom = 0, uCount = 0;
};
Choice xArr(uint8_t c, uint8_t t, uint8_t s) { return {Choice::Array, E{c, t, s}}; }
// A count of 0 takes everything from the start position to the end of the list, closing entry
// included: xStruct(kSuDay94, 6) takes 43 - 6 = 37 entries. An explicit count can stop short of
// kEnd.
Choice xStruct(const List& l, size_t from = 0, size_t count = 0) {
    return {Choice::Struct, {}, &l, from, count ? count : l.n - from};
}
const Choice kNone{};

bool bIn(int v, std::initializer_list<int> set) {
    for (int x : set)
        if (x == v) return true;
    return false;
}

// The single-entry array tables of the SU applications, by array number.
Choice xSingleTable(int a) {
    // Type 21 uses every row, type 20 only some, with entries of its own for arrays 3, 5, 7, 8 and
    // 11. Changing a shared row such as 0 or 77 therefore changes both types.
    switch (a) {
    case 0: return xArr(107, 3, 1);
    case 1: return xArr(25, 5, 1);
    case 2: return xArr(22, 9, 1);
    case 3: return xArr(118, 10, 1);
    case 4: return xArr(10, 7, 1);
    case 5: return xArr(5, 3, 32);
    case 6: return xArr(7, 3, 1);
    case 7: return xArr(68, 10, 1);
    case 8: return xArr(4, 3, 32);
    case 9: return xArr(5, 9, 1);
    case 10: return xArr(25, 10, 1);
    case 11: return xArr(72, 3, 32);
    case 30: return xArr(8, 3, 1);
    case 31: return xArr(4, 10, 1);
    case 32: return xArr(11, 10, 1);
    case 33: return xArr(11, 10, 1);
    case 35: return xArr(2, 3, 1);
    case 36: return xArr(24, 10, 1);
    case 77: return xArr(21, 3, 1);
    case 78: return xArr(21, 10, 1);
    case 79: return xArr(4, 3, 32);
    case 198: return xArr(1, 7, 1);
    default: return kNone;
    }
}

// Arrays 200 to 235 of the SU gas tubes.
Choice xSuHistory(int a) {
    // Numbers in the gaps, such as 215 to 219, match no line and come back as kNone, which lets
    // the caller go on looking.
    if ((a >= 200 && a <= 206) || (a >= 210 && a <= 214) || (a >= 220 && a <= 226) || (a >= 230 && a <= 234))
        return xArr(250, 10, 1);
    if (a == 207 || a == 208) return xArr(250, 5, 1);
    if (a == 209 || (a >= 227 && a <= 229) || a == 235) return xArr(250, 9, 1);
    return kNone;
}

// Structure arrays of the tube types that carry no element list here.
bool bListlessStruct(int type, int a) {
    // Asked only after the switch in xAppMap has found nothing, so a real list wins. Array 251 of
    // type 4 gets kEntireDay251, while array 251 of type 23 ends up here.
    if (!bIn(type, {4, 5, 23, 38, 39})) return false;
    return bIn(a, {26, 40, 41, 99, 250, 251, 252, 254, 255}) || (a >= 80 && a <= 85) || (a >= 88 && a <= 95);
}

// The first matching line decides, so a narrow test must stand before a range that contains it. A
// break leads on to bListlessStruct, and what that declines too is returned as kNone, which
// wGetParseDefs turns into the fallback array.
Choice xAppMap(TotalflowContext&, RtuNode* p, int type, int a) {
    switch (type) {
    case 1:  // IOS
        if (a == 0) return xArr(122, 9, 1);
        if (a == 3) return xArr(213, 10, 1);
        if (a == 4) return xStruct(kAiStruct);
        if (a == 6) return xArr(13, 3, TXT);
        if (a == 14) return xArr(1, 7, 1);
        break;
    case 4:  // AGA3 tube
        if (a == 3) return xArr(112, 10, 1);
        // Takes the first 14 of the 20 entries: one S(9), two S(5), two S(3) and nine S(10). The
        // closing entry is not among them, and _uParseLen becomes 42.
        if (a == 250) return xStruct(kEntireLog250, 0, 14);
        if (a == 251) return xStruct(kEntireDay251, 0, 31);
        break;
    case 5:  // AGA4 tube
        if (a == 250) return xStruct(kEntireLog250, 0, 14);
        if (a == 251) return xStruct(kEntireDay251, 0, 31);
        if (a == 81) return xStruct(kMeasure7_81);
        if (a == 82) return xStruct(kSetup7_82);
        if (a == 95) return xStruct(kSuLog95);
        break;
    case 7:  // trend
        // Multiples of 16 are tested first because the range on the next line covers them too:
        // array 32 gets type 9, array 33 type 0. Array 0 also matches here, and array 240 matches
        // neither line.
        if (a == 244 || (a <= 224 && a % 16 == 0)) return xArr(112, 9, 1);
        if ((a >= 1 && a <= 239) || a == 249) return xArr(112, 0, 1);
        break;
    case 8:  // RAMS
        if (a == 152) return xArr(112, 73, 1);
        if (a == 100) return xStruct(kAlarmsRec92);
        if (a == 104) return xStruct(kRams104);
        // Takes the remaining arrays of this type, so they never reach the fallback. The count of
        // 0 turns off the repetition in vLoadEntry, which leaves one entry equal to kEnd.
        return xArr(0, 3, 0);
    case 10:  // holding registers
        if (a <= 29) return xArr(112, 0, 1);
        if (a >= 100 && a <= 130) return xArr(112, 3, TXT);
        break;
    case 12:
    case 57:
        if (a == 205) return xStruct(kAiStruct);
        break;
    case 20:  // SU gas orifice
        // Arrays 3, 5, 7, 8 and 11 are left out because they differ from the shared table: 3 and 7
        // have 119 and 81 registers instead of 118 and 68, and the text arrays take the station's
        // text length instead of 32.
        if (bIn(a, {0, 1, 2, 4, 6, 9, 10, 77, 78, 198})) return xSingleTable(a);
        if (a == 3) return xArr(119, 10, 1);
        if (a == 5) return xArr(5, 3, TXT);
        if (a == 7) return xArr(81, 10, 1);
        if (a == 8) return xArr(2, 3, TXT);
        if (a == 11) return xArr(72, 3, TXT);
        if (a == 82) {
            vVxDiagLog(DIAG_DISPLAY, "AGA-3Setup %d bytes", 510);
            return xStruct(kSetup3_82);
        }
        if (a == 95) return xStruct(kSuLog95);
        // Starting at entry 6 drops the two S(3), two S(5) and two S(9) at the head of the list,
        // which arrays 94 and 251 keep.
        if (a == 84) return xStruct(kSuDay94, 6);
        if (a == 94 || a == 251) return xStruct(kSuDay94);
        if (a == 120) return xStruct(kCurrEvt121, 6);
        if (bIn(a, {121, 249, 252})) return xStruct(kCurrEvt121);
        if (a == 250) return xStruct(kLogrecord85, 6);
        if (Choice h = xSuHistory(a); h.kind != Choice::None) return h;
        break;
    case 21:  // SU gas turbine
        // These numbers are exactly the rows of xSingleTable, so the lookup cannot return kNone. A
        // new row there has no effect for type 21 until its number is admitted here.
        if (a <= 11 || (a >= 30 && a <= 33) || a == 35 || a == 36 || (a >= 77 && a <= 79) || a == 198) {
            if (a == 3) vVxDiagLog(uCat(p, DIAG_STATUS), ".....SU GAS TURB LIVE_3.....");
            return xSingleTable(a);
        }
        if (a == 81) return xStruct(kMeasure7_81);
        if (a == 82) return xStruct(kSetup7_82);
        if (a == 95 || a == 250) return xStruct(kSuLog95);
        if (a == 84) return xStruct(kSuDay94, 6);
        if (a == 94 || a == 251) return xStruct(kSuDay94);
        if (a == 83 || a == 120) return xStruct(kCurrEvt121, 6);
        if (bIn(a, {121, 249, 252})) return xStruct(kCurrEvt121);
        if (a == 85) return xStruct(kSuLog95, 6);
        if (Choice h = xSuHistory(a); h.kind != Choice::None) return h;
        break;
    case 51:
        if (a == 251) return xStruct(kSuDay94, 6);
        if (a == 250) return xStruct(kSuLog95, 6);
        break;
    case 53:
        if (a == 95) return xStruct(kSuLog95);
        if (a == 84) return xStruct(kSuDay94, 6);
        if (a == 94) return xStruct(kSuDay94);
        if (a == 85) return xStruct(kSuLog95, 6);
        break;
    case 55:
        // Only the first entry, an S(9), is taken from each of these three lists, so _uParseLen is
        // 3.
        if (a == 250) return xStruct(kEntireLog250, 0, 1);
        if (a == 251) return xStruct(kEntireDay251, 0, 1);
        if (a == 252) return xStruct(kEntireEvt1252, 0, 1);
        break;
    default:
        break;
    }
    if (bListlessStruct(type, a)) return {Choice::Struct, {}, nullptr, 0, 0};
    return kNone;
}

// Having a name in sAppTypeName does not make a type known here: 64 is named TANK SIMULATION and
// is still rejected. The 0xFF that pNewState puts in unlearned slots is caught by the last test.
bool bUnknownType(int t) {
    return t == 0 || (t >= 64 && t <= 67) || (t >= 69 && t <= 98) || (t >= 103 && t <= 106) || t > 107;
}
// These types go straight to the fallback array without a call to xAppMap. A definition added
// there for type 6, say, takes effect only once 6 is removed from this list.
bool bTypeWithoutDefs(int t) {
    return bIn(t, {2, 3, 6, 13, 17, 19, 22, 24, 25, 26, 27, 28, 29, 30, 31, 33, 34, 35, 36, 42, 43, 44, 45, 46, 47, 48,
                   49, 50, 52, 54, 58, 60, 61, 99, 102});
}

// With bRepeat the entry is written once per register, each copy keeping the full count, and three
// zero bytes follow. E{22, 3, 1} fills 66 bytes, sets _uParseLen to 66 and zeroes bytes 66 to 68.
// The largest count used in these tables, 254, needs 765 bytes of buffer.
void vLoadEntry(TotalflowContext& c, const RtuNode* p, E e, bool bRepeat) {
    if (e.bSize == TXT) e.bSize = static_cast<uint8_t>(uTextLen(p));
    // Clears two entries, so that a single entry is followed by zeros and not by the rest of an
    // earlier definition.
    std::memset(c._abParseDef, 0, 6);
    c._abParseDef[0] = e.bCount;
    c._abParseDef[1] = e.bType;
    c._abParseDef[2] = e.bSize;
    c._uParseLen = 3;
    if (bRepeat && e.bCount) {
        for (size_t k = 1; k < e.bCount; ++k) std::memcpy(c._abParseDef + 3 * k, c._abParseDef, 3);
        std::memset(c._abParseDef + 3 * e.bCount, 0, 3);
        c._uParseLen = static_cast<uint16_t>(3 * e.bCount);
    }
}

// The range from + n must stay within l.n. Unlike vLoadEntry, the length set here counts the
// closing entry whenever the range includes it: the whole of kAiStruct gives 9.
void vLoadList(TotalflowContext& c, const List& l, size_t from, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        c._abParseDef[3 * k] = l.a[from + k].bCount;
        c._abParseDef[3 * k + 1] = l.a[from + k].bType;
        c._abParseDef[3 * k + 2] = l.a[from + k].bSize;
    }
    c._uParseLen = static_cast<uint16_t>(3 * n);
}

// What an array without a definition is parsed with, said in the log: its
// registers take the point database's types.
int iFallbackArray(TotalflowContext& c, RtuNode* p, int slot, int array) {
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "No definition for Slot/Array=%d/%d: registers typed by the point database",
               slot, array);
    // Type 0 marks a register whose type comes from the point database. The 112 copies make
    // _uParseLen 336.
    vLoadEntry(c, p, E{112, 0, 1}, true);
    return DEF_ARRAY;
}

}  // namespace

size_t uTextLen(const RtuNode* p) { return xTf(p).station.wFloComp == 4 ? 65 : 25; }

ParseDefEntry xDefEntry(const TotalflowContext& c, size_t i) {
    // The test is on the entry's last byte, so an entry that would only partly fit is refused as
    // well.
    if (3 * i + 2 >= PARSE_DEF_SIZE) return kEnd;
    return E{c._abParseDef[3 * i], c._abParseDef[3 * i + 1], c._abParseDef[3 * i + 2]};
}

// The first two address bytes select the definition, which is left in c._abParseDef and
// c._uParseLen. The return value tells the caller how to read it: DEF_ARRAY has an entry per
// register, DEF_STRUCT an entry per element. The context has a single buffer, so each call
// replaces the previous definition.
int wGetParseDefs(TotalflowContext& c, RtuNode* p, const uint8_t abAddr[ELEMENT_ADDR_SIZE]) {
    const int slot = abAddr[0], array = abAddr[1];
    // Slot 0 is settled before the type lookup, because its type byte starts as 0 and bUnknownType
    // would reject it.
    if (slot == 0) {
        E e{};
        switch (array) {
        case 0: e = E{22, 3, TXT}; break;
        case 1: case 3: e = E{254, 3, 1}; break;
        case 2: case 4: case 5: case 6: case 12: e = E{254, 3, TXT}; break;
        case 7: e = E{14, 3, 1}; break;
        case 8: e = E{8, 5, 1}; break;
        case 9: e = E{11, 9, 1}; break;
        case 10: e = E{3, 10, 1}; break;
        default:
            vVxDiagLog(uCat(p, DIAG_STATUS), "ERROR: SYSTEM App Array %d not supported", array);
            return iFallbackArray(c, p, slot, array);
        }
        vLoadEntry(c, p, e, true);
        return DEF_ARRAY;
    }
    // Slots 254 and 255 have no byte in the application types: unknown.
    const int type = slot + 2 < 256 ? xTf(p).abAppTypes[slot + 2] : 0xFF;
    if (bUnknownType(type)) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "ERROR: Unknown Application %d in Slot %d", type, slot);
        // Loading the closing entry replaces whatever the previous call left, so registers of an
        // unknown application are not typed by another array's definition.
        vLoadEntry(c, p, kEnd, false);
        return DEF_ARRAY;
    }
    if (bTypeWithoutDefs(type)) return iFallbackArray(c, p, slot, array);
    const Choice ch = xAppMap(c, p, type, array);
    switch (ch.kind) {
    case Choice::Array:
        vLoadEntry(c, p, ch.e, true);
        return DEF_ARRAY;
    case Choice::Struct:
        if (ch.pList) {
            vLoadList(c, *ch.pList, ch.uFrom, ch.uCount);
        } else {
            vVxDiagLog(uCat(p, DIAG_DISPLAY),
                       "No element list for Slot/Array=%d/%d: one REAL32 element per structure", slot, array);
            vLoadList(c, kAiStruct, 0, 1);
            // In kAiStruct an S(5) follows the REAL32, so the closing entry is written by hand in
            // its place. The length of 6 covers both entries.
            c._abParseDef[3] = 0, c._abParseDef[4] = 3, c._abParseDef[5] = 0;
            c._uParseLen = 6;
        }
        return DEF_STRUCT;
    default:
        return iFallbackArray(c, p, slot, array);
    }
}

// The DSID in wHelper alone selects the list, whatever the application type. The same number can
// therefore mean another layout than in wGetParseDefs: 250 gives kLogrecord85 from entry 6 here,
// but the whole of kSuLog95 for array 250 of type 21.
int wGetDSID_Defs(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec) {
    switch (rec.wHelper) {
    case 82:
        vVxDiagLog(DIAG_DISPLAY, "AGA-3Setup %d bytes", 510);
        vLoadList(c, kSetup3_82, 0, kSetup3_82.n);
        break;
    case 84: vLoadList(c, kSuDay94, 6, kSuDay94.n - 6); break;
    case 85: case 250: vLoadList(c, kLogrecord85, 6, kLogrecord85.n - 6); break;
    case 94: case 251: vLoadList(c, kSuDay94, 0, kSuDay94.n); break;
    case 95: vLoadList(c, kSuLog95, 0, kSuLog95.n); break;
    case 120: vLoadList(c, kCurrEvt121, 6, kCurrEvt121.n - 6); break;
    case 121: case 249: case 252: vLoadList(c, kCurrEvt121, 0, kCurrEvt121.n); break;
    default:
        // Parsed as records of one REAL32 element each, said in the log.
        vVxDiagLog(uCat(p, DIAG_STATUS), "No definition for DSID %d: one REAL32 element per record", rec.wHelper);
        vLoadList(c, kAiStruct, 0, 1);
        c._abParseDef[3] = 0, c._abParseDef[4] = 3, c._abParseDef[5] = 0;
        c._uParseLen = 6;
        break;
    }
    return DEF_STRUCT;
}

const char* sAppTypeName(uint8_t t) {
    // The position is the type number, so an insertion would rename every type after it. The 69
    // places cover types 0 to 68, and the scattered higher numbers are handled by the switch
    // below.
    static const char* const kNames[] = {
        nullptr, "IOS", "XFC", "COMMS", "AGA3 TUBE", "AGA4 TUBE", "LIQ TUBE", "TREND", "RAMS", "VALVE CTRL",
        "HOLDREGS", "THERMS MSTR", "XMV", "IEC", "THERMS SLV", "LEVEL MSTR", "PUMP INTF", "OBSOLETE FS2",
        "OPERATIONS", "HOST INTF", "SU GAS ORIF", "SU GAS TURB", "INSTROMET UL-SONIC", "V-CONE TUBE", "TOTALSONIC",
        "TOTALSONIC INTF", "UNITS CONVERT", "ENRON AGA3 GAS ORIF", "ENRON AGA7 GAS TURB", "TEST", "SU TOTALSONIC",
        "PEMEX SU AGA3", "PULSE ACCUM", "SU AGA3 MODBUS", "SU AGA7 MODBUS", "PEMEX SU AGA7", "VALVE CTRL W/ KDT",
        "OIL CUST XFER", "SU LIQ TUBE", "SU WEDGE GAS TUBE", "CHROMATOGRAPH", "BTU", "GCM INTF", "REPORT",
        "NGC I/O INTF", "CONTROL", "CHROM POST PROCESS", "BTU MODBUS SLAVE", "NGC LCD DISPLAY",
        "ANALYSIS TREND FILE", "SU LIQ ORIF", "NIST14 GAS EQTN", "NIST14 LIQ EQTN", "SU V-CONE",
        "ASME IAPWS-IF97 STEAM", "CORIOLIS TUBE", "PLUNGER LIFT CTRL", "WIRELESS REMOTE I/O", "CORIOLIS INTF",
        "SAFETY SYSTEM", "NGC INTF TCP SRVR", "NGC INTF TCP CLNT", "PAD SCHEDULER", "PID CONTROLLER",
        "TANK SIMULATION", "SU PLUNGER CONTROL", "CONTROL SYSTEM", "TOTALFLOW PASS-THRU", "GAS LIFT"};
    if (t < sizeof kNames / sizeof kNames[0]) return kNames[t];
    switch (t) {
    case 96: return "BTU COMP CAL HRVOC";
    case 97: return "WGP MODBUS SLAVE";
    case 98: return "LMV";
    case 99: return "TGP MODBUS";
    case 100: return "SIMULATED I/O";
    case 101: return "TFIO INTERFACE";
    case 102: return "XFC INTERFACE";
    case 103: return "RAW SENSOR BRD INTF";
    case 105: return "ENRON INTF";
    case 106: return "SU NOZZLE";
    case 107: return "SU GT LIQ";
    case 254: return "TEXT LOG";
    default: return nullptr;
    }
}

const char* psCmdName(const RtuNode* p, const char* sParams, char (&sOut)[64]) {
    char s[33];
    // The precision limits the read to 32 characters, so sParams needs no terminator within its
    // first 32 bytes.
    std::snprintf(s, sizeof s, "%.32s", sParams);
    int slot = 0;
    if (std::strstr(s, "${SLOT")) {
        slot = xTf(p).wSlot;
    } else {
        // Leading digits give the slot: "7.3.1" yields 7, and text without a leading digit yields
        // 0, the system application. Growth stops once the value reaches 100000, so a long run of
        // digits ends at 999999 at most and cannot overflow.
        for (const char* q = s; *q >= '0' && *q <= '9'; ++q) slot = slot < 100000 ? slot * 10 + (*q - '0') : slot;
    }
    if (slot == 0) {
        std::snprintf(sOut, sizeof sOut, "%d-%s APP", 0, "SYSTEM-APP");
        return sOut;
    }
    const uint8_t type = slot + 2 < 256 ? xTf(p).abAppTypes[slot + 2] : 0xFF;
    const char* n = sAppTypeName(type);
    if (n)
        std::snprintf(sOut, sizeof sOut, "%d-%s APP", slot, n);
    else
        std::snprintf(sOut, sizeof sOut, "SLOT-%d UNKNOWN APP", slot);
    return sOut;
}

const char* psDsidName(const TotalflowPollRecord& rec, char (&sOut)[64]) {
    const int d = rec.wHelper;
    const char* n = nullptr;
    // Declared outside the switch because n may point into it until the final snprintf.
    char sUnknown[24];
    switch (d) {
    case 0: n = "SYSTEM-APP"; break;
    case 80: n = "FCU-DB-HDR"; break;
    case 81: n = "CURR-MEAS"; break;
    case 82: n = "DEV-SETUP"; break;
    case 83: n = "EVENT DATA"; break;
    case 84: n = "DAILY FLOW"; break;
    case 85: n = "LOG PERIOD"; break;
    case 86: n = "RMT COMM SETUP"; break;
    case 87: n = "DATE/TIME"; break;
    case 88: case 89: case 91: case 92: case 93: case 96: case 122: n = "???"; break;
    case 90: n = "DEV SETUP?"; break;
    case 94: n = "DAILY w/SFH"; break;
    case 95: n = "PERDLOG w/SFH"; break;
    case 121: n = "CURR EVENT"; break;
    case 254: n = "TEXT LOG"; break;
    default:
        std::snprintf(sUnknown, sizeof sUnknown, "? DSID-%d ?", d);
        n = sUnknown;
        break;
    }
    // DSID 94 becomes "94-DAILY w/SFH DB2-Struct". DSID 120 has a definition in wGetDSID_Defs but
    // no name above, so it becomes "120-? DSID-120 ? DB2-Struct".
    std::snprintf(sOut, sizeof sOut, "%d-%s DB2-Struct", d, n);
    return sOut;
}

}  // namespace totalflow
