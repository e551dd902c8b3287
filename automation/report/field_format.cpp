/*
 * Turns the points read for a report field into one value, applies the field's operations and
 * prints the result. xPackField, or xUnreadField when nothing was read, fills a PackedValue;
 * xEvaluateField decodes it by format code into a FieldValue, which sValueText prints. The
 * PackedValue is passed on between the steps and float math overwrites it, so raw bytes must be
 * taken before evaluating. Operations that name a point as @N fetch it through the caller's
 * PointOperand. Numbers are assembled low byte first, whatever the host's byte order.
 */
#include "field_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "report_text.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/wire.hpp"
#include "saltrune/word_swap.hpp"

namespace saltrune::automation {

using namespace saltrune::dbm;

namespace {

struct NamedCode {
    uint16_t w;
    const char* s;
};
// The codes have gaps, such as 20 to 31, so the table is searched by code and not indexed.
constexpr NamedCode kNames[] = {
    {0, "? 00 ?"},     {1, "BOOL_t/f"},  {2, "Char-8"},    {3, "UINT"},      {4, "SINT"},      {5, "REAL32"},
    {6, "TEXT"},       {7, "HexINT"},    {8, "UINT64"},    {9, "SINT64"},    {10, "REAL64"},   {11, "HexINT64"},
    {12, "EpochSec"},  {13, "Epoc-UTC"}, {14, "Danl2INT"}, {15, "Danl-UTC"}, {16, "DFM2INTs"}, {17, "DFM-UTC"},
    {18, "OmiStr16"},  {19, "OmiS-UTC"}, {32, "TEXT-8"},   {33, "TEXT-16"},  {34, "TEXT-24"},  {35, "TEXT-32"},
    {36, "TEXT-48"},   {37, "TEXT-64"},  {38, "TEXT-128"}, {39, "ALLCHARS"}, {43, "UINT-16"},  {44, "SINT-16"},
    {45, "LabelOnly"}, {46, "EvntLOOP"}, {47, "Jmp2LOOP"}, {48, "NestStrt"}, {49, "NestEnd"},  {50, "ArrayON"},
    {51, "ArrayOFF"},  {52, "Top-LOOP"}, {53, "IF THEN"},  {54, "END IF"},   {64, "IP-ADDR"},  {65, "MAC-ADDR"},
    {67, "IP-Ver6"},   {68, "IPv6SLSH"},
};

// Wrapping 32-bit results: no overflow is undefined.
int32_t lWrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Truncates toward zero without an undefined cast. The bounds lie a little inside the int64_t
// range, whose end is about 9.22e18; NaN and both infinities give 0, not a limit.
int64_t lTruncate(double d) {
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// Takes the bits as they are: 0x3F800000 becomes 1.0, not 1065353216.
float fFromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The operation with a leading blank read as if its first two characters were exchanged.
std::string sNormalOp(const char* sOp) {
    std::string s(sOp ? sOp : "");
    // " *10" becomes "* 10"; strtol and strtof then skip the blank behind the operator.
    if (s.size() >= 2 && s[0] == ' ') std::swap(s[0], s[1]);
    return s;
}

// Reads the point whose number follows the '@' at index at. A missing source or a failed read
// gives 0 with type 0, whatever the source left in uType, and both math functions turn that into
// an operand of 0.
uint32_t uReadOperand(PointOperand* p, const std::string& s, size_t at, uint32_t& uType, const char* sWho) {
    const long n = std::strtol(s.c_str() + at + 1, nullptr, 10);
    uint32_t uRaw = 0;
    uType = 0;
    if (!p || !p->bReadPoint(static_cast<int32_t>(n), uType, uRaw)) {
        uType = 0;
        return 0;
    }
    vVxDiagLog(uDiagCode(p->uDiagCategory(), DIAG_DISPLAY), "%s from %d has Typ=%d HexVal=%x", sWho, static_cast<int>(n),
               static_cast<int>(uType), uRaw);
    return uRaw;
}

uint16_t u16At(const PackedValue& v) { return static_cast<uint16_t>(v.ab[0] | (v.ab[1] << 8)); }
uint32_t u32At(const PackedValue& v) {
    return static_cast<uint32_t>(v.ab[0]) | (static_cast<uint32_t>(v.ab[1]) << 8) | (static_cast<uint32_t>(v.ab[2]) << 16) |
           (static_cast<uint32_t>(v.ab[3]) << 24);
}
// Starts at the highest byte so that ab[0] ends up lowest. It takes eight bytes whatever uLen is,
// and so counts on zeros behind a shorter value.
uint64_t u64At(const PackedValue& v) {
    uint64_t u = 0;
    for (int k = 7; k >= 0; --k) u = (u << 8) | v.ab[static_cast<size_t>(k)];
    return u;
}
void vPutFloat(PackedValue& v, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (size_t k = 0; k < 4; ++k) v.ab[k] = static_cast<uint8_t>(u >> (8 * k));
}

// memcpy with an empty source (an item without value bytes) is no copy.
void vCopy(uint8_t* d, const uint8_t* p, size_t n) {
    if (n > 0) std::memcpy(d, p, n);
}

// Cuts what does not fit and sets bOverflow, so uAt never passes FIELD_VALUE_MAX. With uAt at
// 4090, eight bytes are cut to six and uAt stops at 4096; later calls copy nothing.
void vAppend(PackedValue& v, size_t& uAt, const uint8_t* p, size_t n) {
    if (uAt + n > FIELD_VALUE_MAX) {
        v.bOverflow = true;
        n = uAt < FIELD_VALUE_MAX ? FIELD_VALUE_MAX - uAt : 0;
    }
    vCopy(v.ab.data() + uAt, p, n);
    uAt += n;
}

// Length up to the first zero byte, or uMax if there is none. The early return keeps a possibly
// null pointer of an empty value away from memchr.
size_t uTextLen(const uint8_t* p, size_t uMax) {
    if (uMax == 0) return 0;
    const void* z = std::memchr(p, 0, uMax);
    return z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : uMax;
}

size_t uScalarWidth(uint32_t t) { return dbm::uNumberWidth(t); }

}  // namespace

std::string sFormatName(uint16_t wFormat) {
    for (const NamedCode& n : kNames)
        if (n.w == wFormat) return n.s;
    if (wFormat >= FORMAT_CODES) return {};
    char b[16];
    std::snprintf(b, sizeof b, "?? %02d ??", wFormat);
    return b;
}

// Relies on the structure codes being one unbroken run, 45 to 54. A structure code added outside
// it would count as a value.
FormatKind eFormatKind(uint16_t wFormat) {
    return wFormat >= FMT_LABEL_ONLY && wFormat <= FMT_END_IF ? FormatKind::Structure : FormatKind::Value;
}

// TEXT-24 to TEXT-128 are not among them, so xPackField packs numeric points for those at their
// full number width.
bool bIsTextFormat(uint16_t w) { return w == FMT_TEXT || w == FMT_TEXT8 || w == FMT_TEXT16 || w == FMT_ALLCHARS; }

// The first item's type decides how all items are packed. Text formats on numeric points return
// early with their own swapping; the other cases fill the buffer and share the swaps at the end. A
// count of 0 or less, or an answer without items, gives an empty value.
PackedValue xPackField(const ReportField& f, std::span<const uint8_t> items) {
    PackedValue v;
    const int iCount = iFieldCount(f);
    if (iCount <= 0) return v;
    std::vector<TypedItem> its;
    ByteReader r(items.data(), items.size());
    eWalkReadTyped(
        r,
        [&](const TypedItem& it) {
            its.push_back(it);
            return true;
        },
        nullptr, static_cast<size_t>(iCount));
    if (its.empty()) return v;
    uint32_t t = its[0].uType();
    const bool bWide32 = t == PT_SINT32 || t == PT_UINT32 || t == PT_REAL32;
    // A 16-bit format keeps the first two bytes of a wider point: UINT32 0x00012345 packs as
    // 0x2345. Changing t here sets both the copy width below and the type xEvaluateField sees.
    if ((f.wFormat == FMT_UINT16 || f.wFormat == FMT_SINT16) && (bWide32 || bIs64Bit(t))) t = PT_UINT16;
    v.uPointType = t;
    size_t uAt = 0;
    if (bIsTextFormat(f.wFormat) && t != PT_STRING32 && t != PT_STRING256) {
        // Each point adds up to four characters, swapped before the cut at the first zero byte
        // because the swap may move that zero. A point with bytes 41 42 00 00 adds "AB", and the
        // next point's text follows directly.
        for (const TypedItem& it : its) {
            uint8_t b[4] = {};
            vCopy(b, it.value.data(), std::min<size_t>(4, it.value.size()));
            if (f.wSwap & SWAP_BYTES) saltrune::swab(b, 4);
            if (f.wSwap & SWAP_WORDS) saltrune::swaw(b, 4);
            vAppend(v, uAt, b, uTextLen(b, 4));
        }
        // TEXT-8 and TEXT-16 have a fixed length even when fewer characters came in; the buffer
        // behind them is zero. The return skips the swaps below, which would otherwise be done
        // twice.
        v.uLen = f.wFormat == FMT_TEXT8 ? 8 : f.wFormat == FMT_TEXT16 ? 16 : uAt;
        return v;
    }
    if (t == PT_STRING32) {
        size_t uLen = 0;
        for (const TypedItem& it : its) {
            // uLen counts 32 bytes per point while uAt follows the actual text, so "AB" and "CD"
            // pack as "ABCD" with a length of 64. The buffer holds 128 such points; one more sets
            // bOverflow.
            if (uLen + 32 > FIELD_VALUE_MAX) {
                v.bOverflow = true;
                break;
            }
            vAppend(v, uAt, it.value.data(), uTextLen(it.value.data(), std::min<size_t>(32, it.value.size())));
            uLen += 32;
        }
        v.uLen = uLen;
    } else if (t == PT_STRING256) {
        // One text of this type is the whole value, so further items are ignored.
        const TypedItem& it = its[0];
        vAppend(v, uAt, it.value.data(), uTextLen(it.value.data(), std::min<size_t>(256, it.value.size())));
        v.uLen = uAt;
    } else {
        const size_t w = uScalarWidth(t);
        // 0x00005678 followed by 0x00001234 gives 0x12345678 with a length of 4. Formats narrowed
        // to 16 bits fail the width test and keep their two points separate, and a lone answered
        // item also goes to the branch below.
        if (iCount == 2 && its.size() == 2 && bWide32 && w == 4) {
            // Two registers make one 32-bit value: the first the low half.
            const uint8_t b[4] = {its[0].value[0], its[0].value[1], its[1].value.size() >= 2 ? its[1].value[0] : uint8_t{0},
                                  its[1].value.size() >= 2 ? its[1].value[1] : uint8_t{0}};
            vAppend(v, uAt, b, 4);
        } else if (w > 0) {
            for (const TypedItem& it : its) {
                uint8_t b[8] = {};
                // A value shorter than its type is filled up with zeros, so each item still takes
                // w bytes and those after it keep their place.
                vCopy(b, it.value.data(), std::min(w, it.value.size()));
                vAppend(v, uAt, b, w);
            }
        }
        v.uLen = uAt;
    }
    // The flags are independent and work on the whole packed value, so two joined registers are
    // swapped as one 32-bit number.
    if (f.wSwap & SWAP_BYTES) saltrune::swab(v.ab.data(), v.uLen);
    if (f.wSwap & SWAP_WORDS) saltrune::swaw(v.ab.data(), v.uLen);
    if (f.wSwap & SWAP_DWORDS) saltrune::swadw(v.ab.data(), v.uLen);
    return v;
}

// Sends a made-up zero item through xPackField instead of building the value by hand, so the
// format's own rules, such as the fixed length of TEXT-8, hold for an unread field too.
PackedValue xUnreadField(const ReportField& f) {
    if (iFieldCount(f) == 0) return PackedValue{};
    ReportField one = f;
    one.wCount = 1;
    const uint8_t item[12] = {PT_SINT16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return xPackField(one, item);
}

// The first character is the operator and the rest a number or "@N". An empty or unknown operation
// leaves the value as it is.
int32_t lXmlMath(int32_t lValue, const char* sOp, PointOperand* pOperand) {
    const std::string s = sNormalOp(sOp);
    if (s.empty()) return lValue;
    int64_t o;
    const size_t at = s.find('@');
    if (at != std::string::npos) {
        uint32_t uType = 0;
        const uint32_t u = uReadOperand(pOperand, s, at, uType, "lMath");
        // The raw word is read by its point type: 16-bit types use the low half, with or without
        // sign, and a REAL32 of 2.9 counts as 2. Other types are taken as a signed 32-bit number.
        if (uType == PT_UINT16) o = u & 0xFFFF;
        else if (uType == PT_SINT16) o = static_cast<int16_t>(u & 0xFFFF);
        else if (uType == PT_REAL32) o = static_cast<int32_t>(std::clamp<int64_t>(lTruncate(fFromBits(u)), INT32_MIN, INT32_MAX));
        else o = static_cast<int32_t>(u);
    } else {
        o = std::strtol(s.c_str() + 1, nullptr, 10);
        // long may have 64 bits; with the operand held to 32, the product below cannot overflow
        // int64_t.
        o = std::clamp<int64_t>(o, INT32_MIN, INT32_MAX);
    }
    // The math runs in 64 bits and keeps the low 32: 100000 * 100000 gives 1410065408. This also
    // makes INT32_MIN / -1 defined.
    const int64_t v = lValue;
    switch (s[0]) {
    case '*': return lWrap(v * o);
    case '+': return lWrap(v + o);
    case '-': return lWrap(v - o);
    case '/': return o == 0 ? 0 : lWrap(v / o);
    case 'I':
    case 'i':
        // The inverse divides the operand by the value: "I100" turns 8 into 12. An operand of 0
        // counts as 1, and a value of 0 stays 0 instead of dividing by zero.
        if (o == 0) o = 1;
        return v == 0 ? 0 : lWrap(o / v);
    // '^' is an upper and 'v' a lower limit: "^100" turns 150 into 100, "v10" turns 3 into 10.
    case '^': return v > o ? static_cast<int32_t>(o) : lValue;
    case 'v': return v < o ? static_cast<int32_t>(o) : lValue;
    default: return lValue;
    }
}

float fXmlMath(float fValue, const char* sOp, PointOperand* pOperand) {
    std::string s(sOp ? sOp : "");
    // The 'F' must go before sNormalOp, which looks for a blank in first place: "F *2" becomes "
    // *2", then "* 2".
    if (!s.empty() && s[0] == 'F') s.erase(0, 1);
    s = sNormalOp(s.c_str());
    if (s.empty()) return fValue;
    float o;
    const size_t at = s.find('@');
    if (at != std::string::npos) {
        uint32_t uType = 0;
        const uint32_t u = uReadOperand(pOperand, s, at, uType, "fMath");
        // Integer points are converted by value; other types are taken as float bits, which also
        // makes a failed read 0.0.
        if (uType == PT_UINT16) o = static_cast<float>(u & 0xFFFF);
        else if (uType == PT_SINT16) o = static_cast<float>(static_cast<int16_t>(u & 0xFFFF));
        else if (uType == PT_SINT32) o = static_cast<float>(static_cast<int32_t>(u));
        else if (uType == PT_UINT32) o = static_cast<float>(u);
        else o = fFromBits(u);
    } else {
        o = std::strtof(s.c_str() + 1, nullptr);
    }
    switch (s[0]) {
    case '*': return fValue * o;
    case '+': return fValue + o;
    case '-': return fValue - o;
    // A zero divisor gives 0, as in the integer math, not an infinity.
    case '/': return o == 0.0f ? 0.0f : fValue / o;
    case 'I':
    case 'i':
        if (o == 0.0f) o = 1.0f;
        return fValue == 0.0f ? 0.0f : o / fValue;
    case '^': return fValue > o ? o : fValue;
    case 'v': return fValue < o ? o : fValue;
    default: return fValue;
    }
}

// Edits the text in place. Unlike the number operations, the operator must be the very first
// character, since no leading blank is exchanged.
uint16_t wXmlMath(char* sText, size_t uCap, const char* sOp) {
    if (!sText || uCap == 0) return 0;
    // Ends the text inside the buffer before strlen runs; uLen is then at most uCap - 1, and the
    // room computed for '+' cannot wrap below zero.
    sText[uCap - 1] = '\0';
    size_t uLen = std::strlen(sText);
    if (!sOp || !*sOp) return static_cast<uint16_t>(uLen);
    const char* pArg = sOp + 1;
    // One blank after the operator is a separator: "+ kW" appends "kW", while a second blank would
    // be kept.
    if (*pArg == ' ') ++pArg;
    switch (sOp[0]) {
    case '+': {
        // Bounded by the buffer: the rest of the operand is left out.
        const size_t n = std::min(std::strlen(pArg), uCap - 1 - uLen);
        std::memcpy(sText + uLen, pArg, n);
        uLen += n;
        sText[uLen] = '\0';
        break;
    }
    case '-':
        // Cuts at the first match and drops all that follows: "-kW" turns "12 kW net" into "12 ".
        // Without this test an empty operand would match at the start and clear the text.
        if (*pArg) {
            if (char* p = std::strstr(sText, pArg)) {
                *p = '\0';
                uLen = static_cast<size_t>(p - sText);
            }
        }
        break;
    case '^': {
        // "^8" keeps the first eight characters. A limit of 0, or one without digits, means no
        // limit.
        const long n = std::clamp(std::strtol(sOp + 1, nullptr, 10), 0L, 255L);
        vVxDiagLog(uDiagCode(0, DIAG_STATUS), "wXmlTxt <%s><%s> Limit=%d", sText, sOp, static_cast<int>(n));
        if (n > 0 && uLen > static_cast<size_t>(n)) {
            uLen = static_cast<size_t>(n);
            sText[uLen] = '\0';
        }
        break;
    }
    default: break;
    }
    return static_cast<uint16_t>(std::min<size_t>(uLen, UINT16_MAX));
}

// Decodes v by format code and applies up to three operations in order, each on the result of the
// one before. Float results go back into v, integer results only into the returned value. Text
// operations are not applied here.
FieldValue xEvaluateField(const ReportField& f, PackedValue& v, PointOperand* pOperand) {
    FieldValue r;
    const std::string m1 = f.sMath(0), m2 = f.sMath(1), m3 = f.sMath(2);
    auto floatMath = [&](float x, const std::string& first) {
        x = fXmlMath(x, first.c_str(), pOperand);
        x = fXmlMath(x, m2.c_str(), pOperand);
        return fXmlMath(x, m3.c_str(), pOperand);
    };
    const uint16_t w = f.wFormat;
    switch (w) {
    case FMT_BOOL:
        r.eKind = FieldValue::Kind::Bool;
        r.bTrue = v.ab[0] != 0;
        return r;
    case FMT_CHAR8:
        r.eKind = FieldValue::Kind::Char;
        r.uValue = v.ab[0];
        return r;
    case FMT_REAL32: {
        const float x = floatMath(fFromBits(u32At(v)), m1);
        vPutFloat(v, x);
        r.eKind = FieldValue::Kind::Real32;
        r.dValue = x;
        return r;
    }
    case FMT_UINT:
    case FMT_SINT:
    case FMT_HEXINT:
    case FMT_UINT16:
    case FMT_SINT16: {
        const bool bSigned = w == FMT_SINT || w == FMT_SINT16;
        const size_t n = v.uLen;
        if (n == 2 || n == 4) {
            // An 'F' in front of the first operation asks for float math on an integer. For UINT,
            // 25 with "F*0.5" leaves 12.5 in v, now a REAL32 of four bytes, and prints as 12.
            const bool bF = !m1.empty() && m1[0] == 'F';
            if (bF || (n == 4 && v.uPointType == PT_REAL32)) {
                float x;
                if (bF) {
                    x = n == 2 ? static_cast<float>(u16At(v)) : static_cast<float>(u32At(v));
                    x = floatMath(x, m1.substr(1));
                    v.uPointType = PT_REAL32;
                    v.uLen = 4;
                } else {
                    x = floatMath(fFromBits(u32At(v)), m1);
                }
                vPutFloat(v, x);
                // The float result prints truncated toward zero, in 32 bits.
                const int64_t l = lTruncate(x);
                // A result of 3e9 stops at 2147483647 in a signed format but prints in full in an
                // unsigned one, where -2.5 prints as 4294967294.
                if (bSigned) {
                    r.eKind = FieldValue::Kind::Signed;
                    r.iValue = std::clamp<int64_t>(l, INT32_MIN, INT32_MAX);
                } else {
                    r.eKind = w == FMT_HEXINT ? FieldValue::Kind::Hex : FieldValue::Kind::Unsigned;
                    // A negative result keeps its 32-bit form, as integer math would.
                    r.uValue = static_cast<uint32_t>(std::clamp<int64_t>(l, INT32_MIN, UINT32_MAX));
                }
                return r;
            }
        }
        if (n == 1 || n == 2 || n == 4) {
            const uint32_t u = n == 1 ? v.ab[0] : n == 2 ? u16At(v) : u32At(v);
            int32_t l = static_cast<int32_t>(u);
            l = lXmlMath(l, m1.c_str(), pOperand);
            l = lXmlMath(l, m2.c_str(), pOperand);
            l = lXmlMath(l, m3.c_str(), pOperand);
            const uint32_t res = static_cast<uint32_t>(l);
            if (bSigned) {
                r.eKind = FieldValue::Kind::Signed;
                // The math ran in 32 bits, so the result is cut back to the packed width: a 16-bit
                // 65535 with "+2" comes to 65537 and prints as 1.
                r.iValue = n == 1 ? static_cast<int8_t>(res) : n == 2 ? static_cast<int16_t>(res) : static_cast<int32_t>(res);
            } else {
                r.eKind = w == FMT_HEXINT ? FieldValue::Kind::Hex : FieldValue::Kind::Unsigned;
                r.uValue = n == 1 ? (res & 0xFF) : n == 2 ? (res & 0xFFFF) : res;
            }
            return r;
        }
        // Any other length prints the 8-byte buffer without math.
        r.eKind = FieldValue::Kind::Wide;
        r.uValue = u64At(v);
        r.iValue = static_cast<int64_t>(r.uValue);
        r.bUnsignedWide = !bSigned;
        if (w == FMT_HEXINT) r.eKind = FieldValue::Kind::Hex;
        return r;
    }
    case FMT_UINT64:
    case FMT_SINT64:
        r.eKind = FieldValue::Kind::Wide;
        r.uValue = u64At(v);
        r.iValue = static_cast<int64_t>(r.uValue);
        r.bUnsignedWide = w == FMT_UINT64;
        return r;
    case FMT_HEXINT64:
        r.eKind = FieldValue::Kind::Hex;
        r.uValue = u64At(v);
        return r;
    case FMT_REAL64: {
        const uint64_t u = u64At(v);
        std::memcpy(&r.dValue, &u, 8);
        r.eKind = FieldValue::Kind::Real64;
        return r;
    }
    case FMT_TEXT:
    case FMT_TEXT8:
    case FMT_TEXT16:
    case FMT_ALLCHARS:
        // Searches the whole buffer for the end, not just uLen bytes. ALLCHARS keeps the spaces
        // that the other text formats lose.
        r.eKind = FieldValue::Kind::Text;
        r.sText.assign(reinterpret_cast<const char*>(v.ab.data()), uTextLen(v.ab.data(), FIELD_VALUE_MAX));
        if (w != FMT_ALLCHARS) vTrimSpaces(r.sText);
        return r;
    // Structure codes, addresses and unnamed codes keep Kind::None, so sValueText prints nothing
    // for them.
    default: return r;
    }
}

std::string sValueText(const FieldValue& v, bool bJson) {
    char b[64];
    switch (v.eKind) {
    case FieldValue::Kind::None: return {};
    case FieldValue::Kind::Bool: return v.bTrue ? "true" : "false";
    // A zero value still gives a string of one character, a NUL, not an empty one.
    case FieldValue::Kind::Char: return std::string(1, static_cast<char>(v.uValue));
    case FieldValue::Kind::Unsigned: std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v.uValue)); break;
    case FieldValue::Kind::Signed: std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v.iValue)); break;
    case FieldValue::Kind::Hex: std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v.uValue)); break;
    case FieldValue::Kind::Wide:
        if (v.bUnsignedWide) std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v.uValue));
        else std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v.iValue));
        break;
    case FieldValue::Kind::Real32:
        if (bJson) return sJsonReal(v.dValue, JsonReal::Real32);
        // The '#' keeps the decimal point and trailing zeros: 2.5 prints as "2.500000" here and as
        // "2.50000000" for Real64.
        std::snprintf(b, sizeof b, "%#.7g", v.dValue);
        break;
    case FieldValue::Kind::Real64:
        if (bJson) return sJsonReal(v.dValue, JsonReal::Real64Nine);
        std::snprintf(b, sizeof b, "%#.9G", v.dValue);
        break;
    case FieldValue::Kind::Text: return v.sText;
    }
    return b;
}

}  // namespace saltrune::automation
