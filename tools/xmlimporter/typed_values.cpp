/*
 * Turns the text of one exported value into packed little-endian bytes appended to a caller's
 * vector. wSaveXmlTypedValues cuts the text at the next tag, finds the row for the type word and
 * hands over to the number, text or IP conversion. All numbers, including widths, character
 * references and IP parts, go through lReadNumber, which clamps instead of failing. Problems are
 * reported to the log and never thrown, and the returned byte count matches what was appended.
 */
#include "typed_values.hpp"

#include <algorithm>
#include <array>
#include <climits>

namespace xmlimporter {

namespace {

// Signed also serves the unsigned 8 and 16 bit types: their whole range fits a signed 32-bit
// number, and only the low bytes are kept. UINT32 needs its own kind for its higher upper limit.
enum class Kind { Text, Signed, Unsigned32, Ip, Nothing };

struct TypeRow {
    const char* sWord;  // contained in the type text; the first row that matches decides
    Kind eKind;
    int iBytes;
};

// The array size must equal the number of rows, since a spare entry would have a null sWord, which
// the search cannot take. iBytes is read only for Kind::Signed; the other kinds fix their size in
// the switch.
constexpr std::array<TypeRow, 16> kTypes = {{
    {"STRING", Kind::Text, 0},      {"UINT16", Kind::Signed, 2},  {"SINT16", Kind::Signed, 2},
    {"UINT32", Kind::Unsigned32, 4}, {"SINT32", Kind::Signed, 4}, {"UINT8", Kind::Signed, 1},
    {"SINT8", Kind::Signed, 1},     {"BOOL8", Kind::Signed, 1},   {"FLAG8", Kind::Signed, 1},
    {"UCHAR", Kind::Signed, 1},     {"UBYTE", Kind::Signed, 1},   {"SBYTE", Kind::Signed, 1},
    {"BOOL16", Kind::Signed, 2},    {"FLAG16", Kind::Signed, 2},  {"IPADDRESS", Kind::Ip, 4},
    {"COMMENT", Kind::Nothing, 0},
}};

// Low byte first, and bytes above iBytes are dropped: 300 is 0x012C, so two bytes give 2C 01 and
// one byte gives 2C.
void vPutLittle(std::vector<uint8_t>& out, uint32_t v, int iBytes) {
    for (int i = 0; i < iBytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool bBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Text without digits gives 0, which is then clamped like any other value. lLow must not exceed
// lHigh, as std::clamp requires.
long lReadNumber(std::string_view s, long lLow, long lHigh) {
    size_t i = 0;
    while (i < s.size() && bBlank(s[i])) ++i;
    bool fNegative = false;
    // Only one sign is taken: in "+-5" the minus is no digit, so the result is 0.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) fNegative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Capping inside the loop keeps v * 10 far from overflow however many digits follow.
        // "99999999999" stops at 4294967296 and, with a limit of INT32_MAX, returns 2147483647.
        if (v > static_cast<long long>(UINT32_MAX) + 1) v = static_cast<long long>(UINT32_MAX) + 1;  // past every limit
    }
    if (fNegative) v = -v;
    return static_cast<long>(std::clamp<long long>(v, lLow, lHigh));
}

// Each turn of the loop appends exactly one byte, whichever branch it takes, and p moves on by the
// characters consumed. That is what keeps the output at lWidth bytes: "a&lt;b" with width 5 gives
// a, <, b, 0, 0, and "abcd" with width 3 gives a, b, 0.
void vWriteXmlString(std::string_view sText, long lWidth, std::vector<uint8_t>& out, std::FILE* log) {
    // Characters past the text read as NUL, as behind a C string.
    auto at = [&](size_t i) { return i < sText.size() ? sText[i] : '\0'; };
    size_t p = 0;
    bool fFilling = false;
    for (long n = 0; n < lWidth; ++n) {
        if (!fFilling && (at(p) == '\0' || n == lWidth - 1)) fFilling = true;
        if (fFilling) {
            out.push_back(0);
            continue;
        }
        if (at(p) != '&') {
            out.push_back(static_cast<uint8_t>(at(p++)));
            continue;
        }
        const char c = at(p + 1);
        // An entity is told by its first letter and the place of its semicolon; the letters
        // between are not compared. The two that start with a differ only there: offset 4 for
        // &amp; and offset 5 for &apos;.
        if (c == 'g' && at(p + 3) == ';') {
            out.push_back('>');
            p += 4;
        } else if (c == 'l' && at(p + 3) == ';') {
            out.push_back('<');
            p += 4;
        } else if (c == 'a' && at(p + 4) == ';') {
            out.push_back('&');
            p += 5;
        } else if (c == 'q' && at(p + 5) == ';') {
            out.push_back('"');
            p += 6;
        } else if (c == 'a' && at(p + 5) == ';') {
            out.push_back('\'');
            p += 6;
        } else if (c == '#' && (at(p + 4) == ';' || at(p + 5) == ';')) {
            // "&#65;" has its semicolon at offset 4, so two digits are read, A is written and p
            // moves 5. "&#233;" has it at offset 5, so three digits are read and p moves 6.
            const size_t digits = at(p + 4) == ';' ? 2 : 3;
            out.push_back(static_cast<uint8_t>(lReadNumber(sText.substr(p + 2, digits), LONG_MIN, LONG_MAX)));
            p += digits + 3;
        } else {
            // Only the characters the text has are shown.
            int k = 0;
            while (k < 4 && at(p + static_cast<size_t>(k)) != '\0') ++k;
            std::fprintf(log, "Unknown XML Reserved squence %.*s\n", k, sText.data() + p);
            // The ampersand is kept as plain text and only it is consumed, so "&foo;" comes out
            // unchanged if the width allows.
            out.push_back('&');
            ++p;
        }
    }
}

long lGetIpAddress(std::string_view sText, std::FILE* log) {
    const long lDots = static_cast<long>(std::count(sText.begin(), sText.end(), '.'));
    if (lDots != 3) {
        std::fprintf(log, "ERROR: Found %ld versus 3 periods in %.*s IP Address. Returning 0.0.0.0\n", lDots,
                     static_cast<int>(sText.size()), sText.data());
        return 0;
    }
    uint32_t a = 0;
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = sText.find('.', from);
        const std::string_view part = sText.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
        // Only the low eight bits of a part count, so 300 becomes 44, and an empty part reads as
        // 0.
        a |= static_cast<uint32_t>(lReadNumber(part, INT32_MIN, INT32_MAX) & 0xFF) << (8 * i);
        // With three dots checked above, from never passes the end of the text, so substr cannot
        // throw. In the last round dot is npos and from wraps to 0, but it is not used again.
        from = dot + 1;
    }
    return static_cast<long>(a);
}

int wSaveXmlTypedValues(std::string_view sTag, std::string_view sText, const std::string& sType,
                        const std::string& sWidth, std::vector<uint8_t>& out, std::FILE* log) {
    // The cut also matters for IP addresses, as periods further on would otherwise be counted.
    // Without a '<' the whole text is used.
    sText = sText.substr(0, sText.find('<'));  // up to the closing tag
    const TypeRow* row = nullptr;
    for (const TypeRow& t : kTypes)
        if (sType.find(t.sWord) != std::string::npos) {
            row = &t;
            break;
        }
    if (!row) {
        std::fprintf(log, "  ERROR: '%.*s' Unknown Data Type=%s (Width=%s)\n", static_cast<int>(sTag.size()), sTag.data(),
                     sType.c_str(), sWidth.c_str());
        return 0;
    }
    switch (row->eKind) {
        case Kind::Text: {
            // A negative width or one without digits becomes 0, so the field writes nothing.
            const long lWidth = std::max(0L, lReadNumber(sWidth, INT32_MIN, INT32_MAX));
            if (lWidth > MAX_FIELD_WIDTH) {
                std::fprintf(log, "  ERROR: '%.*s' Width=%s of Type=%s over %ld bytes; nothing written\n",
                             static_cast<int>(sTag.size()), sTag.data(), sWidth.c_str(), sType.c_str(), MAX_FIELD_WIDTH);
                return 0;
            }
            vWriteXmlString(sText, lWidth, out, log);
            return static_cast<int>(lWidth);
        }
        case Kind::Signed:
            // The clamp is to 32 bits, not to the field: "300" in a one-byte field is stored as
            // 2C, and "-1" as FF.
            vPutLittle(out, static_cast<uint32_t>(lReadNumber(sText, INT32_MIN, INT32_MAX)), row->iBytes);
            return row->iBytes;
        case Kind::Unsigned32:  // up to 4294967295; negative numbers as their two's complement
            vPutLittle(out, static_cast<uint32_t>(lReadNumber(sText, INT32_MIN, UINT32_MAX)), 4);
            return 4;
        case Kind::Ip:
            vPutLittle(out, static_cast<uint32_t>(lGetIpAddress(sText, log)), 4);
            return 4;
        // A COMMENT adds no bytes and, unlike an unknown type, no message.
        case Kind::Nothing:
            break;
    }
    return 0;
}

}  // namespace xmlimporter
