// The IEC standard functions that compiled applications call by number
// through usf_std: bit operations and selection, integer and real
// arithmetic (std_functions_numeric.cpp), string operations and the operations on
// binary messages (std_functions_text.cpp). Each USP_ routine computes on plain
// values; its USF_ form reads the arguments from the parameter list.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "binding.hpp"

namespace saltrune::plc {

class Kernel;

using StdFunction = ArgWord (*)(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp);
inline constexpr uint16_t STD_FUNCTIONS = 64;
using StdTable = std::array<StdFunction, STD_FUNCTIONS>;

// The result buffer of message results: byte 0 the kind, byte 2 the
// binary length, the content and a NUL from byte 3 on. Each call
// overwrites it.
inline constexpr uint8_t RET_TEXT = 0, RET_BINARY = 1;
extern uint8_t RET_MSG[TEXT_RESULT_SIZE];

// The random generator, kept for the life of the module.
struct StdRandom {
    uint32_t SEED = 0;
    uint16_t SEEDED = 0;  // 0 until the first draw
};
StdRandom& std_random();

// ---- bit operations, selection, integer arithmetic ----
int32_t USP_and(int32_t a, int32_t b);
int32_t USP_or(int32_t a, int32_t b);
int32_t USP_xor(int32_t a, int32_t b);
int32_t USP_not(int32_t a);
int32_t USP_odd(int32_t a);
int32_t USP_rol(int32_t v, int32_t n);
int32_t USP_ror(int32_t v, int32_t n);
int32_t USP_shl(int32_t v, int32_t n);
int32_t USP_shr(int32_t v, int32_t n);
int32_t USP_limit(int32_t mn, int32_t in, int32_t mx);
int32_t USP_max(int32_t a, int32_t b);
int32_t USP_min(int32_t a, int32_t b);
int32_t USP_sel(bool bG, int32_t a, int32_t b);
// Selector k picks pIn[k] of uCount inputs; any other selector gives 0.
int32_t USP_mux(uint32_t k, const int32_t* pIn, uint32_t uCount);
int32_t USP_mod(int32_t a, int32_t b);
// uNow: the cycle's millisecond date, the seed of the first draw.
int32_t USP_rand(int32_t n, uint32_t uNow);

// ---- real functions: double inside, single out ----
float USP_abs(float x);
float USP_acos(float x);
float USP_asin(float x);
float USP_atan(float x);
float USP_cos(float x);
float USP_expt(float x, int32_t n);
float USP_log(float x);
float USP_sin(float x);
float USP_sqrt(float x);
float USP_tan(float x);
float USP_trunc(float x);
float USP_pow(float x, float y);

// ---- string functions: text results in RET_MSG, their address ----
int32_t USP_ascii(std::string_view s, int32_t p);
ArgWord USP_char(int32_t c);
ArgWord USP_delete(std::string_view s, int32_t l, int32_t p);
int32_t USP_find(std::string_view s, std::string_view t);
ArgWord USP_insert(std::string_view s, std::string_view t, int32_t p);
ArgWord USP_left(std::string_view s, int32_t l);
ArgWord USP_mid(std::string_view s, int32_t l, int32_t p);
int32_t USP_mlen(std::string_view s);
ArgWord USP_replace(std::string_view s, std::string_view t, int32_t l, int32_t p);
ArgWord USP_right(std::string_view s, int32_t l);

// ---- binary messages: a message is its bytes up to its binary length;
// a byte at or beyond that length is outside it (reads 0, is never
// written), so no position reaches past the result buffer ----
int32_t USP_mlen_bin(std::string_view m);
int32_t USP_msg_alg(std::string_view m, int32_t p, int32_t mask);
ArgWord USP_alg_msg(int32_t v, int32_t p, int32_t mask, std::string_view m);
int32_t USP_msg_boo(std::string_view m, int32_t p, int32_t b);
ArgWord USP_boo_msg(bool v, int32_t p, int32_t b, std::string_view m);
int32_t USP_mult_m_a(const std::string_view* pM, int32_t p, int32_t b);
int32_t USP_or_msg(const std::string_view* pM, int32_t p, int32_t b);
int32_t USP_and_msg(const std::string_view* pM, int32_t p, int32_t b);

// ---- the forms of the dispatch table ----
#define SALTRUNE_STD_FORMS(X)                                                                            \
    X(1, abs) X(2, acos) X(3, asin) X(4, atan) X(5, cos) X(6, expt) X(7, log) X(8, sin) X(9, sqrt)       \
    X(10, tan) X(11, trunc) X(12, pow) X(20, and) X(21, limit) X(22, max) X(23, min) X(24, mod)          \
    X(25, mux4) X(26, mux8) X(27, not) X(28, or) X(29, rand) X(30, rol) X(31, ror) X(32, sel)           \
    X(33, shl) X(34, shr) X(35, xor) X(36, odd) X(40, ascii) X(41, char) X(42, delete) X(43, find)      \
    X(44, insert) X(45, left) X(46, mid) X(47, mlen) X(48, replace) X(49, right) X(50, mlen_bin)        \
    X(51, msg_alg) X(52, alg_msg) X(53, msg_boo) X(54, boo_msg) X(55, mult_m_a) X(56, or_msg)          \
    X(57, and_msg)

#define SALTRUNE_STD_DECLARE(n, name) ArgWord USF_##name(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp);
SALTRUNE_STD_FORMS(SALTRUNE_STD_DECLARE)
#undef SALTRUNE_STD_DECLARE

// Enters the functions 1 to 57 into the dispatch table.
constexpr void vEnterStdFunctions(StdTable& t) {
#define SALTRUNE_STD_ENTER(n, name) t[n] = USF_##name;
    SALTRUNE_STD_FORMS(SALTRUNE_STD_ENTER)
#undef SALTRUNE_STD_ENTER
}

}  // namespace saltrune::plc
