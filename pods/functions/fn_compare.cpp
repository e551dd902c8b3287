// Comparison, arithmetic and logic functions: slot 0 against slot 41 in the
// current type. On numbers they calculate; on text they are a small editing
// language whose results never exceed a text slot.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::pod {
namespace {

using namespace dbm;

// Each handler takes its left value from slot 0 and its right value from SLOT_OPERAND, picks the
// calculation by _xStack.fLastType and puts the result back into slot 0. A type that a handler
// does not support is logged and leaves slot 0 as it was, and the row still ends with
// PodEnd::Store. Texts are edited in a std::string copy and written back at the end, because
// svText only gives a view into the live slot. vAddCompareFunctions enters the handlers in the
// caller's table, which is how they are reached from outside.
constexpr std::string_view OR_MARK = "<~Or?>";
// The last byte of a slot is kept for the terminator, so this is the longest text that fits.
constexpr size_t TEXT_MAX = TEXT_SIZE - 1;

// bCompare treats whatever is not one of the first three as OP_NE, so a new operator needs its own
// case there.
enum Op : uint8_t { OP_GT, OP_LT, OP_EQ, OP_NE };
// Reference sides with Text in vSubtractText but with Number in eDivide and eModulo. Subtracting a
// referenced operand deletes its text, while dividing by it uses its integer as a character count.
enum class Kind : uint8_t { Number, Text, Reference };

// How the row's operand was written: the text edits tell these apart.
Kind eOperandKind(const PodRun& run) {
    switch (run.row.bOperType()) {
    case 2:
    case 10: return Kind::Text;
    case 1:
    case 17: return Kind::Reference;
    default: return Kind::Number;
    }
}

// Combines the RTU's category bits with the log level. A run without an RTU logs with the bare
// level.
uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}

// The view points into the slot itself, so it shows new content as soon as the slot is rewritten;
// copy it before editing. The bounded length keeps the read inside the slot even if no terminator
// is found.
std::string_view svText(int iSlot) { return {_xStack.aSStack[iSlot], strnlen(_xStack.aSStack[iSlot], TEXT_MAX)}; }

// Results longer than a slot are cut, and said so once.
void vPutTextCut(const PodRun& run, std::string_view s, const char* sWhat) {
    // The message needs the full length, so it is logged before s is shortened.
    if (s.size() > TEXT_MAX) {
        vVxDiagLog(DIAG_STATUS, "POD_WARN(%u) %s result cut from %zu to %zu characters", run.uRow, sWhat, s.size(),
                   TEXT_MAX);
        s = s.substr(0, TEXT_MAX);
    }
    // vPutText is given a C string and a view need not end in a zero, hence the copy. It also
    // keeps the source intact should s point into the slot being written.
    const std::string t(s);
    vPutText(0, t.c_str());
}

// The operand's integer value as the text edits count with it.
int32_t lCount() { return static_cast<int16_t>(_xStack.alStack[SLOT_OPERAND]); }

// Shared answer to a type the handler has no case for; slot 0 is not touched.
void vLastTypeError() { saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR: LastType = %d? ", _xStack.fLastType); }

// Two's complement wrap-around without undefined overflow.
int32_t lWrap(uint32_t v) { return static_cast<int32_t>(v); }
int64_t llWrap(uint64_t v) { return static_cast<int64_t>(v); }

// With a NaN on either side OP_GT, OP_LT and OP_EQ are false and OP_NE is true.
template <class T>
bool bCompare(Op op, T a, T b) {
    switch (op) {
    case OP_GT: return a > b;
    case OP_LT: return a < b;
    case OP_EQ: return a == b;
    default: return a != b;
    }
}

// True is -1, all bits set, so that the bitwise handlers also work as logical ones: eInvert turns
// -1 into 0 and 0 into -1. Numbers answer in their own type, while a text comparison answers with
// an integer.
PodEnd eCompare(Op op) {
    PodStack& s = _xStack;
    switch (s.fLastType) {
    case PT_SINT32: vPutInt(0, bCompare(op, s.alStack[0], s.alStack[SLOT_OPERAND]) ? -1 : 0); break;
    case PT_LONG64: vPutLong(0, bCompare(op, s.aLStack[0], s.aLStack[SLOT_OPERAND]) ? -1 : 0); break;
    case PT_REAL32: vPutReal(0, bCompare(op, s.afStack[0], s.afStack[SLOT_OPERAND]) ? -1.0f : 0.0f); break;
    case PT_REAL64: vPutDouble(0, bCompare(op, s.aFStack[0], s.aFStack[SLOT_OPERAND]) ? -1.0 : 0.0); break;
    case PT_STRING256: {
        // Unsigned bytes; a text that begins the other sorts first.
        const int c = std::strcmp(s.aSStack[0], s.aSStack[SLOT_OPERAND]);
        // Only the sign of c counts. "AB" against "ABC" gives a negative c, so OP_LT puts -1 and
        // OP_GT puts 0.
        vPutInt(0, bCompare(op, c, 0) ? -1 : 0);
        break;
    }
    default: vLastTypeError(); break;
    }
    return PodEnd::Store;
}

PodEnd eGreater(PodRun&) { return eCompare(OP_GT); }
PodEnd eLess(PodRun&) { return eCompare(OP_LT); }
PodEnd eEqual(PodRun&) { return eCompare(OP_EQ); }
PodEnd eNotEqual(PodRun&) { return eCompare(OP_NE); }

PodEnd eAdd(PodRun&) {
    PodStack& s = _xStack;
    switch (s.fLastType) {
    // The sum is formed unsigned because signed overflow is undefined. 2147483647 + 1 comes out as
    // -2147483648.
    case PT_SINT32: vPutInt(0, lWrap(uint32_t(s.alStack[0]) + uint32_t(s.alStack[SLOT_OPERAND]))); break;
    case PT_LONG64: vPutLong(0, llWrap(uint64_t(s.aLStack[0]) + uint64_t(s.aLStack[SLOT_OPERAND]))); break;
    case PT_REAL32: vPutReal(0, s.afStack[0] + s.afStack[SLOT_OPERAND]); break;
    case PT_REAL64: vPutDouble(0, s.aFStack[0] + s.aFStack[SLOT_OPERAND]); break;
    case PT_STRING256: {
        const std::string_view a = svText(0), b = svText(SLOT_OPERAND);
        // Joining is all or nothing: if the sum does not fit, slot 0 keeps its old text instead of
        // a cut one. A first text longer than 254 goes to the error branch even when the operand
        // is empty.
        if (a.size() <= 254 && a.size() + b.size() <= TEXT_MAX) {
            std::string t(a);
            t += b;
            vPutText(0, t.c_str());
        } else {
            vVxDiagLog(DIAG_STATUS, "POD_ERR: Attmpt to copy more than 256 bytes to Long Str");
        }
        break;
    }
    default: vLastTypeError(); break;
    }
    return PodEnd::Store;
}

// Text minus a count cuts characters; minus a text deletes it wherever it
// occurs, also where a deletion joins a new occurrence. The text only
// shrinks, so the search from the start ends.
void vSubtractText(const PodRun& run) {
    std::string t(svText(0));
    if (eOperandKind(run) == Kind::Number) {
        // Only the low 16 bits count, and they are signed, so an operand of 65535 acts as -1.
        const int32_t n = lCount();
        const size_t L = t.size();
        // A negative count cuts from the end and a positive one from the front. "ABCDE" minus 2
        // leaves "CDE", minus -2 leaves "ABC", and a count of the whole length or more leaves
        // nothing.
        if (n < 0)
            t.resize(static_cast<size_t>(-n) >= L ? 0 : L - static_cast<size_t>(-n));
        else if (static_cast<size_t>(n) >= L)
            t.clear();
        else
            t.erase(0, static_cast<size_t>(n));
    } else {
        const std::string_view del = svText(SLOT_OPERAND);
        // An empty text is found at position 0 forever without shrinking t, so it must not reach
        // the loop below. It removes the first character instead.
        if (del.empty()) {
            if (!t.empty()) t.erase(0, 1);
        } else {
            // Searching from the start each time catches joined occurrences. "AABB" minus "AB"
            // becomes "AB" after the first deletion and is empty after the second.
            for (size_t at; (at = t.find(del)) != std::string::npos;) t.erase(at, del.size());
        }
    }
    vPutText(0, t.c_str());
}

PodEnd eSubtract(PodRun& run) {
    PodStack& s = _xStack;
    switch (s.fLastType) {
    case PT_SINT32: vPutInt(0, lWrap(uint32_t(s.alStack[0]) - uint32_t(s.alStack[SLOT_OPERAND]))); break;
    case PT_LONG64: vPutLong(0, llWrap(uint64_t(s.aLStack[0]) - uint64_t(s.aLStack[SLOT_OPERAND]))); break;
    case PT_REAL32: vPutReal(0, s.afStack[0] - s.afStack[SLOT_OPERAND]); break;
    case PT_REAL64: vPutDouble(0, s.aFStack[0] - s.aFStack[SLOT_OPERAND]); break;
    case PT_STRING256: vSubtractText(run); break;
    default: vLastTypeError(); break;
    }
    return PodEnd::Store;
}

// The operand is a pair of halves, new then old: every old becomes new. The
// search goes on behind what it just wrote, so a pair whose new half makes
// a fresh old one cannot loop; equal halves and a single character name no
// change.
void vChangeChars(const PodRun& run) {
    // An operand of "XYAB" splits into new "XY" and old "AB", which turns "ABCAB" into "XYCXY".
    // The halves are equally long, so the text keeps its length and needs no cut.
    const std::string_view pair = svText(SLOT_OPERAND);
    const size_t n = pair.size();
    // An odd length has no middle to split at, and slot 0 is emptied. A length of 1 is let through
    // here and ends at the h == 0 test with slot 0 unchanged.
    if (n > 1 && (n & 1)) {
        vVxDiagLog(DIAG_STATUS, "POD_MULTIPLY(%u) Odd number Change Chars(%zu)", run.uRow, n);
        vPutText(0, "");
        return;
    }
    const size_t h = n / 2;
    const std::string_view repl = pair.substr(0, h), old = pair.substr(h);
    // With h == 0 the loop below would find the empty text at the same place again and never
    // advance, so this return has to come first.
    if (h == 0 || repl == old) return;
    std::string t(svText(0));
    for (size_t at = t.find(old); at != std::string::npos; at = t.find(old, at + h)) t.replace(at, h, repl);
    vPutText(0, t.c_str());
}

PodEnd eMultiply(PodRun& run) {
    PodStack& s = _xStack;
    switch (s.fLastType) {
    // The low 32 bits of the product are kept: 65536 * 65536 gives 0.
    case PT_SINT32: vPutInt(0, lWrap(uint32_t(s.alStack[0]) * uint32_t(s.alStack[SLOT_OPERAND]))); break;
    case PT_LONG64: vPutLong(0, llWrap(uint64_t(s.aLStack[0]) * uint64_t(s.aLStack[SLOT_OPERAND]))); break;
    case PT_REAL32: vPutReal(0, s.afStack[0] * s.afStack[SLOT_OPERAND]); break;
    case PT_REAL64: vPutDouble(0, s.aFStack[0] * s.aFStack[SLOT_OPERAND]); break;
    case PT_STRING256: vChangeChars(run); break;
    default: vLastTypeError(); break;
    }
    return PodEnd::Store;
}

// bMod64 only chooses the wording. eModulo sets it for its 64-bit types, so a 32-bit modulo by
// zero is logged like a division.
void vDivideByZero(const PodRun& run, bool bMod64) {
    vVxDiagLog(DIAG_STATUS, bMod64 ? "POD_ERR(%u): ModDivide by zero" : "POD_ERR(%u): Divide by zero", run.uRow);
}

// Truncating division; the one quotient that overflows wraps around.
int32_t lDiv(int32_t a, int32_t b) { return b == -1 ? lWrap(0u - uint32_t(a)) : a / b; }
// A divisor of -1 is done as an unsigned negation, because the lowest value divided by -1 does not
// fit and is undefined in C++. Here it gives the lowest value back. Other quotients drop the
// fraction, so -7 / 2 is -3.
int64_t llDiv(int64_t a, int64_t b) { return b == -1 ? llWrap(0u - uint64_t(a)) : a / b; }
// Any value modulo -1 is 0, but the lowest value % -1 is undefined, so it is not calculated.
// Otherwise the sign follows the dividend: -7 modulo 3 is -1.
int32_t lMod(int32_t a, int32_t b) { return b == -1 ? 0 : a % b; }
int64_t llMod(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

// slot 0 = op(slot 0, slot 41) in the type whose values a and b are; a
// divisor of 0 gives 0 and its log line instead.
template <class T, class Op>
void vQuotient(const PodRun& run, T a, T b, void (*pfnPut)(int, T), Op op, bool bMod64 = false) {
    // The test stands before op because lDiv, lMod and their 64-bit forms do not check for 0
    // themselves. For reals -0.0 counts as zero too.
    if (b == T(0)) {
        vDivideByZero(run, bMod64);
        pfnPut(0, T(0));
    } else {
        pfnPut(0, op(a, b));
    }
}

// The fractional part of the quotient, not the remainder.
template <class T>
T tFraction(T a, T b) {
    // 7 and 2 give a quotient of 3.5 and so 0.5; -7 and 2 give -0.5.
    const T q = a / b;
    return q - std::trunc(q);
}

PodEnd eDivide(PodRun& run) {
    PodStack& s = _xStack;
    switch (s.fLastType) {
    case PT_SINT32: vQuotient(run, s.alStack[0], s.alStack[SLOT_OPERAND], vPutInt, lDiv); break;
    case PT_LONG64: vQuotient(run, s.aLStack[0], s.aLStack[SLOT_OPERAND], vPutLong, llDiv); break;
    case PT_REAL32: vQuotient(run, s.afStack[0], s.afStack[SLOT_OPERAND], vPutReal, std::divides<float>()); break;
    case PT_REAL64: vQuotient(run, s.aFStack[0], s.aFStack[SLOT_OPERAND], vPutDouble, std::divides<double>()); break;
    case PT_STRING256: {
        // Dividing a text keeps its first n characters. An operand written as text carries no
        // count and is taken as 1.
        int32_t n = eOperandKind(run) == Kind::Text ? 1 : lCount();
        // Counts outside 1 to 254 also become 1, without a divide by zero message. "ABCDE" by 3
        // gives "ABC", by 0 or by 300 gives "A".
        if (n > 254 || n <= 0) n = 1;
        std::string t(svText(0));
        if (t.size() > static_cast<size_t>(n)) t.resize(static_cast<size_t>(n));
        vPutText(0, t.c_str());
        break;
    }
    default: vLastTypeError(); break;
    }
    return PodEnd::Store;
}

PodEnd eModulo(PodRun& run) {
    PodStack& s = _xStack;
    switch (s.fLastType) {
    case PT_SINT32: vQuotient(run, s.alStack[0], s.alStack[SLOT_OPERAND], vPutInt, lMod); break;
    case PT_LONG64: vQuotient(run, s.aLStack[0], s.aLStack[SLOT_OPERAND], vPutLong, llMod, true); break;
    // Reals part ways with the integers here: 7 modulo 2 is 1 as an integer but 0.5 as a real.
    case PT_REAL32: vQuotient(run, s.afStack[0], s.afStack[SLOT_OPERAND], vPutReal, tFraction<float>); break;
    case PT_REAL64: vQuotient(run, s.aFStack[0], s.aFStack[SLOT_OPERAND], vPutDouble, tFraction<double>, true); break;
    case PT_STRING256: {
        std::string t(svText(0));
        const size_t L = t.size();
        size_t n = 1;
        if (eOperandKind(run) != Kind::Text) {
            const int32_t c = lCount();
            // Modulo keeps the last n characters, the counterpart to eDivide. "ABCDE" with 2 gives
            // "DE" and with 0 gives "E". A count beyond the length keeps the whole text, where
            // eDivide falls back to 1 above 254.
            n = c <= 0 ? 1 : std::min(static_cast<size_t>(c), L);
        }
        // An empty text has L = 0 while n may be 1, and L - n would then wrap around, so the test
        // must stay.
        if (n < L) t.erase(0, L - n);
        vPutText(0, t.c_str());
        break;
    }
    default: vLastTypeError(); break;
    }
    return PodEnd::Store;
}

// Puts repl in place of every occurrence of find, each search going on
// behind what was just put in, so no replacement is searched again. bOne
// stops after the first. bTrace logs each step as "OR" does.
std::string sReplace(std::string_view text, std::string_view find, std::string_view repl, bool bOne, bool bTrace) {
    std::string t(text);
    for (size_t at = t.find(find); at != std::string::npos; at = t.find(find, at + repl.size())) {
        if (bTrace) {
            // The trace shows the text up to and including the new piece, next to t as it was
            // before this step.
            std::string built = t.substr(0, at);
            built += repl;
            vVxDiagLog(DIAG_DUMP, "i=%zu j=%zu stk0=%s, .abMsg=%s", at, at + find.size(), t.c_str(), built.c_str());
        }
        t.replace(at, find.size(), repl);
        // bOne also ends the search for an empty find. Without it the replacement would be put in
        // again directly behind itself until the size limit.
        if (bOne || t.size() > 4 * TEXT_SIZE) break;  // the result is cut to a slot anyway
    }
    return t;
}

PodEnd eAnd(PodRun& run) {
    PodStack& s = _xStack;
    switch (s.fLastType) {
    case PT_SINT32: vPutInt(0, s.alStack[0] & s.alStack[SLOT_OPERAND]); break;
    case PT_LONG64: vPutLong(0, s.aLStack[0] & s.aLStack[SLOT_OPERAND]); break;
    case PT_REAL32: vVxDiagLog(DIAG_STATUS, "POD_ERR: ANDing Floats?"); break;
    case PT_REAL64: vVxDiagLog(DIAG_STATUS, "POD_ERR: ANDing REAL64s?"); break;
    case PT_STRING256:
        // Each marker in slot 0 gives way to the operand, which undoes eOr. If OR with "," has
        // marked "A,B", AND with ";" makes it "A;B". An empty operand just removes the markers.
        vPutTextCut(run, sReplace(svText(0), OR_MARK, svText(SLOT_OPERAND), false, false), "AND");
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "ANDing Strings=>[%s]", s.aSStack[0]);
        break;
    default: vVxDiagLog(uRtuCode(run, DIAG_STATUS), "POD_ERR: LastType = %d? ", s.fLastType); break;
    }
    return PodEnd::Store;
}

PodEnd eOr(PodRun& run) {
    PodStack& s = _xStack;
    switch (s.fLastType) {
    case PT_SINT32: vPutInt(0, s.alStack[0] | s.alStack[SLOT_OPERAND]); break;
    case PT_LONG64: vPutLong(0, s.aLStack[0] | s.aLStack[SLOT_OPERAND]); break;
    case PT_REAL32: vVxDiagLog(DIAG_STATUS, "POD_ERR: ORing Floats?"); break;
    case PT_REAL64: vVxDiagLog(DIAG_STATUS, "POD_ERR: ORing REAL64s?"); break;
    case PT_STRING256:
        // An empty operand would match at every position, so the text is left alone and nothing is
        // logged.
        if (svText(SLOT_OPERAND).empty()) break;
        vPutTextCut(run, sReplace(svText(0), svText(SLOT_OPERAND), OR_MARK, false, true), "OR");
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "ORing Strings=>[%s]", s.aSStack[0]);
        break;
    default: vLastTypeError(); break;
    }
    return PodEnd::Store;
}

PodEnd eXor(PodRun& run) {
    PodStack& s = _xStack;
    switch (s.fLastType) {
    case PT_SINT32: vPutInt(0, s.alStack[0] ^ s.alStack[SLOT_OPERAND]); break;
    case PT_LONG64: vPutLong(0, s.aLStack[0] ^ s.aLStack[SLOT_OPERAND]); break;
    case PT_REAL32: vVxDiagLog(DIAG_STATUS, "POD_ERR: XORing Floats?"); break;
    case PT_REAL64: vVxDiagLog(DIAG_STATUS, "POD_ERR: XORing REAL64s?"); break;
    // Unlike eOr, only the first occurrence is marked: "A,B,C" with "," keeps its second comma.
    case PT_STRING256:
        // An empty operand is found at the start: the marker goes in front.
        vPutTextCut(run, sReplace(svText(0), svText(SLOT_OPERAND), OR_MARK, true, false), "XOR");
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "ORing Strings=>[%s]", s.aSStack[0]);
        break;
    default: vLastTypeError(); break;
    }
    return PodEnd::Store;
}

// Upper-case digits without leading zeros: 10 becomes 0xA. Without b64 only the low 32 bits are
// printed.
void vPutHex(uint64_t v, bool b64) {
    char t[TEXT_SIZE];
    if (b64)
        std::snprintf(t, sizeof t, "0x%" PRIX64, v);
    else
        std::snprintf(t, sizeof t, "0x%X", static_cast<uint32_t>(v));
    vPutText(0, t);
}

// Integers are complemented and then given the type of the row's cast, reals become their
// reciprocal whatever the cast, and text is reversed.
PodEnd eInvert(PodRun& run) {
    PodStack& s = _xStack;
    const uint8_t cast = run.row.bCastAs();
    switch (s.fLastType) {
    case PT_SINT32: {
        const int32_t v = s.alStack[0], c = ~v;
        switch (cast) {
        // A boolean is negated logically, from v and not from c: 5 gives 0, although its
        // complement -6 is not zero.
        case PT_BOOLEAN: vPutInt(0, v == 0 ? -1 : 0); break;
        case PT_REAL32: vPutReal(0, static_cast<float>(c)); break;
        case PT_STRING32:
        // The step through uint32_t keeps the sign from spreading into the upper half: the inverse
        // of 0 prints as 0xFFFFFFFF.
        case PT_STRING256: vPutHex(static_cast<uint32_t>(c), false); break;
        case PT_REAL64: vPutDouble(0, static_cast<double>(c)); break;
        case PT_LONG64:
        // c is widened with its sign, so the inverse of 0 is -1 for the unsigned cast as well.
        case PT_ULONG64: vPutLong(0, c); break;
        default: vPutInt(0, c); break;
        }
        break;
    }
    case PT_LONG64: {
        const int64_t v = s.aLStack[0], c = ~v;
        switch (cast) {
        case PT_BOOLEAN: vPutInt(0, v == 0 ? -1 : 0); break;
        case PT_SINT16:
        // The value is cut to its low 32 bits before the complement, so 0x100000005 gives -6 as an
        // integer.
        case PT_UINT16: vPutInt(0, ~static_cast<int32_t>(static_cast<uint32_t>(v))); break;
        case PT_REAL32: vPutReal(0, static_cast<float>(c)); break;
        case PT_STRING32:
        case PT_STRING256: vPutHex(static_cast<uint64_t>(c), true); break;
        case PT_REAL64: vPutDouble(0, static_cast<double>(c)); break;
        default: vPutLong(0, c); break;
        }
        break;
    }
    case PT_REAL32:
        if (s.afStack[0] == 0.0f) {
            vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): Can't invert Zero", run.uRow);
            vPutReal(0, 0.0f);
        } else {
            vPutReal(0, 1.0f / s.afStack[0]);
        }
        break;
    case PT_REAL64:
        if (s.aFStack[0] == 0.0) {
            vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): Can't invert Zero", run.uRow);
            vPutDouble(0, 0.0);
        } else {
            vPutDouble(0, 1.0 / s.aFStack[0]);
        }
        break;
    case PT_STRING256:
        // The reversal goes byte by byte, "ABC" to "CBA", and is done only when the row casts to a
        // text type. Any other cast is logged and slot 0 stays.
        if (cast == PT_STRING32 || cast == PT_STRING256) {
            std::string t(svText(0));
            std::reverse(t.begin(), t.end());
            vPutText(0, t.c_str());
        } else {
            vVxDiagLog(DIAG_STATUS, "POD_INVERT(%u) Can't invert %d as Short String", run.uRow, s.fLastType);
        }
        break;
    default: vVxDiagLog(DIAG_STATUS, "POD_ERR(%u): LastType = %d? ", run.uRow, s.fLastType); break;
    }
    return PodEnd::Store;
}

}  // namespace

// The indexes are the function numbers, so they must not be renumbered to close gaps. The table
// must reach at least index 93; entries not named here are left as they are.
void vAddCompareFunctions(PodFunction* t) {
    t[0] = eGreater;
    t[1] = eLess;
    t[2] = eEqual;
    t[93] = eNotEqual;
    t[3] = eAdd;
    t[4] = eSubtract;
    t[5] = eMultiply;
    t[6] = eDivide;
    t[7] = eModulo;
    t[8] = eAnd;
    t[9] = eOr;
    t[10] = eXor;
    t[14] = eInvert;
}

}  // namespace saltrune::pod
