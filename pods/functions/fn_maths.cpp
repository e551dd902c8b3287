// Pod functions: maths, conversion and bits. Each works on slot 0 in the
// current type with slot 41 as exponent, seed, width or count; a type a
// function has no rule for passes unchanged.
#include "fn_maths.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"

namespace saltrune::pod {

// Each function here reads the shared stack _xStack, picks a rule by the stack's last type, writes
// its result to slot 0 through one of the vPut calls and returns PodEnd::Store, even when it did
// nothing. The result's type can differ from the operand's, as when a SINT32 cosine gives a
// REAL32. The seven exponential and trigonometric functions share one body, eReal, which hands the
// arithmetic to a single or a double precision helper. The seed below is the one value this code
// itself keeps between calls. vAddMathsFunctions enters the functions in the pod's table under
// their codes.
int32_t lRandSeed = 0;

namespace {

using namespace dbm;

// The tangent's reduction works with the REAL32 just below pi and its half,
// so a quarter turn reduced from any multiple lands on the half exactly.
constexpr float TAN_PI = 3.1415925f;
constexpr float TAN_HALF_PI = 1.5707962f;
// Doubling a float is exact, so the equality proves that TAN_HALF_PI is half of TAN_PI to the last
// bit. fTanReduced compares with == and depends on it.
static_assert(TAN_PI < 3.14159265f && TAN_HALF_PI * 2 == TAN_PI);

// Merges the RTU's category bits into the diagnostic level; a run without an RTU logs under the
// bare level.
uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}

PodStack& S() { return _xStack; }

// Operands of 0 or less give 0 instead of NaN, and a REAL NaN does too, as it fails the > test.
// The integer types compute in REAL32: 10 gives 3.162, stored as 3. A text or a type without a
// rule is logged and slot 0 left alone.
PodEnd eSquareRoot(PodRun& run) {
    PodStack& s = S();
    switch (s.fLastType) {
    case PT_SINT32: vPutInt(0, s.alStack[0] > 0 ? lTrunc32(std::sqrt(static_cast<float>(s.alStack[0]))) : 0); break;
    case PT_LONG64:
        vPutLong(0, s.aLStack[0] >= 1 ? llTrunc64(std::sqrt(static_cast<float>(s.aLStack[0]))) : 0);
        break;
    case PT_REAL32: vPutReal(0, s.afStack[0] > 0.0f ? std::sqrt(s.afStack[0]) : 0.0f); break;
    case PT_REAL64: vPutDouble(0, s.aFStack[0] > 0.0 ? std::sqrt(s.aFStack[0]) : 0.0); break;
    case PT_STRING256: vVxDiagLog(DIAG_STATUS, "POD_ERR(%d): SQRT Strings?", run.uRow); break;
    default: vVxDiagLog(DIAG_STATUS, "POD_ERR(%d): LastType = %d? ", run.uRow, s.fLastType); break;
    }
    return PodEnd::Store;
}

// Reinterprets the bits and converts no number: the integer 1065353216 (0x3F800000) becomes 1.0.
// memcpy is the defined way to do this; a pointer cast would break the aliasing rules.
PodEnd eLongToReal(PodRun&) {
    PodStack& s = S();
    if (s.fLastType == PT_SINT32) {
        float f;
        std::memcpy(&f, &s.alStack[0], 4);
        vPutReal(0, f);
    } else if (s.fLastType == PT_LONG64) {
        double d;
        std::memcpy(&d, &s.aLStack[0], 8);
        vPutDouble(0, d);
    }
    return PodEnd::Store;
}

// The inverse of eLongToReal, again on the bits: REAL32 1.0 becomes 1065353216, not 1.
PodEnd eRealToLong(PodRun&) {
    PodStack& s = S();
    if (s.fLastType == PT_REAL32) {
        int32_t l;
        std::memcpy(&l, &s.afStack[0], 4);
        vPutInt(0, l);
    } else if (s.fLastType == PT_REAL64) {
        int64_t l;
        std::memcpy(&l, &s.aFStack[0], 8);
        vPutLong(0, l);
    }
    return PodEnd::Store;
}

// The character code comes from slot 41, and slot 0 is overwritten unread. The low byte alone
// counts, so 65 and 321 (0x141) both give "A", while 0 and 256 give an empty text.
PodEnd eIntToAscii(PodRun&) {
    PodStack& s = S();
    const uint32_t uCode = s.fLastType == PT_REAL32
                               ? static_cast<uint32_t>(llTrunc64(s.afStack[SLOT_OPERAND]))
                               : static_cast<uint32_t>(s.alStack[SLOT_OPERAND]);
    const char t[2] = {static_cast<char>(uCode & 0xFF), 0};
    vPutText(0, t);
    return PodEnd::Store;
}

PodEnd eRandom(PodRun&) {
    PodStack& s = S();
    if (s.fLastType == PT_REAL32) {
        // A REAL32 seed is turned into an integer in place and the type changed with it, so that
        // one path below serves both.
        s.alStack[SLOT_OPERAND] = lTrunc32(s.afStack[SLOT_OPERAND]);
        s.fLastType = PT_SINT32;
    }
    if (s.fLastType != PT_SINT32) return PodEnd::Store;
    const int32_t lSeed = s.alStack[SLOT_OPERAND];
    // The first seed other than 0 wins for the whole process: 5 and later 9 goes on with the
    // sequence of 5. With 0 the generator runs on as it stands.
    if (lRandSeed == 0 && lSeed != 0) {
        lRandSeed = lSeed;
        std::srand(static_cast<unsigned>(lSeed));
    }
    vPutInt(0, static_cast<int32_t>(std::rand() & 0x7FFFFFFF));
    return PodEnd::Store;
}

// Both integer types go through REAL32 and back: 2 to the power -1 is 0.5 and stores 0. REAL32 and
// REAL64 stay in their own precision.
PodEnd ePower(PodRun&) {
    PodStack& s = S();
    switch (s.fLastType) {
    case PT_SINT32:
        vPutInt(0, lTrunc32(std::pow(static_cast<float>(s.alStack[0]), static_cast<float>(s.alStack[SLOT_OPERAND]))));
        break;
    case PT_REAL32: vPutReal(0, std::pow(s.afStack[0], s.afStack[SLOT_OPERAND])); break;
    case PT_LONG64:
        vPutLong(0, llTrunc64(std::pow(static_cast<float>(s.aLStack[0]), static_cast<float>(s.aLStack[SLOT_OPERAND]))));
        break;
    case PT_REAL64: vPutDouble(0, std::pow(s.aFStack[0], s.aFStack[SLOT_OPERAND])); break;
    default: break;
    }
    return PodEnd::Store;
}

// SINT32 truncates the logarithm, so 20 gives 2 (2.996), whereas LONG64 stores a REAL32. Just the
// SINT32 and REAL32 rules log a bad operand. An integer 0 gives 0 without a message.
PodEnd eNatLog(PodRun& run) {
    PodStack& s = S();
    auto vNotPositive = [&] { vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "POD_LOG: ERROR: Operand <= 0.0 @ Row=%d", run.uRow); };
    switch (s.fLastType) {
    case PT_SINT32:
        if (s.alStack[0] < 0) vNotPositive();
        vPutInt(0, s.alStack[0] > 0 ? lTrunc32(std::log(static_cast<float>(s.alStack[0]))) : 0);
        break;
    case PT_REAL32: {
        const float f = s.afStack[0];
        // A zero takes neither branch and slot 0 stays as it is, without a message.
        if (f > 0.0f) {
            vPutReal(0, std::log(f));
        } else if (f != 0.0f) {  // below 0 or not a number
            vNotPositive();
            vPutReal(0, 0.0f);
        }
        break;
    }
    case PT_LONG64: vPutReal(0, s.aLStack[0] >= 1 ? std::log(static_cast<float>(s.aLStack[0])) : 0.0f); break;
    case PT_REAL64: vPutDouble(0, s.aFStack[0] > 0.0 ? std::log(s.aFStack[0]) : 0.0); break;
    default: break;
    }
    return PodEnd::Store;
}

// Removes the whole multiples of TAN_PI towards zero, keeping the sign of x: for 4.0, k is 1 and x
// becomes 0.8584, whose tangent is about 1.158; for -4.0, k is -1 and the result is the negative
// of that. An exact quarter turn gives 0 instead of a huge number.
float fTanReduced(float x) {
    float k = std::floor(std::fabs(x / TAN_PI));
    if (x < 0.0f) k = -k;
    x -= k * TAN_PI;
    return std::fabs(x) == TAN_HALF_PI ? 0.0f : std::tan(x);
}

// Picks the library call in fSingle and dDouble. Atan has no case of its own there but is the
// default, so a value added here without a case in both would compute an arctangent.
enum class Fn : uint8_t { Exp, Cos, Sin, Tan, Acos, Asin, Atan };

float fSingle(Fn e, float x) {
    switch (e) {
    case Fn::Exp: return std::exp(x);
    case Fn::Cos: return std::cos(x);
    case Fn::Sin: return std::sin(x);
    case Fn::Tan: return std::tan(x);
    case Fn::Acos: return std::acos(x);
    case Fn::Asin: return std::asin(x);
    default: return std::atan(x);
    }
}

double dDouble(Fn e, double x) {
    switch (e) {
    case Fn::Exp: return std::exp(x);
    case Fn::Cos: return std::cos(x);
    case Fn::Sin: return std::sin(x);
    case Fn::Tan: return std::tan(x);
    case Fn::Acos: return std::acos(x);
    case Fn::Asin: return static_cast<double>(std::asin(static_cast<float>(x)));  // single, widened
    default: return std::atan(x);
    }
}

// Of the four types, REAL32 alone has its tangent reduced by fTanReduced; the others call the
// library directly. SINT32 gives a REAL32, and REAL64 stays REAL64.
PodEnd eReal(Fn e) {
    PodStack& s = S();
    switch (s.fLastType) {
    case PT_SINT32: vPutReal(0, fSingle(e, static_cast<float>(s.alStack[0]))); break;
    case PT_REAL32: vPutReal(0, e == Fn::Tan ? fTanReduced(s.afStack[0]) : fSingle(e, s.afStack[0])); break;
    case PT_REAL64: vPutDouble(0, dDouble(e, s.aFStack[0])); break;
    case PT_LONG64: {
        const int64_t l = s.aLStack[0];
        // The exponential is the one function whose LONG64 result stays an integer: 1 gives 2,
        // where a SINT32 1 gives 2.718 as REAL32.
        if (e == Fn::Exp) {
            vPutLong(0, llTrunc64(std::exp(static_cast<float>(l))));
        } else if (e == Fn::Tan) {
            const float m = std::fabs(static_cast<float>(l));
            vPutReal(0, std::tan(m));
        } else {
            vPutReal(0, fSingle(e, static_cast<float>(l)));
        }
        break;
    }
    default: break;
    }
    return PodEnd::Store;
}

PodEnd eExp(PodRun&) { return eReal(Fn::Exp); }
PodEnd eCos(PodRun&) { return eReal(Fn::Cos); }
PodEnd eSin(PodRun&) { return eReal(Fn::Sin); }
PodEnd eTan(PodRun&) { return eReal(Fn::Tan); }
PodEnd eAcos(PodRun&) { return eReal(Fn::Acos); }
PodEnd eAsin(PodRun&) { return eReal(Fn::Asin); }
PodEnd eAtan(PodRun&) { return eReal(Fn::Atan); }

PodEnd eAbsolute(PodRun&) {
    PodStack& s = S();
    switch (s.fLastType) {
    case PT_SINT32: {
        const int32_t l = s.alStack[0];
        // The negation is done unsigned because negating the smallest int32 overflows as signed
        // arithmetic. That value, -2147483648, comes back unchanged. The LONG64 and text rules do
        // the same.
        vPutInt(0, l < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(l)) : l);
        break;
    }
    case PT_REAL32: vPutReal(0, std::fabs(s.afStack[0])); break;
    case PT_REAL64: vPutDouble(0, std::fabs(s.aFStack[0])); break;
    case PT_LONG64: {
        const int64_t l = s.aLStack[0];
        vPutLong(0, l < 0 ? static_cast<int64_t>(0u - static_cast<uint64_t>(l)) : l);
        break;
    }
    case PT_STRING256: {
        const char* t = s.aSStack[0];
        // A decimal point decides the result's type: "-2.5" gives the REAL32 2.5, "-7" the integer
        // 7. The search is bounded by TEXT_SIZE in case the text has no terminator.
        if (std::memchr(t, '.', strnlen(t, TEXT_SIZE))) {
            vPutReal(0, std::fabs(static_cast<float>(dTextToReal(t))));
        } else {
            const int32_t l = lTextToInt(t);
            vPutInt(0, l < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(l)) : l);
        }
        break;
    }
    default: break;
    }
    return PodEnd::Store;
}

// Bit i moves to bit w - 1 - i; bits at or above w are dropped.
uint64_t uReverse(uint64_t v, int w) {
    // For v = 6 and w = 8, bits 1 and 2 move to bits 6 and 5, giving 0x60. w must be 1 to 64, or
    // the shifts leave the range of the type.
    uint64_t r = 0;
    for (int i = 0; i < w; ++i)
        if (v >> i & 1) r |= uint64_t{1} << (w - 1 - i);
    return r;
}

// The operand is a width in bytes; any other value means two.
int iWidthBits(int64_t lBytes, bool b64) {
    switch (lBytes) {
    case 1: return 8;
    case 4: return 32;
    // Eight bytes exist for a LONG64 operand; a SINT32 that asks for 8 falls back to two bytes.
    case 8: return b64 ? 64 : 16;
    default: return 16;
    }
}

// A SINT32 1 at the two-byte width gives 32768 (0x8000), with no sign extension. REAL32 ignores
// slot 41, reverses all 32 bits and stores an integer: 1.0 (0x3F800000) gives 508 (0x1FC).
PodEnd eReverseBits(PodRun&) {
    PodStack& s = S();
    switch (s.fLastType) {
    case PT_SINT32: {
        const int w = iWidthBits(s.alStack[SLOT_OPERAND], false);
        vPutInt(0, static_cast<int32_t>(static_cast<uint32_t>(uReverse(static_cast<uint32_t>(s.alStack[0]), w))));
        break;
    }
    case PT_REAL32: {
        uint32_t u;
        std::memcpy(&u, &s.afStack[0], 4);
        vPutInt(0, static_cast<int32_t>(static_cast<uint32_t>(uReverse(u, 32))));
        break;
    }
    case PT_LONG64: {
        const int w = iWidthBits(s.aLStack[SLOT_OPERAND], true);
        vPutLong(0, static_cast<int64_t>(uReverse(static_cast<uint64_t>(s.aLStack[0]), w)));
        break;
    }
    default: break;
    }
    return PodEnd::Store;
}

// Packs the decimal digits of slot 41, not slot 0, one to a nibble with the lowest first: 1234
// becomes 0x1234, which is 4660. The sign is dropped, and so are digits above the eighth:
// 2147483647 packs as 0x47483647.
PodEnd eIntToBcd(PodRun&) {
    PodStack& s = S();
    if (s.fLastType != PT_SINT32) return PodEnd::Store;
    const int32_t l = s.alStack[SLOT_OPERAND];
    uint32_t n = l < 0 ? 0u - static_cast<uint32_t>(l) : static_cast<uint32_t>(l);
    uint32_t r = 0;
    for (int k = 0; k < 8 && n; ++k, n /= 10) r |= (n % 10) << (4 * k);
    vPutInt(0, static_cast<int32_t>(r));
    return PodEnd::Store;
}

PodEnd eBcdToInt(PodRun&) {
    PodStack& s = S();
    if (s.fLastType != PT_SINT32) return PodEnd::Store;
    const uint32_t u = static_cast<uint32_t>(s.alStack[SLOT_OPERAND]);
    // A nibble above 9 counts at its face value.
    int64_t r = 0, p = 1;
    // 0x1234 gives 1234, and 0x1A gives 1 * 10 + 10 = 20. The largest sum, eight nibbles of 15, is
    // 166666665, so the cast to int32 loses nothing.
    for (int k = 0; k < 8; ++k, p *= 10) r += static_cast<int64_t>(u >> (4 * k) & 0xF) * p;
    vPutInt(0, static_cast<int32_t>(r));
    return PodEnd::Store;
}

// A positive n shifts right, a negative one left: -8 by 1 gives -4, and 1 by -3 gives 8. The count
// is first limited to iMax, since shifting by the full width or more is undefined; a negative v by
// 40 therefore gives -1. Left shifts go through the unsigned U to keep the sign bit out of signed
// arithmetic.
template <class T, class U>
T tShift(T v, int64_t n, int iMax) {
    if (n > iMax) n = iMax;
    if (n < -iMax) n = -iMax;
    if (n > 0) return static_cast<T>(v >> n);  // the sign bit fills
    if (n < 0) return static_cast<T>(static_cast<U>(v) << -n);
    return v;
}

PodEnd eShiftBits(PodRun&) {
    PodStack& s = S();
    if (s.fLastType == PT_SINT32)
        vPutInt(0, tShift<int32_t, uint32_t>(s.alStack[0], s.alStack[SLOT_OPERAND], 31));
    else if (s.fLastType == PT_LONG64)
        vPutLong(0, tShift<int64_t, uint64_t>(s.aLStack[0], s.aLStack[SLOT_OPERAND], 63));
    return PodEnd::Store;
}

}  // namespace

// The index is the function code. The table needs at least 134 entries, and those not named here
// are left untouched.
void vAddMathsFunctions(PodFunction* t) {
    t[13] = eSquareRoot;
    t[70] = eLongToReal;
    t[71] = eRealToLong;
    t[76] = eIntToAscii;
    t[81] = eRandom;
    t[82] = ePower;
    t[83] = eNatLog;
    t[84] = eExp;
    t[85] = eCos;
    t[86] = eSin;
    t[87] = eTan;
    t[88] = eAcos;
    t[89] = eAsin;
    t[90] = eAtan;
    t[98] = eAbsolute;
    t[106] = eReverseBits;
    t[131] = eIntToBcd;
    t[132] = eBcdToInt;
    t[133] = eShiftBits;
}

}  // namespace saltrune::pod
