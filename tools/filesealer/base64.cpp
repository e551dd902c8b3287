// Base64 codec (RFC 4648, standard alphabet).
#include "base64.hpp"

namespace filesealer {

namespace {

// '=' and blanks also give -1, so the decoder must deal with them before it calls this.
int iValue64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool bBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Four characters for one to three bytes, '=' in place of the missing ones.
void vGroup(const uint8_t* p, size_t n, std::string& out) {
    // Needs n of at least 1; p[1] and p[2] are read only when n covers them. The single byte 0x4D
    // makes v 0x4D0000, whose top sextets 19 and 16 print as "TQ==".
    const uint32_t v = (uint32_t{p[0]} << 16) | (n > 1 ? uint32_t{p[1]} << 8 : 0) | (n > 2 ? p[2] : 0);
    out += ToHex64[(v >> 18) & 63];
    out += ToHex64[(v >> 12) & 63];
    out += n > 1 ? ToHex64[(v >> 6) & 63] : '=';
    out += n > 2 ? ToHex64[v & 63] : '=';
}

}  // namespace

std::vector<uint8_t> pFrom64toBin(std::string_view sText) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int n = 0;
    size_t i = 0;
    for (; i < sText.size(); ++i) {
        const char c = sText[i];
        if (bBlank(c)) continue;
        if (c == '=') break;
        const int v = iValue64(c);
        // Bytes already decoded are dropped too, so a caller never gets part of a malformed text.
        if (v < 0) return {};
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++n == 4) {
            out.push_back(static_cast<uint8_t>(acc >> 16));
            out.push_back(static_cast<uint8_t>(acc >> 8));
            out.push_back(static_cast<uint8_t>(acc));
            acc = 0;
            n = 0;
        }
    }
    if (i == sText.size()) return n == 0 ? out : std::vector<uint8_t>{};
    for (; i < sText.size(); ++i)
        if (sText[i] != '=' && !bBlank(sText[i])) return {};
    // Two characters carry 12 bits and three carry 18; the 4 or 2 bits left over are dropped
    // unchecked, so "TR==" decodes to 0x4D just as "TQ==" does.
    switch (n) {
    case 0: break;
    case 2: out.push_back(static_cast<uint8_t>(acc >> 4)); break;
    case 3:
        out.push_back(static_cast<uint8_t>(acc >> 10));
        out.push_back(static_cast<uint8_t>(acc >> 2));
        break;
    default: return {};
    }
    return out;
}

// Tops up the held group first to keep the byte order across calls, and leaves at most two bytes
// held. After a piece of 2 bytes, one of 5 gives its first to the held group, three to a group of
// their own, and the last is held.
void Base64Out::vPut(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (nHeld_ > 0 && nHeld_ < 3 && i < bytes.size()) held_[nHeld_++] = bytes[i++];
    if (nHeld_ == 3) {
        vGroup(held_, 3, out_);
        nHeld_ = 0;
    }
    for (; i + 3 <= bytes.size(); i += 3) vGroup(bytes.data() + i, 3, out_);
    while (i < bytes.size()) held_[nHeld_++] = bytes[i++];
}

// Without this call the last one or two bytes are missing from the text. The count is reset, so a
// second call adds nothing.
void Base64Out::vEnd() {
    if (nHeld_) vGroup(held_, nHeld_, out_);
    nHeld_ = 0;
}

std::string sTo64(std::span<const uint8_t> bytes) {
    std::string s;
    Base64Out b(s);
    b.vPut(bytes);
    b.vEnd();
    return s;
}

void vFromBinto64(std::span<const uint8_t> bytes, std::FILE* fp) {
    const std::string s = sTo64(bytes);
    std::fwrite(s.data(), 1, s.size(), fp);
}

void vFromBinto64(std::FILE* in, std::FILE* fp) {
    std::string s;
    Base64Out b(s);
    // A multiple of three, so a full buffer becomes 4096 characters with nothing held over.
    uint8_t buf[3 * 1024];
    for (size_t k; (k = std::fread(buf, 1, sizeof buf, in)) > 0;) {
        b.vPut(std::span<const uint8_t>(buf, k));
        std::fwrite(s.data(), 1, s.size(), fp);
        // The encoder appends to this same string; uncleared, the earlier text would be written
        // again.
        s.clear();
    }
    b.vEnd();
    std::fwrite(s.data(), 1, s.size(), fp);
}

}  // namespace filesealer
