// Hex text in and out for the byte tables of the protocol tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "saltrune/crc16.hpp"

namespace saltrune_test {

using Bytes = std::vector<uint8_t>;

inline int iHexDigit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// "01 03 0000" -> bytes; anything but hex digits (blanks, "|") only
// separates, so a table can mark the parts of a frame. An odd last digit is
// dropped.
inline Bytes hex(std::string_view s) {
    Bytes b;
    int hi = -1;
    for (char c : s) {
        const int d = iHexDigit(c);
        if (d < 0) continue;
        if (hi < 0) {
            hi = d;
        } else {
            b.push_back(static_cast<uint8_t>(hi * 16 + d));
            hi = -1;
        }
    }
    return b;
}

// hex(s) into a caller's buffer, at most room bytes; the count written.
inline size_t uHexInto(std::string_view s, uint8_t* out, size_t room) {
    const Bytes b = hex(s);
    const size_t n = b.size() < room ? b.size() : room;
    for (size_t k = 0; k < n; ++k) out[k] = b[k];
    return n;
}

// The frame with its Modbus CRC appended, low byte first.
inline Bytes withCrc(Bytes b) {
    const uint16_t c = uVxCrc16(nullptr, b.data(), static_cast<uint16_t>(b.size()), 0xFFFF);
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

// Blank-separated tokens for frame tables: a hex byte, "xHH*N" for N
// copies of HH, "+" for the Modbus CRC of everything before it.
inline Bytes hexTokens(std::string_view s) {
    Bytes b;
    size_t at = 0;
    while (at < s.size()) {
        while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
        size_t end = at;
        while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
        const std::string_view t = s.substr(at, end - at);
        at = end;
        if (t.empty()) break;
        if (t == "+") {
            b = withCrc(std::move(b));
        } else if (t[0] == 'x') {
            const size_t star = t.find('*');
            const Bytes v = hex(t.substr(1, star - 1));
            const std::string n(star == std::string_view::npos ? "0" : t.substr(star + 1));
            if (!v.empty()) b.insert(b.end(), std::stoul(n), v[0]);
        } else {
            const Bytes v = hex(t);
            b.insert(b.end(), v.begin(), v.end());
        }
    }
    return b;
}

// The bytes of a text, as a payload or a topic goes on the wire.
inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes as hex text in one of the spellings the tables use: a separator
// between bytes (or after each, with bTrailing), lower or upper case, and
// what an empty run shows.
struct HexText {
    const char* sSep = " ";
    bool bLower = false;
    bool bTrailing = false;
    const char* sEmpty = "";

    std::string operator()(const uint8_t* p, size_t n) const {
        const char* d = bLower ? "0123456789abcdef" : "0123456789ABCDEF";
        if (n == 0) return sEmpty;
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            if (i && !bTrailing) s += sSep;
            s += d[p[i] >> 4];
            s += d[p[i] & 15];
            if (bTrailing) s += sSep;
        }
        return s;
    }
    std::string operator()(const Bytes& b) const { return (*this)(b.data(), b.size()); }
    std::string operator()(std::span<const uint8_t> b) const { return (*this)(b.data(), b.size()); }
    std::string operator()(std::string_view s) const {
        return (*this)(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
};

// "01 0A FF"
inline constexpr HexText spacedHex{" ", false, false, ""};
// "01 0a ff"
inline constexpr HexText spacedLowerHex{" ", true, false, ""};
// "010aff"
inline constexpr HexText packedHex{"", true, false, ""};
// "010AFF"
inline constexpr HexText packedUpperHex{"", false, false, ""};
// "01 0A FF " (each byte followed by a blank)
inline constexpr HexText dumpHex{" ", false, true, ""};
// "01 0a ff "
inline constexpr HexText dumpLowerHex{" ", true, true, ""};

}  // namespace saltrune_test
