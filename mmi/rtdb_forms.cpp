/*
 * Turns raw point data into screen text, and typed entries back into value bytes. Answers are read
 * as slots, a descriptor word followed by a value; sTypedPoints takes the row layout from the
 * first slot and gives each slot to the form for the chosen mode. RunWalk is driven from outside:
 * the caller asks about an address, passes the answer to bStep and goes on while that returns
 * true. For an override, sOverridePrompt shows the present value and bOverrideValue parses the new
 * one. Short data ends a listing early, keeping the text built so far.
 */
#include "rtdb_forms.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "saltrune/wire.hpp"

using namespace saltrune::dbm;

namespace rtdb {

namespace {

std::string sFmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string sFmt(const char* f, ...) {
    // vsnprintf cuts longer text to 319 characters and the NUL, and the caller is not told.
    char b[320];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// A text field of a point, up to its first NUL.
std::string sText(const uint8_t* p, size_t n) {
    size_t k = 0;
    while (k < n && p[k]) ++k;
    return std::string(reinterpret_cast<const char*>(p), k);
}

// Needs four bytes even for a narrow type; with fewer the result is 0, which looks the same as a
// real zero.
uint32_t uLow32(const uint8_t* p, size_t n) {
    saltrune::ByteReader r(p, n);
    const uint32_t v = r.u32();
    return r.bOk() ? v : 0;
}

// One slot of a typed answer.
struct Slot {
    uint32_t uDesc = 0;
    // Points into the answer's bytes, which must outlive the slot.
    const uint8_t* pValue = nullptr;
    size_t uValue = 0;
    uint32_t uType() const { return PointDescriptor::uType(uDesc); }
    int32_t lAddr() const { return static_cast<int32_t>(PointDescriptor::uAddress(uDesc)); }
};

// Value bytes behind a slot's descriptor; 0 for an unknown type.
size_t uSlotValue(uint32_t t) {
    // These types take one full word in the answer, however narrow the value is; other types take
    // their store width.
    if (t == PT_UTF_STRING || t == PT_EVENTS || bIsScalar(t)) return 4;
    return uStoreWidth(t);
}

bool bNextSlot(saltrune::ByteReader& r, Slot* s) {
    s->uDesc = r.u32();
    if (!r.bOk()) return false;
    s->uValue = uSlotValue(s->uType());
    // Without a known width the next descriptor can't be found, so an unknown type ends the
    // reading.
    if (s->uValue == 0) return false;
    const auto v = r.sView(s->uValue);
    if (!r.bOk()) return false;
    s->pValue = v.data();
    return true;
}

// Points per row, from the first point's type. The comparisons with < and >= rely on the numeric
// order of the type codes. The binary counts also serve sBinaryForm as a key to the bit width, so
// changing one here changes the digits printed there.
int iPerLine(uint32_t uFirst, int iMode) {
    switch (iMode) {
    case MODE_HEX: return uFirst >= PT_REAL64 ? 4 : 8;
    case MODE_FORMATTED: return uFirst < PT_SINT32 ? 8 : 5;
    case MODE_BINARY:
        if (uFirst == PT_BOOLEAN) return 32;
        if (uFirst == PT_SINT16 || uFirst == PT_UINT16) return 4;
        if (uFirst == PT_SINT32 || uFirst == PT_UINT32 || uFirst == PT_REAL32 || bIs64Bit(uFirst)) return 2;
        return 8;
    default: return 8;
    }
}

std::string sHexForm(const Slot& s) {
    const uint32_t t = s.uType();
    const uint32_t v = uLow32(s.pValue, s.uValue);
    if (t == PT_BOOLEAN || t == PT_SINT8 || t == PT_UINT8) return sFmt(" %02x", v & 0xFF);
    if (t == PT_SINT16 || t == PT_UINT16) return sFmt(" %04x", v & 0xFFFF);
    // Read again from the slot, because v holds only the first four bytes of the value.
    if (bIs64Bit(t)) {
        saltrune::ByteReader r(s.pValue, s.uValue);
        return sFmt(" %016" PRIx64, r.u64());
    }
    return sFmt(" %08x", v);
}

std::string sFormatted(const Slot& s) {
    const uint32_t t = s.uType();
    saltrune::ByteReader r(s.pValue, s.uValue);
    const uint32_t v = uLow32(s.pValue, s.uValue);
    switch (t) {
    case PT_BOOLEAN: return sFmt("  %3s", v ? "ON" : "OFF");
    case PT_SINT8: return sFmt(" %4d", static_cast<int>(v & 0xFF));
    case PT_UINT8: return sFmt(" %3u", v & 0xFF);
    case PT_SINT16: return sFmt(" %6d", static_cast<int>(static_cast<int16_t>(v)));
    case PT_UINT16: return sFmt(" %5u", v & 0xFFFF);
    case PT_SINT32: return sFmt(" %12d", static_cast<int32_t>(v));
    case PT_UINT32: return sFmt(" %12u", v);
    case PT_REAL32: {
        float f;
        // Copies the bit pattern; a cast from v would convert the integer to a float instead.
        std::memcpy(&f, &v, 4);
        return sFmt(" %#13.7g", static_cast<double>(f));
    }
    case PT_STRING32: return sFmt(" <%-32.32s>", sText(s.pValue, s.uValue).c_str());
    case PT_STRING256: return " <" + sText(s.pValue, s.uValue) + ">\n";
    case PT_REAL64: return sFmt(" %13.8G", r.f64());
    case PT_LONG64: return sFmt(" %12" PRId64, r.i64());
    case PT_ULONG64: return sFmt(" %12" PRIu64, r.u64());
    default: return sFmt(" %08x", v);
    }
}

std::string sBinaryForm(const Slot& s, uint32_t uFirst) {
    const uint32_t v = uLow32(s.pValue, s.uValue);
    // Must come before the width choice: a boolean's 32 per row would otherwise be taken for 32
    // bits.
    if (uFirst == PT_BOOLEAN) return (v & 0xFF) ? " 1" : " 0";
    const int n = iPerLine(uFirst, MODE_BINARY);
    // 8 per row means 8 bits, 4 means 16, and the remaining count, 2, means 32.
    return " " + sBits(v, n == 8 ? 8 : n == 4 ? 16 : 32);
}

// The segment starts with the maximum size in bytes 0-1 and the used size in bytes 4-5; the text
// begins at byte 6.
std::string sUtfPoint(const uint8_t* pSeg, size_t uSegLen) {
    saltrune::ByteReader r(pSeg, uSegLen);
    const uint16_t uMax = r.u16();
    r.bSeek(4);
    size_t n = r.u16();
    if (!r.bOk()) return {};
    // The stored size may exceed what was delivered: a size of 100 in a 50-byte segment is cut to
    // 44. The bOk check above proves at least 6 bytes, so the subtraction can't wrap.
    if (n > uSegLen - 6) n = uSegLen - 6;
    return sFmt("\nShared Memory for UTF_STR Max Size=%d, NumbBytes=%d\n", uMax, static_cast<int>(n)) +
           sSegmentBytes(pSeg + 6, n);
}

}  // namespace

const char* pRunTypeName(int32_t t) {
    // Indexed by type code, so the order must follow the PT_ values and a new type needs its entry
    // before PT_LAST moves.
    static const char* const a[] = {"NULL",   "BOOLEAN", "SINT8",     "UINT8",      "SINT16",     "UINT16",
                                    "SINT24", "UINT24",  "SINT32",    "UINT32",     "REAL32",     "STRING-32",
                                    "STRING-256", "UTF-STRING", "EVENTS", "REAL-64", "LONG-64", "ULONG-64"};
    return t >= 0 && t <= static_cast<int32_t>(PT_LAST) ? a[t] : "????";
}

const char* pLongTypeName(uint32_t t) {
    static const char* const a[] = {"NULL",           "Boolean",         "Signed 8Bit",      "Unsigned 8Bit",
                                    "Signed 16 Bit",  "Unsigned 16 Bit", "Signed 24 Bit",    "Unsigned 24 Bit",
                                    "Signed 32 Bit",  "Unsigned 32 Bit", "IEEE 32 Bit",      "32 char String",
                                    "256 char String", "UTF String",     "TIME-STAMP EVENT", "IEEE 64 Bit - Double Float",
                                    "64 Bit - Signed Integer", "64 Bit - Unsigned Integer"};
    return t <= PT_LAST ? a[t] : "Unknown Type";
}

const char* pModeWord(int m) {
    switch (m) {
    case MODE_FORMATTED: return " (FORMATTED)";
    case MODE_BINARY: return " (BINARY HIGH to LOW Bits)";
    case MODE_ONLINE: return " (ONLINE/offline)";
    default: return " (HEXADECIMAL)";
    }
}

// Reads decimal, or hex after a leading x: "x1F" gives 31. "0x1F" is refused, since decimal
// reading stops at the x. Blanks around the number are allowed, other trailing text is not, and
// *pv is written only on success.
bool bEntryNumber(const char* s, int64_t* pv) {
    while (*s == ' ' || *s == '\t') ++s;
    const bool bHex = *s == 'x' || *s == 'X';
    if (bHex) ++s;
    if (!*s) return false;
    char* end = nullptr;
    // strtoll and strtoull set ERANGE but don't clear it, so an old value would refuse a good
    // number.
    errno = 0;
    // Hex covers all 64 bits, so sixteen F digits give -1.
    const long long v = bHex ? static_cast<long long>(std::strtoull(s, &end, 16)) : std::strtoll(s, &end, 10);
    if (end == s || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end) return false;
    *pv = v;
    return true;
}

// A negative start means none noted yet. The range starts at the address asked for, which may lie
// inside the run, and ends at the run's last point.
void RunWalk::vNoteRun(const PointBlockInfo& b, int32_t lAsked) {
    // The first run of each kind.
    if (b.iType == PT_UTF_STRING && lUtfFrom_ < 0) lUtfFrom_ = lAsked, lUtfTo_ = b.iLast;
    if (b.iType == PT_EVENTS && lEvFrom_ < 0) lEvFrom_ = lAsked, lEvTo_ = b.iLast;
}

// Takes the answer for the address in lAddr_, moves lAddr_ past that run and tells whether to go
// on. An empty *pLine means there is nothing to print for this step.
bool RunWalk::bStep(const PointBlockInfo& b, std::string* pLine) {
    pLine->clear();
    const int32_t lAsked = lAddr_;
    vNoteRun(b, lAsked);
    if (b.iFirst < lSkip_) {
        iLines_ = 2;
    } else {
        // The first run that isn't skipped ends the skipping for good.
        lSkip_ = 0;
        // In a dump, a run starting below the asked address ends the walk, with lAddr_ left where
        // it was.
        if (bDump_ && b.iFirst < lAsked) return false;
        // The last address is part of the run: 100 to 149 prints 50. The sum is done in long long
        // to keep a wide range from overflowing.
        if (lAsked == b.iAfter || b.iFirst != 0)
            *pLine = sFmt("\n  %-11s  %5lld  %6d", pRunTypeName(b.iType),
                          static_cast<long long>(b.iLast) - b.iFirst + 1, b.iFirst);
    }
    lAddr_ = b.iAfter;
    // A walk only ever goes up: an answer pointing back would loop for ever.
    return b.iAfter > lAsked;
}

// Uses its own reader, so sTypedPoints still starts at the first slot afterwards. *puType is left
// alone when no slot can be read.
bool bFirstType(const uint8_t* pData, size_t uLen, uint32_t* puType) {
    saltrune::ByteReader r(pData, uLen);
    Slot s;
    if (!bNextSlot(r, &s)) return false;
    *puType = s.uType();
    return true;
}

// iCount is an upper limit; the slots really present decide how many are shown. The result is
// empty if the first one can't be read.
std::string sTypedPoints(const uint8_t* pData, size_t uLen, int32_t iCount, int iMode, const uint8_t* pSeg,
                         size_t uSegLen) {
    std::string o;
    saltrune::ByteReader r(pData, uLen);
    uint32_t uFirst = 0;
    if (!bFirstType(pData, uLen, &uFirst)) return o;
    const int iLine = iPerLine(uFirst, iMode);
    int iStrings = 0;
    for (int32_t i = 0; i < iCount; ++i) {
        Slot s;
        if (!bNextSlot(r, &s)) break;
        // The text of a UTF string is in the segment, not in the slot, so these modes print the
        // segment once and stop.
        if (s.uType() == PT_UTF_STRING && iMode != MODE_FORMATTED && iMode != MODE_ONLINE) {
            o += sUtfPoint(pSeg, uSegLen);
            break;
        }
        if (i % iLine == 0) o += sFmt("\n%3d)-", s.lAddr());
        switch (iMode) {
        case MODE_FORMATTED:
            o += sFormatted(s);
            // Opens a continuation row after every second short string.
            if (s.uType() == PT_STRING32 && ++iStrings % 2 == 0) o += "\n     )-";
            break;
        case MODE_BINARY: o += sBinaryForm(s, uFirst); break;
        // The state comes from a descriptor bit; the value isn't looked at.
        case MODE_ONLINE: o += (s.uDesc & DESC_QUALITY) ? " ONLINE " : " offline"; break;
        default: o += sHexForm(s); break;
        }
    }
    return o;
}

std::string sEventWords(int32_t lStart, const uint8_t* pData, size_t uLen, int32_t iCount, int iMode) {
    std::string o = "\n\nData type is TIME-STAMP EVENT";
    saltrune::ByteReader r(pData, uLen);
    for (int32_t i = 0; i < iCount; ++i) {
        // Declarators are evaluated left to right, so the four bytes are taken in the order they
        // are stored.
        const uint8_t q0 = r.u8(), q1 = r.u8(), mx = r.u8(), ov = r.u8();
        if (!r.bOk()) break;
        if (iMode != MODE_HEX) {
            o += sFmt("\n%3lld)- QUE(0)=%03d QUE(1)=%03d Max=%d OverFlow=%d", static_cast<long long>(lStart) + i, q0, q1, mx, ov);
            continue;
        }
        if (i % 8 == 0) o += sFmt("\n%3lld)-", static_cast<long long>(lStart) + i);
        // The first byte ends up lowest: bytes 1, 2, 3, 4 print as 04030201. The last one is made
        // unsigned before the shift, since 128 or more would reach the sign bit of an int.
        o += sFmt(" %08x", static_cast<uint32_t>(q0) | (q1 << 8) | (mx << 16) | (static_cast<uint32_t>(ov) << 24));
    }
    return o + "\n";
}

// Sixteen bytes a row, each row headed by its decimal offset from p, not from the start of the
// segment.
std::string sSegmentBytes(const uint8_t* p, size_t n) {
    std::string o;
    for (size_t i = 0; i < n; ++i) {
        if (i % 16 == 0) o += sFmt("\n%3d)- ", static_cast<int>(i));
        o += sFmt(" %02X", p[i]);
    }
    return o;
}

std::string sSegmentText(const uint8_t* pSeg, size_t uSegLen) {
    saltrune::ByteReader r(pSeg, uSegLen);
    size_t n = r.u16();
    if (!r.bOk()) return {};
    // Here the size is in bytes 0-1 and the text starts at byte 2, unlike in sUtfPoint. bOk has
    // shown that both size bytes exist, so the subtraction can't wrap.
    if (n > uSegLen - 2) n = uSegLen - 2;
    return sFmt("\nShared Memory for UTF_STR Last Size=%d bytes\n", static_cast<int>(n)) + sSegmentBytes(pSeg + 2, n) +
           "\n";
}

// Highest bit first, with a dash between bytes: 0x8001 in 16 bits gives 10000000-00000001. iBits
// may be 32 at most, as a wider shift of v is undefined.
std::string sBits(uint32_t v, int iBits) {
    std::string o;
    for (int b = iBits - 1; b >= 0; --b) {
        o += (v >> b) & 1 ? '1' : '0';
        if (b == 24 || b == 16 || b == 8) o += '-';
    }
    return o;
}

size_t uOverrideWidth(uint32_t t) {
    const uint32_t w = uValueWidth(t);
    // A type without a value width of its own is entered as one 4-byte word.
    return w ? w : 4;
}

bool bOverrideFits(uint32_t t, int64_t iCount) {
    // RTU word, block head, end block: 20 bytes beside the values.
    return iCount >= 0 && 20 + static_cast<uint64_t>(iCount) * uOverrideWidth(t) <= DBM_PAYLOAD_MAX;
}

bool bOverrideTextEntry(uint32_t t) { return t == PT_STRING32 || t == PT_STRING256 || t == PT_UTF_STRING || t == PT_EVENTS; }

// The present value stands in brackets. The ranges are wording only; bOverrideValue sets the
// limits that apply.
std::string sOverridePrompt(uint32_t t, int32_t a, const uint8_t* p, size_t n) {
    saltrune::ByteReader r(p, n);
    const uint32_t v = uLow32(p, n);
    switch (t) {
    case PT_BOOLEAN: return sFmt("\nEnter Boolean@ %d (0=Off 1=On) [%d] ", a, static_cast<int32_t>(v));
    case PT_SINT8:
    case PT_UINT8: return sFmt("\nEnter Uint8 @ %d (0 to 255) [%d] ", a, static_cast<int>(v & 0xFF));
    case PT_SINT16: return sFmt("\nEnter Sint16 @ %d (-32768 to 32767) [%d] ", a, static_cast<int>(static_cast<int16_t>(v)));
    case PT_UINT16: return sFmt("\nEnter Uint16 @ %d (0 to 65535) [%u] ", a, v & 0xFFFF);
    case PT_SINT32: return sFmt("\nEnter Sint32 @ %d (-2000000000 to 2000000000) [%d] ", a, static_cast<int32_t>(v));
    case PT_UINT32: return sFmt("\nEnter Uint32 @ %d (0 to 4000000000) [%u] ", a, v);
    case PT_REAL32: {
        float f;
        std::memcpy(&f, &v, 4);
        return sFmt("\nEnter Real32 @ %d (-NAN+1 to +NAN-1) [%g] ", a, static_cast<double>(f));
    }
    // A text that fills its field has no NUL, so the field width bounds the read.
    case PT_STRING32: return sFmt("\nEnter Short String @ %d (0 to 32 chars) [%s] ", a, sText(p, std::min<size_t>(n, 32)).c_str());
    case PT_STRING256:
        return sFmt("\nEnter Long String @ %d (0 to 256 chars) [%.128s] ", a, sText(p, std::min<size_t>(n, 256)).c_str());
    case PT_REAL64: return sFmt("\nEnter Real64 @ %d (-NAN+1 to +NAN-1) [%g] ", a, r.f64());
    case PT_LONG64: return sFmt("\nEnter SINT64 @ %d (-Alot to +Alot) [%" PRId64 "] ", a, r.i64());
    case PT_ULONG64: return sFmt("\nEnter UINT64 @ %d (0 to +Alot) [%" PRIu64 "] ", a, r.u64());
    default: return sFmt("\nEnter Hex Value %d [%X] ", a, v);
    }
}

// pOut needs room for uOverrideWidth(t) bytes. They are zeroed first, which pads short texts with
// NULs, but also means a refused entry doesn't leave the old content in place.
bool bOverrideValue(uint32_t t, const char* s, uint8_t* pOut) {
    const size_t w = uOverrideWidth(t);
    std::memset(pOut, 0, w);
    saltrune::ByteWriter out(pOut, w);
    if (t == PT_STRING32 || t == PT_STRING256) {
        // The first word of the line.
        while (*s == ' ' || *s == '\t') ++s;
        size_t k = 0;
        while (s[k] && s[k] != ' ' && s[k] != '\t' && s[k] != '\r' && s[k] != '\n') ++k;
        // "PUMP 1" stores PUMP. An empty line is accepted and stores all zeros, while the numeric
        // types below refuse it.
        if (k > w) k = w;
        std::memcpy(pOut, s, k);
        return true;
    }
    char* end = nullptr;
    while (*s == ' ' || *s == '\t') ++s;
    if (!*s) return false;
    errno = 0;
    // Captures by reference, so it sees the s and end of the moment it is called and must run
    // after the conversion. It refuses entries with no digits, out of range, or with text after
    // the number.
    auto bDone = [&]() {
        if (end == s || errno == ERANGE) return false;
        while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
        return *end == 0;
    };
    switch (t) {
    case PT_UINT32: {
        if (*s == '-') return false;
        const unsigned long long v = std::strtoull(s, &end, 10);
        // Parsed in 64 bits so that 4294967296 is seen as too large and not wrapped to 0.
        if (!bDone() || v > 0xFFFFFFFFull) return false;
        return out.u32(static_cast<uint32_t>(v));
    }
    case PT_REAL32: {
        // An entry too large for a float, such as 1e99, sets ERANGE and is refused by bDone.
        const float f = std::strtof(s, &end);
        if (!bDone()) return false;
        return out.f32(f);
    }
    case PT_REAL64: {
        const double d = std::strtod(s, &end);
        if (!bDone()) return false;
        return out.f64(d);
    }
    case PT_LONG64: {
        const long long v = std::strtoll(s, &end, 10);
        if (!bDone()) return false;
        return out.u64(static_cast<uint64_t>(v));
    }
    case PT_ULONG64: {
        // strtoull accepts a minus sign and wraps, so -1 would otherwise be stored as
        // 18446744073709551615.
        if (*s == '-') return false;
        const unsigned long long v = std::strtoull(s, &end, 10);
        if (!bDone()) return false;
        return out.u64(v);
    }
    case PT_BOOLEAN:
    case PT_SINT8:
    case PT_UINT8:
    case PT_SINT16:
    case PT_UINT16:
    case PT_SINT32: {
        int64_t v = 0;
        // The range joins signed and unsigned 32 bits, so -1 and xFFFFFFFF both pass and give the
        // same word.
        if (!bEntryNumber(s, &v) || v < INT32_MIN || v > UINT32_MAX) return false;
        return out.u32(static_cast<uint32_t>(v));
    }
    default: {
        const char* h = (*s == 'x' || *s == 'X') ? s + 1 : s;
        const unsigned long long v = std::strtoull(h, &end, 16);
        // Moves the start past the x for the no-digits test in bDone; otherwise a lone x would be
        // accepted as 0.
        s = h;
        if (!bDone() || v > 0xFFFFFFFFull) return false;
        return out.u32(static_cast<uint32_t>(v));
    }
    }
}

}  // namespace rtdb
