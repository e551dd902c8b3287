// The data of PR's publish, packed from the slots of a typed reply, and
// PF's compressed form of a file. Pure: bytes in, bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace gwtool {

struct PackedSlots {
    std::vector<uint8_t> data;
    bool bEvents = false;     // an EVENTS point ended the packing
    uint32_t uEventAddr = 0;  // its address
    int32_t iPacked = 0;      // slots taken, the EVENTS point not counted
};

// Packs at most iCount slots in order, most significant byte first when
// bBig. A type the packing does not know prints its line to out.
PackedSlots xPackSlots(std::FILE* out, std::span<const uint8_t> slots, int32_t iCount, bool bBig);

// Bit 31 of the length word in front of compressed data.
inline constexpr uint32_t GZIP_LENGTH_FLAG = 0x80000000u;

// The file's bytes in gzip form, behind a big-endian word of the
// compressed length with GZIP_LENGTH_FLAG set; false when compression
// fails or the result would not fit the word.
bool bGzipFramed(std::span<const uint8_t> in, std::vector<uint8_t>& out);

}  // namespace gwtool
