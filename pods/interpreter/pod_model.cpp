// Conversions between the stack types and their text renderings.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

// Saturates instead of wrapping: 3e9 gives 2147483647, and -7.9 gives -7. NaN is tested first
// because it fails both range comparisons and would otherwise reach the cast, which is undefined
// for NaN and for values out of range.
int32_t lTrunc32(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

int64_t llTrunc64(double d) {
    if (std::isnan(d)) return 0;
    // This literal has no exact double and rounds up to 2^63, so >= catches the first double that
    // no longer fits in 64 bits.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

namespace {

// Length of the leading number of s from p (blanks and sign first): the
// digits, and for a real a fraction and an exponent; 0 when there is none.
size_t uLeadingNumber(const char* s, bool bReal) {
    size_t i = 0;
    while (s[i] == ' ' || s[i] == '\t') ++i;
    if (s[i] == '+' || s[i] == '-') ++i;
    // Counts digits on both sides of the point, so ".5" and "5." are numbers while "-" or "."
    // alone is not.
    size_t uDigits = 0;
    while (std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++uDigits;
    if (bReal && s[i] == '.') {
        ++i;
        while (std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++uDigits;
    }
    if (uDigits == 0) return 0;
    if (bReal && (s[i] == 'e' || s[i] == 'E')) {
        // Looks ahead with j and moves i only once an exponent digit is found: "2e+" keeps length
        // 1, "2e+3" has length 4.
        size_t j = i + 1;
        if (s[j] == '+' || s[j] == '-') ++j;
        if (std::isdigit(static_cast<unsigned char>(s[j]))) {
            while (std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
            i = j;
        }
    }
    return i;
}

char* pText(int iSlot) { return _xStack.aSStack[iSlot]; }

// Slot 0 has its type in two places and uSlotType reads fLastType for it, so both are written
// together here.
void vSetType(int iSlot, uint8_t t) {
    _xStack.abLastType[iSlot] = t;
    if (iSlot == 0) _xStack.fLastType = t;
}

}  // namespace

int32_t lTextToInt(const char* s) {
    const size_t n = uLeadingNumber(s, false);
    if (n == 0) return 0;
    char buf[TEXT_SIZE];
    // Keeps one byte for the NUL; a number longer than 255 characters is cut before it is parsed.
    const size_t k = n < sizeof buf - 1 ? n : sizeof buf - 1;
    std::memcpy(buf, s, k);
    buf[k] = 0;
    // Wider than 32 bits keeps the low word.
    return static_cast<int32_t>(static_cast<uint64_t>(std::strtoll(buf, nullptr, 10)));
}

// Only the part uLeadingNumber accepted reaches strtod, which would by itself also take hex, "inf"
// and "nan": "0x1F" gives 0 here, from its leading "0".
double dTextToReal(const char* s) {
    const size_t n = uLeadingNumber(s, true);
    if (n == 0) return 0.0;
    char buf[TEXT_SIZE];
    const size_t k = n < sizeof buf - 1 ? n : sizeof buf - 1;
    std::memcpy(buf, s, k);
    buf[k] = 0;
    return std::strtod(buf, nullptr);
}

// Goes through 32 bits, so the text "4294967301" gives 5 even for a 64-bit slot.
int64_t llTextToLong(const char* s) { return lTextToInt(s); }

// Reals saturate but a LONG64 keeps its low word: 4294967297 gives 1 from a LONG64 and 2147483647
// from a REAL64. An unknown type byte reads the 32-bit array.
int32_t lSlotInt(int i) {
    switch (uSlotType(i)) {
    case dbm::PT_REAL32: return lTrunc32(_xStack.afStack[i]);
    case dbm::PT_REAL64: return lTrunc32(_xStack.aFStack[i]);
    case dbm::PT_LONG64: return static_cast<int32_t>(static_cast<uint64_t>(_xStack.aLStack[i]));
    case dbm::PT_STRING256: return lTextToInt(pText(i));
    default: return _xStack.alStack[i];
    }
}

// A float holds 24 significant bits, so larger integers may round: 16777217 becomes 16777216.
float fSlotReal(int i) {
    switch (uSlotType(i)) {
    case dbm::PT_REAL32: return _xStack.afStack[i];
    case dbm::PT_REAL64: return static_cast<float>(_xStack.aFStack[i]);
    case dbm::PT_LONG64: return static_cast<float>(_xStack.aLStack[i]);
    case dbm::PT_STRING256: return static_cast<float>(dTextToReal(pText(i)));
    default: return static_cast<float>(_xStack.alStack[i]);
    }
}

double dSlotDouble(int i) {
    switch (uSlotType(i)) {
    case dbm::PT_REAL32: return _xStack.afStack[i];
    case dbm::PT_REAL64: return _xStack.aFStack[i];
    case dbm::PT_LONG64: return static_cast<double>(_xStack.aLStack[i]);
    case dbm::PT_STRING256: return dTextToReal(pText(i));
    default: return _xStack.alStack[i];
    }
}

int64_t llSlotLong(int i) {
    switch (uSlotType(i)) {
    case dbm::PT_REAL32: return llTrunc64(_xStack.afStack[i]);
    case dbm::PT_REAL64: return llTrunc64(_xStack.aFStack[i]);
    case dbm::PT_LONG64: return _xStack.aLStack[i];
    case dbm::PT_STRING256: return llTextToLong(pText(i));
    default: return _xStack.alStack[i];
    }
}

// The real formats pad on the left to their minimum width: a REAL32 of 1.5 comes out as nine
// blanks and "1.5".
void vSlotText(int i, char (&s)[TEXT_SIZE]) {
    switch (uSlotType(i)) {
    case dbm::PT_REAL32: std::snprintf(s, sizeof s, "%12.8g", static_cast<double>(_xStack.afStack[i])); break;
    case dbm::PT_REAL64: std::snprintf(s, sizeof s, "%16.10G", _xStack.aFStack[i]); break;
    case dbm::PT_LONG64: std::snprintf(s, sizeof s, "%lld", static_cast<long long>(_xStack.aLStack[i])); break;
    case dbm::PT_STRING256:
        // s may be the slot's own text buffer; snprintf must not print a buffer onto itself, and
        // the text is already in place.
        if (s != pText(i)) std::snprintf(s, sizeof s, "%s", pText(i));
        break;
    default: std::snprintf(s, sizeof s, "%d", _xStack.alStack[i]); break;
    }
}

// Unpadded, and reals keep six significant digits: a REAL64 of 1234567 reads "1.23457e+06" here
// but "1234567" after blanks in vSlotText.
void vSlotOperandText(int i, char (&s)[TEXT_SIZE]) {
    switch (uSlotType(i)) {
    case dbm::PT_REAL32: std::snprintf(s, sizeof s, "%g", static_cast<double>(_xStack.afStack[i])); break;
    case dbm::PT_REAL64: std::snprintf(s, sizeof s, "%g", _xStack.aFStack[i]); break;
    case dbm::PT_LONG64: std::snprintf(s, sizeof s, "%lld", static_cast<long long>(_xStack.aLStack[i])); break;
    case dbm::PT_STRING256:
        if (s != pText(i)) std::snprintf(s, sizeof s, "%s", pText(i));
        break;
    default: std::snprintf(s, sizeof s, "%d", _xStack.alStack[i]); break;
    }
}

void vPutInt(int i, int32_t v) {
    _xStack.alStack[i] = v;
    vSetType(i, dbm::PT_SINT32);
}
void vPutReal(int i, float v) {
    _xStack.afStack[i] = v;
    vSetType(i, dbm::PT_REAL32);
}
void vPutDouble(int i, double v) {
    _xStack.aFStack[i] = v;
    vSetType(i, dbm::PT_REAL64);
}
void vPutLong(int i, int64_t v) {
    _xStack.aLStack[i] = v;
    vSetType(i, dbm::PT_LONG64);
}
void vPutText(int i, const char* s) {
    char* d = pText(i);
    if (s != d) {
        // Bounds the scan as well as the copy, leaving room for the NUL.
        const size_t n = strnlen(s, TEXT_SIZE - 1);
        // memmove, since s may point further into this same slot's text and overlap the
        // destination.
        std::memmove(d, s, n);
        d[n] = 0;
    } else {
        // The text is already in the slot; only the terminator at the end of the buffer is
        // enforced.
        d[TEXT_SIZE - 1] = 0;
    }
    vSetType(i, dbm::PT_STRING256);
}

// The argument is evaluated first, so the slot is read under its old type before the put changes
// the type byte. Any t outside the four cases ends as SINT32.
void vConvertSlot(int i, uint8_t t) {
    switch (t) {
    case dbm::PT_REAL32: vPutReal(i, fSlotReal(i)); break;
    case dbm::PT_REAL64: vPutDouble(i, dSlotDouble(i)); break;
    case dbm::PT_LONG64: vPutLong(i, llSlotLong(i)); break;
    case dbm::PT_STRING256: {
        // Renders into a local buffer, then stores it. A REAL64 turned into text keeps ten
        // significant digits, so converting back may not restore the value.
        char s[TEXT_SIZE];
        vSlotText(i, s);
        vPutText(i, s);
        break;
    }
    default: vPutInt(i, lSlotInt(i)); break;
    }
}

// Unlike the slot readers, an unknown type byte is false here rather than read as an integer. NaN
// compares unequal to 0 and so counts as true.
bool bSlotTrue(int i) {
    switch (uSlotType(i)) {
    case dbm::PT_SINT32: return _xStack.alStack[i] != 0;
    case dbm::PT_REAL32: return _xStack.afStack[i] != 0.0f;
    case dbm::PT_REAL64: return _xStack.aFStack[i] != 0.0;
    case dbm::PT_LONG64: return _xStack.aLStack[i] != 0;
    default: return false;
    }
}

int32_t RowView::lSrc() const {
    ByteReader r(p, 4);
    return r.i32();
}
// Overlaps the first four of the 12 bytes pOperand returns: the same field read as a number
// instead of text.
int32_t RowView::lOperandWord() const {
    ByteReader r(p + 6, 4);
    return r.i32();
}
int32_t RowView::lResult() const {
    ByteReader r(p + 18, 4);
    return r.i32();
}
// const covers only the view: the write goes through p into the row's own bytes at offsets 18 to
// 21, so every view of that row sees it.
void RowView::vSetResult(int32_t l) const {
    ByteWriter w(p + 18, 4);
    w.i32(l);
}
void RowView::vSetSource(int32_t l) const {
    ByteWriter w(p, 4);
    w.i32(l);
}

void vOperandText(const RowView& row, char (&s)[13]) {
    // An operand filling all 12 bytes has no NUL, so the scan stops there; the 13th byte of s
    // holds the terminator.
    const size_t n = strnlen(reinterpret_cast<const char*>(row.pOperand()), 12);
    std::memcpy(s, row.pOperand(), n);
    s[n] = 0;
}

}  // namespace saltrune::pod
