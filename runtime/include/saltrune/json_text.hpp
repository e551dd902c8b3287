// JSON text for every writer of the system (RFC 8259): string escaping and
// the number forms of the point types. Header-only.
//
// Escaping: '"' and '\' get a backslash, control bytes below 0x20 become
// \u00XX; every other byte is kept, so plain texts stay byte-identical.
// JsonBytes::Latin1 also writes bytes that are no UTF-8 as \u00XX (taken as
// Latin-1) for writers whose readers insist on valid UTF-8.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace saltrune {

enum class JsonBytes { AsIs, Latin1 };

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), 0 when none.
inline size_t uUtf8Length(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

inline void vJsonEscapeTo(std::string& out, std::string_view s, JsonBytes e = JsonBytes::AsIs) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || (c >= 0x80 && e == JsonBytes::Latin1 && uUtf8Length(s, i) == 0)) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
            ++i;
        } else if (c >= 0x80 && e == JsonBytes::Latin1) {
            const size_t n = uUtf8Length(s, i);
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
}

// The escaped text; the quotes around it are the caller's.
inline std::string sJsonEscaped(std::string_view s, JsonBytes e = JsonBytes::AsIs) {
    std::string out;
    out.reserve(s.size() + 8);
    vJsonEscapeTo(out, s, e);
    return out;
}

// Number forms of the point types. JSON has no NaN or infinity: those print
// as null so the document stays readable.
enum class JsonReal {
    Real32,       // "%#.7g": a REAL32 widened to double
    Real64,       // "%#G": 6 significant digits, trailing zeros kept
    Real64Seven,  // "%#.7G"
    Real64Nine,   // "%#.9G"
};

inline std::string sJsonReal(double d, JsonReal f) {
    if (!std::isfinite(d)) return "null";
    char b[64];
    if (f == JsonReal::Real32) std::snprintf(b, sizeof b, "%#.7g", d);
    else if (f == JsonReal::Real64) std::snprintf(b, sizeof b, "%#G", d);
    else if (f == JsonReal::Real64Nine) std::snprintf(b, sizeof b, "%#.9G", d);
    else std::snprintf(b, sizeof b, "%#.7G", d);
    return b;
}
inline std::string sJsonReal32(float v) { return sJsonReal(static_cast<double>(v), JsonReal::Real32); }

inline std::string sJsonUnsigned(uint64_t v) { return std::to_string(v); }
inline std::string sJsonSigned(int64_t v) { return std::to_string(v); }

}  // namespace saltrune
