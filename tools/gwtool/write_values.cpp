/*
 * Turns a type name and a value's text into the bytes of a write block. pWriteType finds the
 * name's row in a constant table, and bPutValue uses that row to choose the parser and the field
 * width. Integers below 64 bits share one parser and differ only in how much of the result they
 * keep.
 */
#include "write_values.hpp"

#include <cstdlib>
#include <cstring>

namespace gwtool {

enum class Conv : uint8_t { Bool, Low8, Low16, Int32, Real32, Text, Real64, Int64, UInt64 };

struct WriteType {
    const char* sName;
    Conv eConv;
    uint32_t uBytes;
};

namespace {

// Signed and unsigned names can share a conversion because only the low bits are kept. The byte
// count must match what bPutValue appends for that conversion.
constexpr WriteType kTypes[] = {
    {"BOOLEAN", Conv::Bool, 4},    {"UINT8", Conv::Low8, 4},      {"SINT8", Conv::Low8, 4},
    {"UINT16", Conv::Low16, 4},    {"SINT16", Conv::Low16, 4},    {"UINT32", Conv::Int32, 4},
    {"SINT32", Conv::Int32, 4},    {"REAL32", Conv::Real32, 4},   {"TEXT32", Conv::Text, 32},
    {"TEXT256", Conv::Text, 256},  {"REAL64", Conv::Real64, 8},   {"SINT64", Conv::Int64, 8},
    {"UINT64", Conv::UInt64, 8},
};

// The leading integer of a text (0 when there is none), wide enough that
// 4294967295 is a UINT32 and not an overflow.
long long llLeading(const char* s) { return std::strtoll(s, nullptr, 10); }

}  // namespace

const WriteType* pWriteType(std::string_view sName) {
    for (const WriteType& t : kTypes)
        if (sName == t.sName) return &t;
    return nullptr;
}

size_t uValueBytes(const WriteType& t) { return t.uBytes; }

bool bPutValue(const WriteType& t, const char* s, bool bMulti, saltrune::ByteWriter& w) {
    switch (t.eConv) {
        case Conv::Bool: {
            const bool on = llLeading(s) != 0;
            return w.u32(on ? (bMulti ? 0xFFFFFFFFu : 1u) : 0u);
        }
        case Conv::Low8: return w.u32(static_cast<uint32_t>(llLeading(s)) & 0xFFu);
        case Conv::Low16: return w.u32(static_cast<uint32_t>(llLeading(s)) & 0xFFFFu);
        // Parsed in 64 bits and then cut, so 4294967295 gives 0xFFFFFFFF and -5 gives 0xFFFFFFFB.
        case Conv::Int32: return w.u32(static_cast<uint32_t>(llLeading(s)));
        case Conv::Real32: return w.f32(std::strtof(s, nullptr));
        case Conv::Text: {
            // Cut to the field, the rest zero; a text that fills it has no NUL.
            const size_t n = strnlen(s, t.uBytes);
            return w.bBytes(s, n) && w.bZeros(t.uBytes - n);
        }
        case Conv::Real64: return w.f64(std::strtod(s, nullptr));
        case Conv::Int64: return w.i64(std::strtoll(s, nullptr, 10));
        // Needs the unsigned parser, as strtoll would stop at 9223372036854775807.
        case Conv::UInt64: return w.u64(std::strtoull(s, nullptr, 10));
    }
    return false;
}

}  // namespace gwtool
