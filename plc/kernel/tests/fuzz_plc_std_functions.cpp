// The string and binary-message functions on any message contents,
// positions and lengths: every result stays inside the result buffer and
// is a text or binary result of at most 255 bytes.
// Input: function byte, four 32-bit little-endian numbers, then two
// messages (a length byte and that many bytes each, cut at 255).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "std_functions.hpp"

using namespace saltrune::plc;

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    int32_t i32() {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u |= uint32_t(u8()) << (8 * i);
        return int32_t(u);
    }
    std::string_view msg() {
        size_t c = u8();
        if (c > n) c = n;
        std::string_view s(reinterpret_cast<const char*>(p), c);
        p += c;
        n -= c;
        return s;
    }
};

void vCheck(ArgWord w) {
    if (w != reinterpret_cast<ArgWord>(RET_MSG + TEXT_RESULT_TEXT)) std::abort();
    if (RET_MSG[0] == RET_TEXT) {
        if (strnlen(reinterpret_cast<const char*>(RET_MSG + TEXT_RESULT_TEXT), 256) > 255) std::abort();
    } else if (RET_MSG[0] != RET_BINARY || RET_MSG[TEXT_RESULT_TEXT + RET_MSG[2]] != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    uint8_t uFn = in.u8();
    int32_t a = in.i32(), b = in.i32(), c = in.i32(), d = in.i32();
    std::string_view s = in.msg(), t = in.msg();
    std::string_view eight[8] = {s, t, s, t, s, t, s, t};
    switch (uFn % 20) {
    case 0: vCheck(USP_replace(s, t, a, b)); break;
    case 1: vCheck(USP_delete(s, a, b)); break;
    case 2: vCheck(USP_insert(s, t, a)); break;
    case 3: vCheck(USP_left(s, a)); break;
    case 4: vCheck(USP_right(s, a)); break;
    case 5: vCheck(USP_mid(s, a, b)); break;
    case 6: vCheck(USP_char(a)); break;
    case 7: vCheck(USP_alg_msg(a, b, c, s)); break;
    case 8: vCheck(USP_boo_msg(d & 1, b, c, s)); break;
    case 9: (void)USP_find(s, t); break;
    case 10: (void)USP_ascii(s, a); break;
    case 11: (void)USP_msg_alg(s, a, b); break;
    case 12: (void)USP_msg_boo(s, a, b); break;
    case 13: (void)USP_mult_m_a(eight, a, b); break;
    case 14: (void)USP_or_msg(eight, a, b); break;
    case 15: (void)USP_and_msg(eight, a, b); break;
    case 16: (void)USP_expt(std::bit_cast<float>(a), b); break;
    case 17: (void)USP_rol(a, b), (void)USP_ror(a, b), (void)USP_shl(a, b), (void)USP_shr(a, b); break;
    case 18: (void)USP_mod(a, b), (void)USP_limit(a, b, c); break;
    default: (void)USP_pow(std::bit_cast<float>(a), std::bit_cast<float>(b)); break;
    }
    return 0;
}
