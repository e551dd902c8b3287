/*
 * Turns the bytes of a typed reply into printed lines. SlotReader cuts the reply into points whose
 * values are views of the reply's own bytes, so that buffer has to stay unchanged until a point's
 * lines are out. One table, indexed by the type number, gives each type its names and the format
 * on which the value functions switch. Walk lines and list lines have value functions of their
 * own, so one point can look different in the two. Nothing is kept between calls except the
 * reader's position.
 */
#include "point_text.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/wire.hpp"

namespace gwtool {

namespace dbm = saltrune::dbm;

namespace {

// How a type's value is shown.
enum class Fmt : uint8_t { Null, Bool, S8, U8, S16, U16, S24, U24, S32, U32, Real32, Text, Events, Real64, S64, U64, Other };

struct TypeColumns {
    Fmt eFmt;
    const char* sWalk;  // name in the walk lines; null: the line of the types a walk does not show
    const char* sSum;
    const char* sList;
};

// The index is the type number, so the rows have to stand in the order of the dbm types. The
// static_assert below checks only how many there are; two swapped rows would still compile and
// print values under the wrong type.
constexpr TypeColumns kColumns[] = {
    {Fmt::Null, nullptr, "NULL", "NULL"},
    {Fmt::Bool, "BOOLEAN", "BOOLEAN", "BOOLEAN"},
    {Fmt::S8, "SINT8", "SINT8", "SINT8"},
    {Fmt::U8, "UINT8", "UINT8", "UINT8"},
    {Fmt::S16, "SINT16", "SINT16", "SINT16"},
    {Fmt::U16, "UINT16", "UINT16", "UINT16"},
    {Fmt::S24, nullptr, "SINT24", "SINT24"},
    {Fmt::U24, nullptr, "UINT24", "UINT24"},
    {Fmt::S32, "SINT32", "SINT32", "SINT32"},
    {Fmt::U32, "UINT32", "UINT32", "UINT32"},
    {Fmt::Real32, "REAL32", "REAL32", "REAL32"},
    {Fmt::Text, "TEXT32", "TEXT32", "TEXT32"},
    {Fmt::Text, "TEXT256", "TEXT256", "TEXT256"},
    {Fmt::Text, "UTF_TEXT", "UTF_TEXT", "UTF_STRING"},
    {Fmt::Events, nullptr, "EVENTS", "EVENTS"},
    {Fmt::Real64, "REAL64", "REAL64", "REAL64"},
    {Fmt::S64, "LONG64", "SINT64", "LONG64"},
    {Fmt::U64, "LONG64", "UINT64", "LONG64"},
};
constexpr TypeColumns kOther = {Fmt::Other, nullptr, "???", "???"};
static_assert(sizeof kColumns / sizeof kColumns[0] == dbm::PT_LAST + 1);

// Type numbers past the table share one row, so callers can look up any number from a descriptor
// without a check of their own.
const TypeColumns& xColumns(uint32_t t) { return t <= dbm::PT_LAST ? kColumns[t] : kOther; }

float fReal32(uint32_t w) { return std::bit_cast<float>(w); }
double dReal64(uint64_t v) { return std::bit_cast<double>(v); }

// Text of the decimal column of a walk line (json: a text's value escaped,
// without its quotes).
std::string sWalkDecimal(const PointItem& p, bool json) {
    char b[64];
    const uint32_t w = p.uWord();
    switch (xColumns(p.uType).eFmt) {
        case Fmt::Bool: std::snprintf(b, sizeof b, "%d", w != 0 ? 1 : 0); break;
        // The low byte is taken before the sign is applied: 0xFF is -1 here and 255 as UINT8.
        case Fmt::S8: std::snprintf(b, sizeof b, "%d", static_cast<int8_t>(w & 0xFF)); break;
        case Fmt::U8: std::snprintf(b, sizeof b, "%u", w & 0xFF); break;
        case Fmt::S16: std::snprintf(b, sizeof b, "%d", static_cast<int16_t>(w & 0xFFFF)); break;
        case Fmt::U16: std::snprintf(b, sizeof b, "%u", w & 0xFFFF); break;
        case Fmt::S32: std::snprintf(b, sizeof b, "%d", static_cast<int32_t>(w)); break;
        case Fmt::U32: std::snprintf(b, sizeof b, "%u", w); break;
        // %g keeps six significant digits, so 1234567 is printed as 1.23457e+06; REAL64 has the
        // same precision with a capital E.
        case Fmt::Real32: std::snprintf(b, sizeof b, "%g", static_cast<double>(fReal32(w))); break;
        case Fmt::Real64: std::snprintf(b, sizeof b, "%G", dReal64(p.u64())); break;
        case Fmt::S64: std::snprintf(b, sizeof b, "%lld", static_cast<long long>(p.u64())); break;
        case Fmt::U64: std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(p.u64())); break;
        case Fmt::Text: {
            if (json) return sJsonEscaped(p.sText());
            // A text that starts with four zero bytes is shown without quotes.
            if (w == 0 && p.value.size() >= 4) return std::string(p.sText());
            return "\"" + std::string(p.sText()) + "\"";
        }
        // Reached only from the JSON walk, since vWalkCsv handles the types without a walk name
        // itself. A SINT24, type 6, comes out as "?  6?".
        default: std::snprintf(b, sizeof b, "?%3u?", p.uType); break;
    }
    return b;
}

std::string sWalkHex(const PointItem& p) {
    char b[32];
    const uint32_t w = p.uWord();
    switch (xColumns(p.uType).eFmt) {
        case Fmt::Bool:
        case Fmt::S8:
        case Fmt::U8: std::snprintf(b, sizeof b, "0x%02x", w & 0xFF); break;
        case Fmt::S16:
        case Fmt::U16: std::snprintf(b, sizeof b, "0x%04x", w & 0xFFFF); break;
        case Fmt::S32:
        case Fmt::U32:
        case Fmt::Real32: std::snprintf(b, sizeof b, "0x%08x", w); break;
        case Fmt::Real64:
        case Fmt::S64:
        case Fmt::U64: std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(p.u64())); break;
        // For a text this is its first four bytes read as a little-endian word: "ABCD" gives
        // 0x44434241.
        default: std::snprintf(b, sizeof b, "0x%x", w); break;
    }
    return b;
}

// The value column of a list line; json: a JSON value (texts quoted and
// escaped, numbers that JSON cannot carry quoted).
std::string sListValue(const PointItem& p, bool json) {
    char b[64];
    const uint32_t w = p.uWord();
    switch (xColumns(p.uType).eFmt) {
        case Fmt::Bool:
        case Fmt::S8:
        case Fmt::U8:
        case Fmt::S16:
        case Fmt::S24:
        // The whole word is printed, whereas the walk lines narrow it first: the word 0x000000FF
        // of a SINT8 is 255 here and -1 there.
        case Fmt::S32: std::snprintf(b, sizeof b, "%d", static_cast<int32_t>(w)); break;
        case Fmt::U16: std::snprintf(b, sizeof b, "%u", w & 0xFFFF); break;
        case Fmt::U24:
        case Fmt::U32: std::snprintf(b, sizeof b, "%u", w); break;
        case Fmt::Real32: {
            const double d = fReal32(w);
            std::snprintf(b, sizeof b, json && !std::isfinite(d) ? "\"%g\"" : "%g", d);
            break;
        }
        case Fmt::Real64: {
            const double d = dReal64(p.u64());
            std::snprintf(b, sizeof b, json && !std::isfinite(d) ? "\"%G\"" : "%G", d);
            break;
        }
        case Fmt::S64: std::snprintf(b, sizeof b, "%lld", static_cast<long long>(p.u64())); break;
        case Fmt::U64: std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(p.u64())); break;
        case Fmt::Text: {
            const std::string t = json ? sJsonEscaped(p.sText()) : std::string(p.sText());
            return "\"" + t + "\"";
        }
        // The quotes are part of the value because a bare hex number is not valid JSON; the CSV
        // lines carry them too.
        case Fmt::Events: std::snprintf(b, sizeof b, "\"0x%x\"", w); break;
        default: std::snprintf(b, sizeof b, "\"??0x%x??\"", w); break;
    }
    return b;
}

}  // namespace

// A value shorter than four bytes is filled up with zeros: the bytes 34 12 alone give 0x1234, and
// an empty value gives 0.
uint32_t PointItem::uWord() const {
    uint8_t b[4] = {};
    std::memcpy(b, value.data(), value.size() < 4 ? value.size() : 4);
    saltrune::ByteReader r(b, 4);
    return r.u32();
}

uint64_t PointItem::u64() const {
    uint8_t b[8] = {};
    std::memcpy(b, value.data(), value.size() < 8 ? value.size() : 8);
    saltrune::ByteReader r(b, 8);
    return r.u64();
}

// The result is a view into the reply and is not NUL-terminated when the text fills its slot, so
// callers copy it into a string before printing.
std::string_view PointItem::sText() const {
    const auto* p = reinterpret_cast<const char*>(value.data());
    const void* z = std::memchr(p, 0, value.size());
    return {p, z ? static_cast<size_t>(static_cast<const char*>(z) - p) : value.size()};
}

// A text counts by its first byte alone. REAL64 is compared as a number, so -0.0 is zero, while
// REAL32 is tested by its bits, where -0.0 is 0x80000000 and counts as non-zero.
bool PointItem::bNonZero() const {
    switch (xColumns(uType).eFmt) {
        case Fmt::Text: return !value.empty() && value[0] != 0;
        case Fmt::Real64: return dReal64(u64()) != 0.0;
        case Fmt::S64:
        case Fmt::U64: return u64() != 0;
        default: return uWord() != 0;
    }
}

size_t uSlotValueSize(uint32_t t) {
    const uint32_t w = dbm::uStoreWidth(t);
    return w ? w : 4;
}

// Larger slots get smaller runs: ten TEXT256 slots, each with 256 value bytes and a 4-byte
// descriptor, already take 2600 bytes.
int32_t iChunkLimit(uint32_t t) {
    if (t == dbm::PT_STRING256) return 10;
    if (t == dbm::PT_STRING32) return 100;
    if (t >= dbm::PT_BOOLEAN && t <= dbm::PT_REAL32) return 90;
    return 150;
}

// The position and the output change only when a whole slot was read, so after false uPos() still
// marks where the reading ended. A REAL32 slot moves it by 8 bytes, a TEXT32 slot by 36. Since no
// slot may exceed what is left, the position cannot pass the end.
bool SlotReader::bNext(PointItem& out) {
    saltrune::ByteReader r(b_.data() + pos_, b_.size() - pos_);
    const uint32_t d = r.u32();
    if (!r.bOk() || d == 0) return false;
    const uint32_t t = dbm::PointDescriptor::uType(d);
    // A UTF-STRING point comes alone, its text running to the end.
    const size_t n = t == dbm::PT_UTF_STRING ? r.uLeft() : uSlotValueSize(t);
    if (r.uLeft() < n) return false;
    out.uType = t;
    out.uAddr = dbm::PointDescriptor::uAddress(d);
    out.value = b_.subspan(pos_ + 4, n);
    pos_ += 4 + n;
    return true;
}

// Not interchangeable with sListName: a signed 64-bit point is SINT64 in the summary but LONG64 in
// the lists.
const char* sSumName(uint32_t t) { return xColumns(t).sSum; }
const char* sListName(uint32_t t) { return xColumns(t).sList; }

std::string sJsonKey(std::string_view sTag, uint32_t uAddr) {
    if (!sTag.empty()) return sJsonEscaped(sTag);
    return "r" + std::to_string(uAddr);
}

void vWalkCsv(std::FILE* out, const PointItem& p, std::string_view sTag) {
    const TypeColumns& c = xColumns(p.uType);
    // Copied because %s needs a terminating NUL, which a string_view does not promise.
    const std::string tag(sTag);
    if (!c.sWalk) {
        std::fprintf(out, "%u, ?%3u? , 0x%x\n", p.uAddr, p.uType, p.uWord());
        return;
    }
    std::fprintf(out, "%u,%s, %s, %s,%s\n", p.uAddr, c.sWalk, sWalkDecimal(p, false).c_str(), sWalkHex(p).c_str(),
                 tag.c_str());
}

// The value is always quoted, numbers included, unlike in vListJson. The line ends with a comma,
// so closing the JSON object is left to the caller.
void vWalkJson(std::FILE* out, const PointItem& p, std::string_view sTag) {
    std::fprintf(out, "\t\"%s\": \"%s\",\n", sJsonKey(sTag, p.uAddr).c_str(), sWalkDecimal(p, true).c_str());
}

void vEventCsv(std::FILE* out, uint32_t uAddr, uint32_t uWord, std::string_view sTag) {
    const std::string tag(sTag);
    // The word fills both the decimal and the hex column, so the line keeps the column count of
    // the other walk lines.
    std::fprintf(out, "%u,EVENT, 0x%x, 0x%x,%s\n", uAddr, uWord, uWord, tag.c_str());
}

// uNameAddr is used only when the tag is empty, to form the "r" name.
void vEventJson(std::FILE* out, uint32_t uWord, std::string_view sTag, uint32_t uNameAddr) {
    std::fprintf(out, "\t\"%s\": \"0x%x\",\n", sJsonKey(sTag, uNameAddr).c_str(), uWord);
}

void vListCsv(std::FILE* out, const PointItem& p, std::string_view sTag) {
    const TypeColumns& c = xColumns(p.uType);
    const std::string tag(sTag);
    if (c.eFmt == Fmt::Null) return;
    if (c.eFmt == Fmt::Other) {
        std::fprintf(out, "%u, %s, \"??0x%x??\",%s\n", p.uAddr, c.sList, p.uWord(), tag.c_str());
        return;
    }
    std::fprintf(out, "%u, %s, %s, %s\n", p.uAddr, c.sList, sListValue(p, false).c_str(), tag.c_str());
}

void vListJson(std::FILE* out, const PointItem& p, std::string_view sTag) {
    const TypeColumns& c = xColumns(p.uType);
    if (c.eFmt == Fmt::Null) return;
    // A type of no known kind is always named by its address.
    const std::string key = c.eFmt == Fmt::Other ? "r" + std::to_string(p.uAddr) : sJsonKey(sTag, p.uAddr);
    std::fprintf(out, "\t\"%s\": %s,\n", key.c_str(), sListValue(p, true).c_str());
}

}  // namespace gwtool
