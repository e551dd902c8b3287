// The UFF field patcher's core: one typed field of one object, or the
// header's reserve area, shown or changed in a file image held in memory.
// The caller reads the file and writes back the bytes that changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "saltrune/files/uff_format.hpp"

namespace uffstuffer {

inline constexpr char RESERVE_NAME[] = "HEADER_RESERVE";
// The largest field: the patcher's own buffer of old was this long.
inline constexpr size_t MAX_FIELD_BYTES = 4095;

enum class UffType { Sint8, Sint16, Sint32, String, IpAddress, Table, Unknown };

// The data type named on the command line, matched exactly.
UffType eParseType(std::string_view s);
// Bytes of one element (STRING: the whole field, TABLE: none).
size_t uElementBytes(UffType t, size_t uMaxBytes);
// Elements a field of MaxBytes holds.
size_t uElementCount(UffType t, size_t uMaxBytes);

// A decimal number with an optional sign, nothing else around it.
bool bParseDecimal(std::string_view s, int64_t& v);
// A dotted address as written: each part followed by a dot is one byte, and
// after a third dot the rest is the fourth. Parts are decimal 0 to 255;
// more than three dots is malformed.
bool bEncodeIp(std::string_view s, std::vector<uint8_t>& bytes);
// The bytes one DATA argument writes into one element; false when malformed.
bool bEncodeElement(UffType t, size_t uMaxBytes, std::string_view value, std::vector<uint8_t>& bytes);

struct StuffRequest {
    std::string sObject;
    uint32_t uOffset = 0;
    uint32_t uMaxBytes = 0;
    std::string sType;
    UffType type = UffType::Unknown;
    std::vector<std::string> data;  // empty: read mode

    bool bWrite() const { return !data.empty(); }
    bool bReserve() const { return sObject == RESERVE_NAME; }
};

// The command line after the file name: ObjName ObjByteOffset MaxBytes
// DataType [DATA...]. False with the reason in sError when it is malformed.
bool bParseRequest(const std::vector<std::string>& args, StuffRequest& r, std::string& sError);

// The directory entry an object name selects: without regard to case, over
// at most the 12 characters of the name field.
bool bNameMatches(const saltrune::UffEntry& e, std::string_view sObject);

// Bytes of the image a write changed, [uFrom, uFrom + uSize).
struct Dirty {
    size_t uFrom = 0;
    size_t uSize = 0;
};

// Shows or changes the field in the image; what the tool prints is appended
// to sOut. Returns the exit status: 0, or 1 when the image or the field is
// refused (the image then unchanged).
int iStuff(std::vector<uint8_t>& image, const StuffRequest& r, std::string& sOut, Dirty& dirty);

}  // namespace uffstuffer
