// String functions and the operations on binary messages; both give their
// message results in RET_MSG.
#include <algorithm>
#include <cstring>

#include "std_functions.hpp"
#include "std_functions_args.hpp"

namespace saltrune::plc {

uint8_t RET_MSG[TEXT_RESULT_SIZE] = {};

namespace {

constexpr size_t RET_MAX = TEXT_RESULT_SIZE - TEXT_RESULT_TEXT - 1;  // 255 bytes and the NUL

ArgWord uRetAddress() { return reinterpret_cast<ArgWord>(RET_MSG + TEXT_RESULT_TEXT); }

// A text result built in parts, cut at 255 characters (an insert or a
// replace can make up to 510).
class TextResult {
public:
    TextResult() { RET_MSG[0] = RET_TEXT; }
    TextResult& add(std::string_view s) {
        size_t c = std::min(s.size(), RET_MAX - n_);
        if (c) std::memcpy(RET_MSG + TEXT_RESULT_TEXT + n_, s.data(), c);
        n_ += c;
        return *this;
    }
    ArgWord done() {
        RET_MSG[TEXT_RESULT_TEXT + n_] = 0;
        RET_MSG[2] = uint8_t(n_);
        return uRetAddress();
    }

private:
    size_t n_ = 0;
};

ArgWord uEmpty() { return TextResult().done(); }

// Positions and lengths of the string functions are their low byte.
uint32_t uLow(int32_t v) { return uint32_t(v) & 0xFFu; }

// A 1-based position clamped to just behind the text.
uint32_t uClamp(int32_t p, size_t n) { return std::min<uint32_t>(uLow(p), uint32_t(n) + 1); }

// The bytes of a binary message, a copy of m in RET_MSG.
uint8_t* pBinaryCopy(std::string_view m) {
    size_t n = std::min(m.size(), RET_MAX);
    RET_MSG[0] = RET_BINARY;
    RET_MSG[1] = 0;
    RET_MSG[2] = uint8_t(n);
    if (n) std::memcpy(RET_MSG + TEXT_RESULT_TEXT, m.data(), n);
    RET_MSG[TEXT_RESULT_TEXT + n] = 0;
    return RET_MSG + TEXT_RESULT_TEXT;
}

// Byte p of a binary message; outside it, 0.
uint8_t uByte(std::string_view m, uint32_t p) { return p < m.size() ? uint8_t(m[p]) : 0; }

// The one-byte mask of bit b: 0 for b outside 0..7.
uint8_t uMask(int32_t b) { return uint32_t(b) < 8 ? uint8_t(1u << b) : 0; }

}  // namespace

// ---- string functions

int32_t USP_ascii(std::string_view s, int32_t p) {
    uint32_t u = uLow(p);
    if (u == 0 || u > s.size()) return 0;
    return uint8_t(s[u - 1]);
}

ArgWord USP_char(int32_t c) {
    char ch = char(uLow(c));
    return ch == 0 ? uEmpty() : TextResult().add({&ch, 1}).done();
}

ArgWord USP_delete(std::string_view s, int32_t l, int32_t p) {
    uint32_t u = uClamp(p, s.size());
    if (u == 0) return uEmpty();
    size_t uFrom = size_t(u) - 1 + uLow(l);
    return TextResult().add(s.substr(0, u - 1)).add(uFrom < s.size() ? s.substr(uFrom) : "").done();
}

int32_t USP_find(std::string_view s, std::string_view t) {
    if (t.empty() || t.size() > s.size()) return 0;
    size_t u = s.find(t);
    return u == std::string_view::npos ? 0 : int32_t(u + 1);
}

ArgWord USP_insert(std::string_view s, std::string_view t, int32_t p) {
    uint32_t u = uClamp(p, s.size());
    if (u == 0) return uEmpty();
    return TextResult().add(s.substr(0, u - 1)).add(t).add(s.substr(u - 1)).done();
}

ArgWord USP_left(std::string_view s, int32_t l) { return TextResult().add(s.substr(0, uLow(l))).done(); }

ArgWord USP_mid(std::string_view s, int32_t l, int32_t p) {
    uint32_t u = uClamp(p, s.size());
    if (u == 0) return uEmpty();
    return TextResult().add(s.substr(u - 1, uLow(l))).done();
}

int32_t USP_mlen(std::string_view s) { return int32_t(s.size()); }

// The replaced part never runs past the end of s; p + l is summed without
// the 8-bit wrap, which would have reached behind the text.
ArgWord USP_replace(std::string_view s, std::string_view t, int32_t l, int32_t p) {
    size_t n = s.size();
    uint32_t u = uClamp(p, n);
    if (u == 0) return uEmpty();
    size_t uLen = u + uLow(l) <= n ? uLow(l) : n - u + 1;
    return TextResult().add(s.substr(0, u - 1)).add(t).add(s.substr(u - 1 + uLen)).done();
}

ArgWord USP_right(std::string_view s, int32_t l) {
    int32_t n = int32_t(s.size());
    int32_t c = std::clamp(l, 0, n);
    return TextResult().add(s.substr(size_t(n - c))).done();
}

// ---- binary messages

int32_t USP_mlen_bin(std::string_view m) { return int32_t(m.size()); }

int32_t USP_msg_alg(std::string_view m, int32_t p, int32_t mask) {
    uint32_t u = uLow(p);
    uint32_t w = uint32_t(uByte(m, u)) | uint32_t(uByte(m, u + 1)) << 8;
    return int16_t(uint16_t(w & uint32_t(mask) & 0xFFFFu));
}

// The word is written only where both of its bytes lie inside.
ArgWord USP_alg_msg(int32_t v, int32_t p, int32_t mask, std::string_view m) {
    uint8_t* pOut = pBinaryCopy(m);
    uint32_t u = uLow(p);
    if (u + 1 < RET_MSG[2]) {
        uint32_t w = uint32_t(v) & uint32_t(mask) & 0xFFFFu;
        pOut[u] = uint8_t(w);
        pOut[u + 1] = uint8_t(w >> 8);
    }
    return uRetAddress();
}

int32_t USP_msg_boo(std::string_view m, int32_t p, int32_t b) { return (uByte(m, uLow(p)) & uMask(b)) ? 1 : 0; }

ArgWord USP_boo_msg(bool v, int32_t p, int32_t b, std::string_view m) {
    uint8_t* pOut = pBinaryCopy(m);
    uint32_t u = uLow(p);
    if (u < RET_MSG[2]) {
        if (v)
            pOut[u] |= uMask(b);
        else
            pOut[u] &= uint8_t(~uMask(b));
    }
    return uRetAddress();
}

int32_t USP_mult_m_a(const std::string_view* pM, int32_t p, int32_t b) {
    uint8_t uMaskB = uMask(b);
    int32_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (uByte(pM[i], uLow(p)) & uMaskB) r |= 1 << i;
    return r;
}

int32_t USP_or_msg(const std::string_view* pM, int32_t p, int32_t b) { return USP_mult_m_a(pM, p, b) != 0 ? 1 : 0; }

int32_t USP_and_msg(const std::string_view* pM, int32_t p, int32_t b) {
    return USP_mult_m_a(pM, p, b) == 0xFF ? 1 : 0;
}

// ---- the forms of the dispatch table

#define FORM(name) ArgWord USF_##name(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp)
#define ARGS StdArgs a(k, pNum, pTyp)

FORM(ascii) { ARGS; return uWord(USP_ascii(a.sText(0), a.lAna(1))); }
FORM(char) { ARGS; return USP_char(a.lAna(0)); }
FORM(delete) { ARGS; return USP_delete(a.sText(0), a.lAna(1), a.lAna(2)); }
FORM(find) { ARGS; return uWord(USP_find(a.sText(0), a.sText(1))); }
FORM(insert) { ARGS; return USP_insert(a.sText(0), a.sText(1), a.lAna(2)); }
FORM(left) { ARGS; return USP_left(a.sText(0), a.lAna(1)); }
FORM(mid) { ARGS; return USP_mid(a.sText(0), a.lAna(1), a.lAna(2)); }
FORM(mlen) { ARGS; return uWord(USP_mlen(a.sText(0))); }
FORM(replace) { ARGS; return USP_replace(a.sText(0), a.sText(1), a.lAna(2), a.lAna(3)); }
FORM(right) { ARGS; return USP_right(a.sText(0), a.lAna(1)); }

FORM(mlen_bin) { ARGS; return uWord(USP_mlen_bin(a.sBinary(0))); }
FORM(msg_alg) { ARGS; return uWord(USP_msg_alg(a.sBinary(0), a.lAna(1), a.lAna(2))); }
FORM(alg_msg) { ARGS; return USP_alg_msg(a.lAna(0), a.lAna(1), a.lAna(2), a.sBinary(3)); }
FORM(msg_boo) { ARGS; return uWord(USP_msg_boo(a.sBinary(0), a.lAna(1), a.lAna(2))); }
FORM(boo_msg) { ARGS; return USP_boo_msg(a.bBoo(0), a.lAna(1), a.lAna(2), a.sBinary(3)); }

namespace {
template <int32_t (*F)(const std::string_view*, int32_t, int32_t)>
ArgWord uEight(Kernel& k, const uint16_t* pNum, const uint8_t* pTyp) {
    ARGS;
    std::string_view am[8];
    for (int i = 0; i < 8; ++i) am[i] = a.sBinary(i);
    return uWord(F(am, a.lAna(8), a.lAna(9)));
}
}  // namespace

FORM(mult_m_a) { return uEight<USP_mult_m_a>(k, pNum, pTyp); }
FORM(or_msg) { return uEight<USP_or_msg>(k, pNum, pTyp); }
FORM(and_msg) { return uEight<USP_and_msg>(k, pNum, pTyp); }

#undef FORM
#undef ARGS

}  // namespace saltrune::plc
