// Hexadecimal digits, read and written the one way every parser and
// framer of the tree does.
#pragma once

#include <cstdint>

namespace saltrune {

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// The value of one hexadecimal digit of either case; -1 for anything else.
constexpr int iHexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The same where a character that is no digit counts as 0.
constexpr int iHexValueOr0(int c) { return iHexValue(c) < 0 ? 0 : iHexValue(c); }

constexpr char cHexUpper(unsigned uNibble) { return kHexUpper[uNibble & 0xF]; }
constexpr char cHexLower(unsigned uNibble) { return kHexLower[uNibble & 0xF]; }

}  // namespace saltrune
