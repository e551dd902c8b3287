// The patcher's command line, value encodings and field access.
#include "stuffer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "saltrune/wire.hpp"

namespace uffstuffer {

namespace {

// The bytes 83 to 127: tag, CRC and the reserved rest of the header.
constexpr size_t RESERVE_TEXT_MAX = saltrune::UFF_HEADER_SIZE - saltrune::UFF_OFF_TAG;

// One call adds at most 255 characters, and longer text is cut. vsnprintf returns the length it
// wanted, not the length it stored, so the append is capped to what buf really holds. Callers
// limit user text with precisions such as %.40s so that the rest of the message still fits.
[[gnu::format(printf, 2, 3)]] void vAppendf(std::string& out, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Digits only, at most uLimit.
bool bParseCount(std::string_view s, uint64_t uLimit, uint32_t& v) {
    // Ten digits reach at most 9999999999, which a 64-bit sum holds without wrapping. 4294967296
    // therefore passes this test and is refused by the limit below. uLimit itself must fit 32
    // bits, because the result is narrowed after that comparison.
    if (s.empty() || s.size() > 10) return false;
    uint64_t x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    if (x > uLimit) return false;
    v = static_cast<uint32_t>(x);
    return true;
}

bool bIpPart(std::string_view s, uint8_t& b) {
    uint32_t v = 0;
    // The length test comes on top of the limit: "0001" is refused although its value is small.
    // Leading zeros do not mean octal, so "010" is 10.
    if (s.size() > 3 || !bParseCount(s, 255, v)) return false;
    b = static_cast<uint8_t>(v);
    return true;
}

char cLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Works on the header alone, so the object offset and MaxBytes play no part. iStuff calls it only
// after the header was read from the image, which is what makes the fixed offsets below valid.
int iReserve(std::vector<uint8_t>& image, const StuffRequest& r, std::string& sOut, Dirty& dirty) {
    uint8_t* area = image.data() + saltrune::UFF_OFF_TAG;
    if (r.bWrite()) {
        const std::string& text = r.data.front();
        // With 45 bytes of room, a text of 44 characters still gets its NUL, and one of 45 or more
        // fills the area without any. Bytes behind a shorter text keep their old content. DATA
        // arguments after the first are ignored.
        const size_t n = std::min(text.size() + 1, RESERVE_TEXT_MAX);  // its NUL when it fits
        std::memcpy(area, text.c_str(), n);
        // The whole header is reported as changed, which covers the copied text wherever it ends.
        dirty = {0, saltrune::UFF_HEADER_SIZE};
        return 0;
    }
    if (r.type == UffType::String) {
        // A full area carries no NUL, so the search is bounded by the area and not by a
        // terminator.
        const size_t n = std::find(area, area + RESERVE_TEXT_MAX, 0) - area;
        sOut += "sReserved=";
        sOut.append(reinterpret_cast<const char*>(area), n);
        sOut += "\n";
    } else {
        vAppendf(sOut, "xReserved %x-%x-%x-%x-%x\n", area[0], area[1], area[2], area[3], area[4]);
    }
    return 0;
}

// The caller must have checked that uCount * uBytes bytes lie in the image from field on. The
// reader moves forward by one element per round, so every case has to consume exactly uBytes.
void vShowElements(const uint8_t* field, size_t uCount, size_t uBytes, UffType t, std::string& sOut) {
    saltrune::ByteReader rd(field, uCount * uBytes);
    for (size_t i = 0; i < uCount; ++i) {
        switch (t) {
        // SINT8 is shown in hexadecimal and without a sign, so a stored -1 appears as ff, while
        // the two wider types print signed decimals.
        case UffType::Sint8: vAppendf(sOut, "%x ", rd.u8()); break;
        case UffType::Sint16: vAppendf(sOut, "%d ", rd.i16()); break;
        case UffType::Sint32: vAppendf(sOut, "%d ", rd.i32()); break;
        case UffType::String: sOut += std::string(rd.sFixed(uBytes)) + " "; break;
        case UffType::IpAddress: {
            uint8_t a[4];
            rd.bBytes(a, sizeof a);
            vAppendf(sOut, "%d.%d.%d.%d\n", a[0], a[1], a[2], a[3]);
            break;
        }
        default: return;
        }
    }
}

}  // namespace

UffType eParseType(std::string_view s) {
    if (s == "SINT8") return UffType::Sint8;
    if (s == "SINT16") return UffType::Sint16;
    if (s == "SINT32") return UffType::Sint32;
    if (s == "STRING") return UffType::String;
    if (s == "IPADDRESS") return UffType::IpAddress;
    if (s == "TABLE") return UffType::Table;
    return UffType::Unknown;
}

// Also the distance between neighbouring elements, which iStuff uses to place each value. Zero for
// TABLE makes its field empty in the bounds check.
size_t uElementBytes(UffType t, size_t uMaxBytes) {
    switch (t) {
    case UffType::Sint8: return 1;
    case UffType::Sint16: return 2;
    case UffType::Sint32: return 4;
    case UffType::String: return uMaxBytes;
    case UffType::IpAddress: return 4;
    default: return 0;
    }
}

size_t uElementCount(UffType t, size_t uMaxBytes) {
    switch (t) {
    case UffType::Sint8: return uMaxBytes;
    // Rounded up, so the field can be longer than MaxBytes: 3 gives two SINT16 elements, 4 bytes.
    // Bounds must therefore be checked on count times element size, not on MaxBytes.
    case UffType::Sint16: return (uMaxBytes + 1) / 2;
    case UffType::Sint32: return (uMaxBytes + 3) / 4;
    case UffType::String: return 1;
    // For addresses MaxBytes counts elements and not bytes: 3 means three addresses, 12 bytes.
    case UffType::IpAddress: return uMaxBytes;
    default: return 0;
    }
}

bool bParseDecimal(std::string_view s, int64_t& v) {
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Nineteen digits stay below 2^64, so the sum cannot wrap before the range check sees it.
    if (s.empty() || s.size() > 19) return false;
    uint64_t x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    // Capping the magnitude at INT64_MAX keeps the negation below defined. It also means that the
    // lowest 64-bit value, -9223372036854775808, is refused.
    if (x > static_cast<uint64_t>(INT64_MAX)) return false;
    v = neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
    return true;
}

bool bEncodeIp(std::string_view s, std::vector<uint8_t>& bytes) {
    bytes.clear();
    std::vector<std::string_view> parts;
    // Splitting yields at least one part even for an empty string, so the dot count below cannot
    // underflow. A trailing dot leaves an empty last part: "10." becomes "10" and "".
    for (size_t from = 0;;) {
        const size_t dot = s.find('.', from);
        parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    const size_t dots = parts.size() - 1;
    if (dots > 3) return false;
    // Short of three dots, the part after the last one is not written.
    const size_t written = dots == 3 ? 4 : dots;
    for (size_t i = 0; i < parts.size(); ++i) {
        uint8_t b = 0;
        // Only an unwritten last part may be empty, so "10." passes while "1.2.3." fails, its
        // fourth part being due for writing. An unwritten part that is not empty is still checked,
        // which refuses "10.x".
        if (i >= written && parts[i].empty()) continue;
        if (!bIpPart(parts[i], b)) return false;
        if (i < written) bytes.push_back(b);
    }
    return true;
}

bool bEncodeElement(UffType t, size_t uMaxBytes, std::string_view value, std::vector<uint8_t>& bytes) {
    bytes.clear();
    int64_t v = 0;
    switch (t) {
    case UffType::Sint8:
    case UffType::Sint16:
    case UffType::Sint32: {
        if (!bParseDecimal(value, v)) return false;
        // The low bits of the value, least significant byte first.
        const auto u = static_cast<uint64_t>(v);
        // Values too wide for the type are cut, not refused: 70000 is 0x11170, and SINT16 stores
        // 0x70, 0x11.
        for (size_t i = 0; i < uElementBytes(t, uMaxBytes); ++i) bytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
        return true;
    }
    case UffType::String:
        bytes.assign(value.begin(), value.end());
        // The NUL is added only when there is room: "ABC" in 3 bytes has none, in 10 bytes it
        // gives four bytes, and the rest of the field is left as it was.
        if (bytes.size() < uMaxBytes) bytes.push_back(0);
        bytes.resize(std::min(bytes.size(), uMaxBytes));
        return true;
    case UffType::IpAddress: return bEncodeIp(value, bytes);
    default: return false;
    }
}

bool bParseRequest(const std::vector<std::string>& args, StuffRequest& r, std::string& sError) {
    sError.clear();
    if (args.size() < 4) {
        sError = "ERROR: ObjName ObjByteOffset MaxBytes DataType are needed\n";
        return false;
    }
    r.sObject = args[0];
    r.sType = args[3];
    r.type = eParseType(r.sType);
    // The mere presence of DATA selects writing, so even one empty argument makes this a write
    // request.
    r.data.assign(args.begin() + 4, args.end());
    if (!bParseCount(args[1], UINT32_MAX, r.uOffset)) {
        vAppendf(sError, "ERROR: ObjByteOffset %.40s is not a decimal number\n", args[1].c_str());
        return false;
    }
    if (!bParseCount(args[2], MAX_FIELD_BYTES, r.uMaxBytes)) {
        vAppendf(sError, "ERROR: MaxBytes %.40s is not a decimal number from 0 to %zu\n", args[2].c_str(), MAX_FIELD_BYTES);
        return false;
    }
    // The reserve area takes any type: STRING shows its text, others its bytes.
    if (r.bReserve()) return true;
    if (r.type == UffType::Unknown) {
        vAppendf(sError, "ERROR: DataType %.40s is none of SINT8, SINT16, SINT32, STRING, IPADDRESS, TABLE\n",
                 r.sType.c_str());
        return false;
    }
    // Trial encoding, so that a bad value is refused before the file is opened. Values beyond the
    // field's elements are neither checked nor written: MaxBytes 1 with SINT16 has one element,
    // and a second value is ignored.
    const size_t used = std::min(r.data.size(), uElementCount(r.type, r.uMaxBytes));
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < used; ++i)
        if (!bEncodeElement(r.type, r.uMaxBytes, r.data[i], bytes)) {
            vAppendf(sError, "ERROR: %.40s is not a %s value\n", r.data[i].c_str(), r.sType.c_str());
            return false;
        }
    return true;
}

bool bNameMatches(const saltrune::UffEntry& e, std::string_view sObject) {
    const std::string name = e.sName();
    // Only the requested name is cut to the field's width. The lengths must then agree, so
    // "PORT00" does not select "port001" as a prefix.
    sObject = sObject.substr(0, saltrune::UFF_NAME_SIZE);
    if (name.size() != sObject.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (cLower(name[i]) != cLower(sObject[i])) return false;
    return true;
}

int iStuff(std::vector<uint8_t>& image, const StuffRequest& r, std::string& sOut, Dirty& dirty) {
    // Cleared before anything can fail, so each refusal reports no bytes to write back.
    dirty = {};
    saltrune::UffHeader h;
    if (!h.bRead(image)) {
        vAppendf(sOut, "ERROR: %zu bytes are too few for a UFF header\n", image.size());
        return 1;
    }
    if (!r.bWrite()) vAppendf(sOut, "UffVer(%d) UffSize(%u) ConfigName(%s)\n", h.uVersion, h.uLength, h.sSource.c_str());
    if (r.bReserve()) return iReserve(image, r, sOut, dirty);

    saltrune::ByteReader rd(image);
    rd.bSeek(saltrune::UFF_HEADER_SIZE);
    saltrune::UffEntry e;
    bool found = false;
    // The first matching entry wins. The loop stops before another read, so e still holds that
    // entry afterwards.
    for (uint32_t i = 0; i < h.uCount && !found; ++i) {
        if (!e.bRead(rd)) break;  // the directory ends with the file
        found = bNameMatches(e, r.sObject);
    }
    if (!found) {
        vAppendf(sOut, "ERROR searching for %.64s: %s", r.sObject.c_str(), std::strerror(ENOENT));
        return 1;
    }
    // Offset and size come from the file and may point anywhere, so they are checked before any
    // address is built from them.
    if (!saltrune::bUffEntryInside(e, image.size())) {
        vAppendf(sOut, "ERROR: object %.64s (%u bytes at %u) lies outside the file\n", r.sObject.c_str(), e.uSize,
                 e.uOffset);
        return 1;
    }
    const size_t count = uElementCount(r.type, r.uMaxBytes);
    const size_t bytes = uElementBytes(r.type, r.uMaxBytes);
    // Widened to 64 bits because an offset near the 32-bit limit would otherwise wrap and pass.
    // Offset 6 with 4 bytes in an 8-byte object gives 10 and is refused.
    if (uint64_t{r.uOffset} + count * bytes > e.uSize) {
        vAppendf(sOut, "ERROR: %zu bytes at %u reach past the %u bytes of %.64s\n", count * bytes, r.uOffset, e.uSize,
                 r.sObject.c_str());
        return 1;
    }
    const size_t at = size_t{e.uOffset} + r.uOffset;

    if (!r.bWrite()) {
        vAppendf(sOut, "%.64s=", r.sObject.c_str());
        if (r.type == UffType::Table) sOut += " Process TABLE???";
        else vShowElements(image.data() + at, count, bytes, r.type, sOut);
        sOut += "\n";
        return 0;
    }
    if (r.type == UffType::Table) {
        sOut += " Process TABLE???\n";
        return 0;
    }
    // Every value encoded before the first byte changes; each element has
    // its own slot.
    std::vector<std::vector<uint8_t>> values(std::min(r.data.size(), count));
    for (size_t i = 0; i < values.size(); ++i)
        if (!bEncodeElement(r.type, r.uMaxBytes, r.data[i], values[i])) {
            vAppendf(sOut, "ERROR: %.40s is not a %s value\n", r.data[i].c_str(), r.sType.c_str());
            return 1;
        }
    size_t end = at;
    for (size_t i = 0; i < values.size(); ++i) {
        std::copy(values[i].begin(), values[i].end(), image.begin() + static_cast<std::ptrdiff_t>(at + i * bytes));
        // A value can encode to nothing, as the address "10" does. Its slot stays untouched and
        // does not extend the range.
        if (!values[i].empty()) end = at + i * bytes + values[i].size();
    }
    // One range from the field's start to the last written byte. It may include unchanged bytes
    // between elements, which are written back with the values they already had. If no value
    // produced bytes, the size is 0.
    dirty = {at, end - at};
    sOut += "\n";
    return 0;
}

}  // namespace uffstuffer
