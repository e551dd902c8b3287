// Tags and application values: encoding, bounded decoding and the text
// forms a write request is given in.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bacnet.hpp"
#include "saltrune/hex.hpp"

namespace bacnet {

namespace {

// Builds the first octet of a tag: number in the high four bits, class in bit 3, and length, value
// or type in the low three. Context tag 2 with length 1 gives 0x20 | 0x08 | 1 = 0x29. A number
// above 14 puts 15 in the high bits, and the caller must then write the number as the next octet.
// lvt must not exceed 7, or it would run into the class bit.
uint8_t uTagOctet(uint8_t tag, bool context, uint8_t lvt) {
    return static_cast<uint8_t>((tag <= 14 ? tag << 4 : 0xF0) | (context ? 0x08 : 0) | lvt);
}

// Fewest octets that hold v, which is the form BACnet asks for. Zero still takes one octet; 255
// takes 1 and 256 takes 2. The test k < 8 also keeps the shift below 64, where it would be
// undefined.
size_t uUnsignedLen(uint64_t v) {
    size_t k = 1;
    while (k < 8 && (v >> (8 * k)) != 0) ++k;
    return k;
}

// Fewest octets that hold v in two's complement. 127 and -128 fit in one, but 128 needs two,
// because a lone 0x80 would be read back as -128.
size_t uSignedLen(int64_t v) {
    // Stops at 7 because the bounds for 8 octets would need a shift by 63, which overflows
    // int64_t. What does not fit in 7 takes 8.
    for (size_t k = 1; k < 8; ++k) {
        const int64_t lo = -(int64_t{1} << (8 * k - 1));
        const int64_t hi = (int64_t{1} << (8 * k - 1)) - 1;
        if (v >= lo && v <= hi) return k;
    }
    return 8;
}

// Writes the low k octets of v, highest first. Signed values come through here too: -2 with k = 1
// goes out as 0xFE, and the sign survives because uSignedLen chose k.
bool bPutUnsigned(Encoder& e, uint64_t v, size_t k) {
    for (size_t i = k; i-- > 0;) e.u8(static_cast<uint8_t>(v >> (8 * i)));
    return e.bOk();
}

// A whole text as a number: nothing may follow but blanks.
bool bWhole(const char* end) {
    while (*end == ' ' || *end == '\t') ++end;
    return *end == 0;
}

}  // namespace

// Two addresses match if the local MAC and the network agree and, for a remote network, the
// address on that network as well. Lengths are compared before contents so that memcmp never runs
// over the shorter one's valid part.
bool address_match(const Address& a, const Address& b) {
    if (a.mac_len != b.mac_len || std::memcmp(a.mac, b.mac, a.mac_len) != 0) return false;
    if (a.net != b.net) return false;
    // Network 0 means the local network, where the MAC alone names the station; len and adr are
    // ignored, whatever they hold.
    if (a.net == 0) return true;
    return a.len == b.len && std::memcmp(a.adr, b.adr, a.len) == 0;
}

// ---------------------------------------------------------------- encoding
bool encode_tag(Encoder& e, uint8_t tag, bool context, uint32_t len) {
    // The low bits hold lengths up to 4; 5 announces that the length follows, since 6 and 7 mark
    // opening and closing tags.
    e.u8(uTagOctet(tag, context, static_cast<uint8_t>(len <= 4 ? len : 5)));
    // The number octet must come before any length octets, the order in which decode_tag reads
    // them.
    if (tag > 14) e.u8(tag);
    if (len > 4) {
        // One octet serves 5 to 253, because 254 and 255 announce a 16-bit or 32-bit length. A
        // length of 300 goes out as FE 01 2C.
        if (len <= 253) {
            e.u8(static_cast<uint8_t>(len));
        } else if (len <= 0xFFFF) {
            e.u8(254);
            e.u16be(static_cast<uint16_t>(len));
        } else {
            e.u8(255);
            e.u32be(len);
        }
    }
    return e.bOk();
}

// Starts a constructed value. It carries no length, so the caller has to end it with
// encode_closing_tag using the same number. Tag 3 opens as 0x3E and closes as 0x3F.
bool encode_opening_tag(Encoder& e, uint8_t tag) {
    e.u8(uTagOctet(tag, true, 6));
    if (tag > 14) e.u8(tag);
    return e.bOk();
}

bool encode_closing_tag(Encoder& e, uint8_t tag) {
    e.u8(uTagOctet(tag, true, 7));
    if (tag > 14) e.u8(tag);
    return e.bOk();
}

// The length has to be known before the content, hence the count first. 300 needs two octets, 01
// 2C.
bool encode_application_unsigned(Encoder& e, uint64_t v) {
    const size_t k = uUnsignedLen(v);
    return encode_tag(e, TAG_UNSIGNED, false, static_cast<uint32_t>(k)) && bPutUnsigned(e, v, k);
}

bool encode_application_enumerated(Encoder& e, uint64_t v) {
    const size_t k = uUnsignedLen(v);
    return encode_tag(e, TAG_ENUMERATED, false, static_cast<uint32_t>(k)) && bPutUnsigned(e, v, k);
}

bool encode_application_signed(Encoder& e, int64_t v) {
    const size_t k = uSignedLen(v);
    return encode_tag(e, TAG_SIGNED, false, static_cast<uint32_t>(k)) &&
           bPutUnsigned(e, static_cast<uint64_t>(v), k);
}

bool encode_application_real(Encoder& e, float v) { return encode_tag(e, TAG_REAL, false, 4) && e.f32be(v); }

bool encode_application_object_id(Encoder& e, uint16_t type, uint32_t instance) {
    // Packs ten bits of type above 22 bits of instance: type 8, instance 5 becomes 0x02000005. The
    // masks keep one part from spilling into the other.
    return encode_tag(e, TAG_OBJECT_ID, false, 4) &&
           e.u32be((static_cast<uint32_t>(type & 0x3FF) << 22) | (instance & MAX_INSTANCE));
}

bool encode_application_character_string(Encoder& e, const char* s, size_t n) {
    // The content starts with a character set octet, so the length is n + 1. Set 0 is UTF-8. The
    // terminating zero is not sent.
    return encode_tag(e, TAG_CHARACTER_STRING, false, static_cast<uint32_t>(n + 1)) && e.u8(0) && e.bBytes(s, n);
}

// Takes one byte per flag, nonzero meaning set, and packs them with the first flag in the top bit.
bool encode_application_bit_string(Encoder& e, const uint8_t* bits, size_t nbits) {
    const size_t octets = (nbits + 7) / 8;
    if (!encode_tag(e, TAG_BIT_STRING, false, static_cast<uint32_t>(octets + 1))) return false;
    // The count of unused bits in the last octet precedes the data. Ten flags take 2 octets and
    // leave 6 unused; no flags leave a content of this one zero octet.
    e.u8(static_cast<uint8_t>(octets * 8 - nbits));
    for (size_t i = 0; i < octets; ++i) {
        uint8_t o = 0;
        for (size_t b = 0; b < 8 && i * 8 + b < nbits; ++b)
            if (bits[i * 8 + b]) o = static_cast<uint8_t>(o | (0x80 >> b));
        e.u8(o);
    }
    return e.bOk();
}

bool encode_context_unsigned(Encoder& e, uint8_t tag, uint64_t v) {
    const size_t k = uUnsignedLen(v);
    return encode_tag(e, tag, true, static_cast<uint32_t>(k)) && bPutUnsigned(e, v, k);
}

// A context tag does not carry the data type, so an enumerated value has the same octets as an
// unsigned one.
bool encode_context_enumerated(Encoder& e, uint8_t tag, uint64_t v) { return encode_context_unsigned(e, tag, v); }

bool encode_context_object_id(Encoder& e, uint8_t tag, uint16_t type, uint32_t instance) {
    return encode_tag(e, tag, true, 4) &&
           e.u32be((static_cast<uint32_t>(type & 0x3FF) << 22) | (instance & MAX_INSTANCE));
}

bool bacapp_encode_application_data(Encoder& e, const ApplicationValue& v) {
    // Has to come before the switch: the decoder marks a context value as an octet string, and
    // going by v.tag would lose its context number.
    if (v.context_specific) return encode_tag(e, v.context_tag, true, v.length) && e.bBytes(v.octets, v.length);
    switch (v.tag) {
    case TAG_NULL: return encode_tag(e, TAG_NULL, false, 0);
    // The value sits in the length bits of the tag; there is no content octet.
    case TAG_BOOLEAN: return encode_tag(e, TAG_BOOLEAN, false, v.boolean ? 1 : 0);
    case TAG_UNSIGNED: return encode_application_unsigned(e, v.unsigned_value);
    case TAG_SIGNED: return encode_application_signed(e, v.signed_value);
    case TAG_REAL: return encode_application_real(e, v.real);
    case TAG_DOUBLE: return encode_tag(e, TAG_DOUBLE, false, 8) && e.f64be(v.dbl);
    case TAG_OCTET_STRING: return encode_tag(e, TAG_OCTET_STRING, false, v.length) && e.bBytes(v.octets, v.length);
    case TAG_CHARACTER_STRING:
        // v.length counts the text alone, so the character set octet is added here.
        return encode_tag(e, TAG_CHARACTER_STRING, false, v.length + 1u) && e.u8(v.charset) &&
               e.bBytes(v.octets, v.length);
    case TAG_BIT_STRING:
        return encode_tag(e, TAG_BIT_STRING, false, v.length + 1u) && e.u8(v.unused_bits) &&
               e.bBytes(v.octets, v.length);
    case TAG_ENUMERATED: return encode_application_enumerated(e, v.unsigned_value);
    case TAG_DATE:
        return encode_tag(e, TAG_DATE, false, 4) && e.u8(v.date.year) && e.u8(v.date.month) && e.u8(v.date.day) &&
               e.u8(v.date.wday);
    case TAG_TIME:
        return encode_tag(e, TAG_TIME, false, 4) && e.u8(v.time.hour) && e.u8(v.time.min) && e.u8(v.time.sec) &&
               e.u8(v.time.hundredths);
    case TAG_OBJECT_ID: return encode_application_object_id(e, v.object.type, v.object.instance);
    default: return false;
    }
}

// ---------------------------------------------------------------- decoding
bool decode_tag(const uint8_t* p, size_t n, TagHeader& t) {
    saltrune::ByteReader r(p, n);
    t = TagHeader{};
    const uint8_t b = r.u8();
    t.number = static_cast<uint8_t>(b >> 4);
    // 15 in the high bits means that the number is in the next octet, which must be read before
    // any length.
    if (t.number == 15) t.number = r.u8();
    t.context = (b & 0x08) != 0;
    const uint8_t lvt = b & 0x07;
    if (t.context && lvt == 6) {
        t.opening = true;
    } else if (t.context && lvt == 7) {
        t.closing = true;
    } else if (lvt == 5) {
        const uint8_t x = r.u8();
        // The reverse of the length forms in encode_tag: FE 01 2C gives 300, while an octet up to
        // 253 is the length itself.
        t.len_value = x == 254 ? r.u16be() : x == 255 ? r.u32be() : x;
    } else if (lvt > 5) {
        return false;  // opening and closing tags are context tags only
    } else {
        t.len_value = lvt;
    }
    t.header_len = r.uPos();
    return r.bOk();
}

namespace {

// Content length of a primitive tag as it takes room after the header.
bool bContentFits(const TagHeader& t, size_t n, bool boolean_app) {
    // An application boolean keeps its value where others keep a length, so there is no content to
    // measure.
    if (boolean_app) return true;
    // Compares with what is left instead of adding, since a 32-bit length plus the header could
    // wrap. It needs a header already decoded from the same n octets, so that the subtraction
    // cannot go below zero.
    return t.len_value <= n - t.header_len;
}

// k must be at most 8, or the first octets would be shifted out; callers check this. 01 2C gives 1
// * 256 + 44 = 300.
uint64_t uBigEndian(const uint8_t* p, size_t k) {
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Decodes one primitive value and returns the octets it took, header included, so a caller can
// step to the next; -1 means failure, and v may then be partly changed. Fields that do not belong
// to the decoded type keep their old contents, so read v by its tag.
int bacapp_decode_application_data(const uint8_t* p, size_t n, ApplicationValue& v) {
    TagHeader t;
    if (!p || !decode_tag(p, n, t) || t.opening || t.closing) return -1;
    v.context_specific = t.context;
    v.length = 0;
    const bool bBoolean = !t.context && t.number == TAG_BOOLEAN;
    if (!bContentFits(t, n, bBoolean)) return -1;
    const uint8_t* c = p + t.header_len;
    const size_t len = bBoolean ? 0 : t.len_value;
    const int total = static_cast<int>(t.header_len + len);
    if (t.context) {
        // Keeps the copy within the limit for stored octets; a longer value is refused, not cut.
        if (len > MAX_VALUE_TEXT) return -1;
        v.context_tag = t.number;
        // The type of a context value is known only from its place in the message, so the content
        // is kept raw.
        v.tag = TAG_OCTET_STRING;
        v.length = static_cast<uint16_t>(len);
        std::memcpy(v.octets, c, len);
        return total;
    }
    v.tag = t.number;
    switch (t.number) {
    case TAG_NULL: return len == 0 ? total : -1;
    case TAG_BOOLEAN:
        if (t.len_value > 1) return -1;
        v.boolean = t.len_value == 1;
        return total;
    case TAG_UNSIGNED:
    case TAG_ENUMERATED:
        // An empty number is refused, and more than 8 octets would not fit the 64-bit result.
        if (len < 1 || len > 8) return -1;
        v.unsigned_value = uBigEndian(c, len);
        return total;
    case TAG_SIGNED: {
        if (len < 1 || len > 8) return -1;
        uint64_t u = uBigEndian(c, len);
        // Extends the sign when the top bit of the first octet is set: a single FE becomes
        // 0xFF...FE, which is -2. With 8 octets there is nothing to fill, and a shift by 64 would
        // be undefined.
        if (len < 8 && (c[0] & 0x80)) u |= ~uint64_t{0} << (8 * len);
        v.signed_value = static_cast<int64_t>(u);
        return total;
    }
    case TAG_REAL: {
        if (len != 4) return -1;
        saltrune::ByteReader r(c, 4);
        v.real = r.f32be();
        return total;
    }
    case TAG_DOUBLE: {
        if (len != 8) return -1;
        saltrune::ByteReader r(c, 8);
        v.dbl = r.f64be();
        return total;
    }
    case TAG_OCTET_STRING:
        if (len > MAX_VALUE_TEXT) return -1;
        v.length = static_cast<uint16_t>(len);
        std::memcpy(v.octets, c, len);
        return total;
    case TAG_CHARACTER_STRING:
        // len counts the character set octet. Testing for zero first matters because len - 1 is
        // unsigned and would wrap.
        if (len < 1 || len - 1 > MAX_VALUE_TEXT) return -1;
        v.charset = c[0];
        v.length = static_cast<uint16_t>(len - 1);
        std::memcpy(v.octets, c + 1, len - 1);
        return total;
    case TAG_BIT_STRING:
        // At most 7 bits of the last octet can be unused, and with no data octets there can be
        // none.
        if (len < 1 || len - 1 > MAX_VALUE_TEXT || c[0] > 7 || (len == 1 && c[0] != 0)) return -1;
        v.unused_bits = c[0];
        v.length = static_cast<uint16_t>(len - 1);
        std::memcpy(v.octets, c + 1, len - 1);
        return total;
    case TAG_DATE:
        if (len != 4) return -1;
        v.date = Date{c[0], c[1], c[2], c[3]};
        return total;
    case TAG_TIME:
        if (len != 4) return -1;
        v.time = Time{c[0], c[1], c[2], c[3]};
        return total;
    case TAG_OBJECT_ID: {
        if (len != 4) return -1;
        const uint32_t w = static_cast<uint32_t>(uBigEndian(c, 4));
        // Undoes the packing of the encoder: 0x02000005 gives type 8, instance 5.
        v.object = ObjectId{static_cast<uint16_t>(w >> 22), w & MAX_INSTANCE};
        return total;
    }
    default: return -1;
    }
}

// Accepts only a primitive context tag with the expected number. On failure v is untouched, so a
// caller can try an optional parameter and go on at the same place.
int decode_context_unsigned(const uint8_t* p, size_t n, uint8_t tag, uint64_t& v) {
    TagHeader t;
    if (!p || !decode_tag(p, n, t) || !t.context || t.opening || t.closing || t.number != tag) return -1;
    if (t.len_value < 1 || t.len_value > 8 || !bContentFits(t, n, false)) return -1;
    v = uBigEndian(p + t.header_len, t.len_value);
    return static_cast<int>(t.header_len + t.len_value);
}

int decode_context_object_id(const uint8_t* p, size_t n, uint8_t tag, ObjectId& v) {
    TagHeader t;
    if (!p || !decode_tag(p, n, t) || !t.context || t.opening || t.closing || t.number != tag) return -1;
    if (t.len_value != 4 || !bContentFits(t, n, false)) return -1;
    const uint32_t w = static_cast<uint32_t>(uBigEndian(p + t.header_len, 4));
    v = ObjectId{static_cast<uint16_t>(w >> 22), w & MAX_INSTANCE};
    return static_cast<int>(t.header_len + 4);
}

namespace {
// Narrows the general decoder to one application type. The class test is needed besides the tag,
// because context values are also labelled as octet strings.
int iDecodeApplicationOf(const uint8_t* p, size_t n, uint8_t tag, ApplicationValue& v) {
    const int k = bacapp_decode_application_data(p, n, v);
    return k > 0 && !v.context_specific && v.tag == tag ? k : -1;
}
}  // namespace

int decode_application_unsigned(const uint8_t* p, size_t n, uint64_t& out) {
    static ApplicationValue v;  // strings make it large; the layer is single-threaded
    const int k = iDecodeApplicationOf(p, n, TAG_UNSIGNED, v);
    // out is written on success only; on failure the caller's value stays.
    if (k > 0) out = v.unsigned_value;
    return k;
}

int decode_application_enumerated(const uint8_t* p, size_t n, uint64_t& out) {
    static ApplicationValue v;
    const int k = iDecodeApplicationOf(p, n, TAG_ENUMERATED, v);
    if (k > 0) out = v.unsigned_value;
    return k;
}

int decode_application_object_id(const uint8_t* p, size_t n, ObjectId& out) {
    static ApplicationValue v;
    const int k = iDecodeApplicationOf(p, n, TAG_OBJECT_ID, v);
    if (k > 0) out = v.object;
    return k;
}

// ------------------------------------------------------------------- text
bool bacapp_parse_application_data(uint8_t tag, const char* text, ApplicationValue& v) {
    if (!text) return false;
    v = ApplicationValue{};
    v.tag = tag;
    char* end = nullptr;
    // strtol and its relatives set errno on overflow but never clear it, so an old error would
    // otherwise reject good input.
    errno = 0;
    switch (tag) {
    case TAG_NULL: return true;
    case TAG_BOOLEAN:
        if (strcasecmp(text, "true") == 0 || strcasecmp(text, "active") == 0) {
            v.boolean = true;
            return true;
        }
        if (strcasecmp(text, "false") == 0 || strcasecmp(text, "inactive") == 0) return true;
        {
            // Other words are tried as a number, nonzero being true. Base 0 takes 0x10 as 16 and
            // 010 as 8, here and in the integer cases.
            const long l = std::strtol(text, &end, 0);
            v.boolean = l != 0;
            return end != text && bWhole(end) && errno == 0;
        }
    case TAG_UNSIGNED:
    case TAG_ENUMERATED: {
        while (*text == ' ') ++text;
        // strtoull accepts a minus and negates the result, so without this test "-1" would be read
        // as 2^64 - 1.
        if (*text == '-') return false;
        v.unsigned_value = std::strtoull(text, &end, 0);
        return end != text && bWhole(end) && errno == 0;
    }
    case TAG_SIGNED:
        v.signed_value = std::strtoll(text, &end, 0);
        return end != text && bWhole(end) && errno == 0;
    case TAG_REAL:
        v.real = std::strtof(text, &end);
        // Rejects the words "inf" and "nan" as well as numbers too large for a float, which strtof
        // returns as infinity.
        return end != text && bWhole(end) && std::isfinite(v.real);
    case TAG_DOUBLE:
        v.dbl = std::strtod(text, &end);
        return end != text && bWhole(end) && std::isfinite(v.dbl);
    case TAG_OCTET_STRING: {
        const size_t n = std::strlen(text);
        // Two hex digits make an octet, so an odd count is refused, which also keeps text[i + 1]
        // inside the text. Empty text gives an empty string.
        if (n % 2 != 0 || n / 2 > MAX_VALUE_TEXT) return false;
        for (size_t i = 0; i < n; i += 2) {
            const int hi = saltrune::iHexValue(text[i]), lo = saltrune::iHexValue(text[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v.octets[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
        }
        v.length = static_cast<uint16_t>(n / 2);
        return true;
    }
    case TAG_CHARACTER_STRING: {
        const size_t n = std::strlen(text);
        if (n > MAX_VALUE_TEXT) return false;
        std::memcpy(v.octets, text, n);
        v.length = static_cast<uint16_t>(n);
        v.charset = 0;
        return true;
    }
    case TAG_BIT_STRING: {
        const size_t n = std::strlen(text);
        if (n > MAX_VALUE_TEXT * 8) return false;
        for (size_t i = 0; i < n; ++i) {
            if (text[i] != '0' && text[i] != '1') return false;
            // The first character becomes the top bit. "101" gives 0xA0 with length 1 and 8 - 3 =
            // 5 unused bits.
            if (text[i] == '1') v.octets[i / 8] = static_cast<uint8_t>(v.octets[i / 8] | (0x80 >> (i % 8)));
        }
        v.length = static_cast<uint16_t>((n + 7) / 8);
        v.unused_bits = static_cast<uint8_t>(v.length * 8 - n);
        return true;
    }
    case TAG_DATE: {
        int y = 0, m = 0, d = 0, w = 255, used = 0;
        // The weekday is optional. used is set after the day and again after the weekday, so it
        // marks the end of what was read either way; %n does not count towards k. Without a
        // weekday w stays 255, meaning unspecified.
        const int k = std::sscanf(text, "%d/%d/%d%n:%d%n", &y, &m, &d, &used, &w, &used);
        if (k < 3 || !bWhole(text + used)) return false;
        if (y != 255 && (y < 1900 || y > 2154)) return false;
        // 13 and 14 stand for odd and even months, and for days 32 to 34 stand for the last, odd
        // and even ones; 255 is the wildcard.
        if ((m < 1 || m > 14) && m != 255) return false;
        if ((d < 1 || d > 34) && d != 255) return false;
        if ((w < 1 || w > 7) && w != 255) return false;
        // The year is sent as an offset from 1900, so 2024 becomes 124. The limit of 2154 gives
        // 254 and leaves 255 free for "any year".
        v.date = Date{static_cast<uint8_t>(y == 255 ? 255 : y - 1900), static_cast<uint8_t>(m),
                      static_cast<uint8_t>(d), static_cast<uint8_t>(w)};
        return true;
    }
    case TAG_TIME: {
        int h = 0, mi = 0, s = 0, hu = 0, used = 0;
        // The hundredths are optional and default to 0. They are read as an integer, not as a
        // fraction: ".5" means 5 hundredths, not 50.
        const int k = std::sscanf(text, "%d:%d:%d%n.%d%n", &h, &mi, &s, &used, &hu, &used);
        if (k < 3 || !bWhole(text + used)) return false;
        if ((h < 0 || h > 23) && h != 255) return false;
        if ((mi < 0 || mi > 59) && mi != 255) return false;
        if ((s < 0 || s > 59) && s != 255) return false;
        if ((hu < 0 || hu > 99) && hu != 255) return false;
        v.time = Time{static_cast<uint8_t>(h), static_cast<uint8_t>(mi), static_cast<uint8_t>(s),
                      static_cast<uint8_t>(hu)};
        return true;
    }
    case TAG_OBJECT_ID: {
        unsigned long t = 0, i = 0;
        int used = 0;
        if (std::sscanf(text, "%lu:%lu%n", &t, &i, &used) != 2 || !bWhole(text + used)) return false;
        // Checked before the casts below, which would otherwise cut a large number down to a
        // different, valid-looking object.
        if (t > MAX_OBJECT_TYPE || i > MAX_INSTANCE) return false;
        v.object = ObjectId{static_cast<uint16_t>(t), static_cast<uint32_t>(i)};
        return true;
    }
    default: return false;
    }
}

}  // namespace bacnet
