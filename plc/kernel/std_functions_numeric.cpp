// Bit operations, selection, integer and real arithmetic.
#include <bit>
#include <cfloat>
#include <cmath>

#include "std_functions.hpp"
#include "std_functions_args.hpp"

namespace saltrune::plc {

namespace {

constexpr double REAL_BIG = 1.0E35;     // the overflow result
constexpr double REAL_SMALL = 1.0E-35;  // the underflow test
// Powers of more steps than this are taken in closed form, so a huge
// exponent costs no more than a small one.
constexpr uint32_t EXPT_STEPS = 4096;

// Rounds to single precision; beyond its range is an infinity, not an
// undefined conversion.
float ret32(double d) {
    if (d > double(FLT_MAX)) return INFINITY;
    if (d < -double(FLT_MAX)) return -INFINITY;
    return static_cast<float>(d);
}

bool bOdd(uint32_t u) { return (u & 1u) != 0; }

// The first step k at which |x|^k reaches 1.0E35, for |x| > 1.
uint32_t uStepsToBig(double a) {
    double d = std::ceil(std::log(REAL_BIG) / std::log(a));
    uint32_t k = d < 1.0 ? 1u : d > 4.0e9 ? 4000000000u : uint32_t(d);
    while (k > 1 && std::pow(a, double(k - 1)) >= REAL_BIG) --k;
    while (k < 4000000000u && std::pow(a, double(k)) < REAL_BIG) ++k;
    return k;
}

}  // namespace

StdRandom& std_random() {
    static StdRandom x;
    return x;
}

// ---- bit operations

int32_t USP_and(int32_t a, int32_t b) { return a & b; }
int32_t USP_or(int32_t a, int32_t b) { return a | b; }
int32_t USP_xor(int32_t a, int32_t b) { return a ^ b; }
int32_t USP_not(int32_t a) { return ~a; }
int32_t USP_odd(int32_t a) { return a & 1; }

int32_t USP_rol(int32_t v, int32_t n) {
    if (n <= 0) return v;
    return int32_t(std::rotl(uint32_t(v), n % 32));
}

int32_t USP_ror(int32_t v, int32_t n) {
    if (n <= 0) return v;
    return int32_t(std::rotr(uint32_t(v), n % 32));
}

int32_t USP_shl(int32_t v, int32_t n) {
    if (n <= 0) return v;
    return n >= 32 ? 0 : int32_t(uint32_t(v) << n);
}

int32_t USP_shr(int32_t v, int32_t n) {
    if (n <= 0) return v;
    return n >= 31 ? (v < 0 ? -1 : 0) : v >> n;
}

// ---- selection, signed throughout

int32_t USP_limit(int32_t mn, int32_t in, int32_t mx) {
    if (in > mn) return in < mx ? in : mx;
    return mn;
}

int32_t USP_max(int32_t a, int32_t b) { return a < b ? b : a; }
int32_t USP_min(int32_t a, int32_t b) { return a > b ? b : a; }
int32_t USP_sel(bool bG, int32_t a, int32_t b) { return bG ? b : a; }

int32_t USP_mux(uint32_t k, const int32_t* pIn, uint32_t uCount) { return k < uCount ? pIn[k] : 0; }

// ---- integer arithmetic

int32_t USP_mod(int32_t a, int32_t b) {
    if (b <= 0) return -1;
    return a % b;
}

int32_t USP_rand(int32_t n, uint32_t uNow) {
    if (n < 1) return 0;
    StdRandom& x = std_random();
    if (x.SEEDED == 0) {
        x.SEED = uNow;
        x.SEEDED = 1;
    }
    x.SEED = x.SEED * 1664525u + 907612489u;
    return int32_t((x.SEED >> 1) % uint32_t(n));
}

// ---- real functions

float USP_abs(float x) { return x >= 0.0f ? x : -x; }

float USP_acos(float x) {
    double d = x;
    if (d < -1.0 || d > 1.0) return 0.0f;
    return ret32(std::acos(d));
}

float USP_asin(float x) {
    double d = x;
    if (d < -1.0 || d > 1.0) return 0.0f;
    return ret32(std::asin(d));
}

float USP_atan(float x) { return ret32(std::atan(double(x))); }
float USP_cos(float x) { return ret32(std::cos(double(x))); }
float USP_sin(float x) { return ret32(std::sin(double(x))); }

float USP_tan(float x) {
    double c = std::cos(double(x));
    if (c > -REAL_SMALL && c < REAL_SMALL) return ret32(REAL_BIG);
    return ret32(std::sin(double(x)) / c);
}

float USP_log(float x) {
    if (!(x > 0.0f)) return x <= 0.0f ? ret32(-REAL_BIG) : x;  // NaN stays NaN
    return ret32(std::log10(double(x)));
}

float USP_sqrt(float x) {
    if (x < 0.0f) return 0.0f;
    return ret32(std::sqrt(double(x)));
}

float USP_trunc(float x) {
    double d = x;
    return ret32(d >= 0.0 ? std::floor(d) : std::ceil(d));
}

float USP_pow(float x, float y) {
    if (x == 0.0f && y == 0.0f) return 0.0f;
    return ret32(std::pow(double(x), double(y)));
}

// Repeated multiplication or division, stopped at the limits; past
// EXPT_STEPS steps the rest follows from the closed form, which the
// steps would reach only after a long time.
float USP_expt(float fx, int32_t n) {
    double x = fx;
    if (n == 0) return 1.0f;
    if (n > 0) {
        uint32_t m = uint32_t(n);
        double r = 1.0;
        uint32_t i = 0;
        for (; i < m && i < EXPT_STEPS && r > -REAL_BIG && r < REAL_BIG; ++i) r *= x;
        if (i == EXPT_STEPS && i < m && r > -REAL_BIG && r < REAL_BIG) {
            // Still in range: |x| is at most a little above 1.
            double a = std::fabs(x);
            if (a <= 1.0) {
                r = std::pow(x, double(m));
            } else {
                uint32_t k = uStepsToBig(a);
                r = m < k ? std::pow(x, double(m)) : (x < 0.0 && bOdd(k) ? -REAL_BIG : REAL_BIG);
            }
        }
        return ret32(r > REAL_BIG ? REAL_BIG : r < -REAL_BIG ? -REAL_BIG : r);
    }
    if (x == 0.0) return ret32(REAL_BIG);
    uint32_t m = uint32_t(-int64_t(n));
    double r = 1.0;
    uint32_t i = 0;
    for (; i < m && i < EXPT_STEPS && (r < -REAL_SMALL || r > REAL_SMALL); ++i) r /= x;
    if (i == EXPT_STEPS && i < m && (r < -REAL_SMALL || r > REAL_SMALL)) {
        double a = std::fabs(x);
        if (a <= 1.0) {
            r = std::pow(x, -double(m));
        } else {
            // The steps stop at the first power below the underflow test.
            uint32_t k = uStepsToBig(a);
            while (k > 1 && std::pow(a, -double(k - 1)) <= REAL_SMALL) --k;
            while (k < 4000000000u && std::pow(a, -double(k)) > REAL_SMALL) ++k;
            r = std::pow(x, -double(m < k ? m : k));
        }
    }
    return ret32(r);
}

// ---- the forms of the dispatch table

#define REAL1(name)                                                           \
    ArgWord USF_##name(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) { \
        StdArgs a(k, pNum, pTyp);                                              \
        return uWord(USP_##name(a.fReal(0)));                                  \
    }
REAL1(abs)
REAL1(acos)
REAL1(asin)
REAL1(atan)
REAL1(cos)
REAL1(log)
REAL1(sin)
REAL1(sqrt)
REAL1(tan)
REAL1(trunc)
#undef REAL1

ArgWord USF_expt(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) {
    StdArgs a(k, pNum, pTyp);
    return uWord(USP_expt(a.fReal(0), a.lAna(1)));
}

ArgWord USF_pow(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) {
    StdArgs a(k, pNum, pTyp);
    return uWord(USP_pow(a.fReal(0), a.fReal(1)));
}

#define DINT1(name)                                                           \
    ArgWord USF_##name(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) { \
        StdArgs a(k, pNum, pTyp);                                              \
        return uWord(USP_##name(a.lAna(0)));                                   \
    }
#define DINT2(name)                                                           \
    ArgWord USF_##name(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) { \
        StdArgs a(k, pNum, pTyp);                                              \
        return uWord(USP_##name(a.lAna(0), a.lAna(1)));                        \
    }
DINT1(not)
DINT1(odd)
DINT2(and)
DINT2(or)
DINT2(xor)
DINT2(rol)
DINT2(ror)
DINT2(shl)
DINT2(shr)
DINT2(max)
DINT2(min)
DINT2(mod)
#undef DINT1
#undef DINT2

ArgWord USF_limit(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) {
    StdArgs a(k, pNum, pTyp);
    return uWord(USP_limit(a.lAna(0), a.lAna(1), a.lAna(2)));
}

ArgWord USF_sel(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) {
    StdArgs a(k, pNum, pTyp);
    return uWord(USP_sel(a.bBoo(0), a.lAna(1), a.lAna(2)));
}

namespace {
template <uint32_t N>
ArgWord uMux(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) {
    StdArgs a(k, pNum, pTyp);
    int32_t alIn[N];
    for (uint32_t i = 0; i < N; ++i) alIn[i] = a.lAna(int(i) + 1);
    return uWord(USP_mux(uint32_t(a.lAna(0)), alIn, N));
}
}  // namespace

ArgWord USF_mux4(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) { return uMux<4>(k, pNum, pTyp); }
ArgWord USF_mux8(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) { return uMux<8>(k, pNum, pTyp); }

ArgWord USF_rand(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) {
    StdArgs a(k, pNum, pTyp);
    return uWord(USP_rand(a.lAna(0), k.LAST_DATE));
}

}  // namespace saltrune::plc
