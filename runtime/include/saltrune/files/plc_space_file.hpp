// PlcSpaceFile: the PLC runtime's saved application space, kind "is", a
// verbatim image of the downloaded application in the runtime's working
// directory. Its name is "is" and the eight-character application base name
// "%02d%02d0000", which begins with the PLC's two-digit channel. Readers
// outside the runtime (the PLC application lister, the console) take two
// fields of its head. Header-only and free of the runtime library.
//
//   offset  width     field
//   0       68        application image, not read here
//   68      char[8]   application name, NUL-terminated when shorter
//   76      16        application image, not read here
//   92      u16       application version
//   94      ...       rest of the image
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr char PLC_SPACE_KIND_IS[] = "is";
inline constexpr size_t PLC_SPACE_NAME_OFFSET = 68;
inline constexpr size_t PLC_SPACE_NAME_SIZE = 8;
inline constexpr size_t PLC_SPACE_VERSION_OFFSET = 92;

// The "is" space file of one PLC channel's first application.
inline std::string sPlcSpaceFileName(unsigned uChannel) {
    char name[24];
    std::snprintf(name, sizeof name, "%s%02u000000", PLC_SPACE_KIND_IS, uChannel);
    return name;
}

// The head of the image, as far as its last field read here.
struct PlcSpaceFile {
    std::string sAppName;  // at most 8 characters
    uint16_t uVersion = 0;

    static constexpr auto FIELDS = fields(pad<PLC_SPACE_NAME_OFFSET>, text<PLC_SPACE_NAME_SIZE>(&PlcSpaceFile::sAppName),
                                          pad<PLC_SPACE_VERSION_OFFSET - PLC_SPACE_NAME_OFFSET - PLC_SPACE_NAME_SIZE>,
                                          &PlcSpaceFile::uVersion);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 94);

    // False when the image is shorter than the head.
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bRead(std::span<const uint8_t> image) {
        ByteReader r(image);
        return bRead(r);
    }
    // Writes the head with the image bytes around the fields zero (for tests
    // and tools that make a space file).
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

static_assert(uFieldOffset<1>(PlcSpaceFile::FIELDS) == PLC_SPACE_NAME_OFFSET);
static_assert(uFieldOffset<3>(PlcSpaceFile::FIELDS) == PLC_SPACE_VERSION_OFFSET);

inline constexpr int PLC_SPACE_NO_FILE = -1;  // cannot be opened
inline constexpr int PLC_SPACE_SHORT = -2;    // shorter than the head

// Reads the head of a space file: 0, PLC_SPACE_NO_FILE or PLC_SPACE_SHORT.
inline int iReadPlcSpaceFile(const std::string& sPath, PlcSpaceFile& out) {
    std::FILE* fp = std::fopen(sPath.c_str(), "rb");
    if (!fp) return PLC_SPACE_NO_FILE;
    uint8_t head[PlcSpaceFile::SIZE];
    const size_t n = std::fread(head, 1, sizeof head, fp);
    std::fclose(fp);
    return out.bRead(std::span<const uint8_t>(head, n)) ? 0 : PLC_SPACE_SHORT;
}

}  // namespace saltrune
