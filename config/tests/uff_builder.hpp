// Builds UFF containers in memory for the compiler's tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "saltrune/files/uff_format.hpp"

namespace uff_test {

// offset changes the table entry only; the bytes are still laid out one after another, so an entry
// can point anywhere.
struct Obj {
    std::string name;
    std::vector<uint8_t> bytes;
    long offset = -1;  // -1: placed after the previous object
};

// Returns a whole image: header, one entry per object, then the data. A countOverride of 0 or more
// replaces the object count in the header, and lengthDelta shifts the length stated there; the
// image itself keeps its real size, which lets a test build containers that contradict themselves.
inline std::vector<uint8_t> vBuildUff(const std::vector<Obj>& objs, long countOverride = -1, long lengthDelta = 0) {
    using namespace saltrune;
    const size_t n = objs.size();
    const size_t dataOff = UFF_HEADER_SIZE + UFF_ENTRY_SIZE * n;
    size_t total = dataOff;
    for (const auto& o : objs) total += o.bytes.size();
    std::vector<uint8_t> img(total, 0);
    ByteWriter h(img.data(), UFF_HEADER_SIZE);
    h.u16(3);
    h.u32(static_cast<uint32_t>(static_cast<long>(total) + lengthDelta));
    std::memcpy(&img[UFF_OFF_SOURCE], "bench.xml", 9);
    std::memcpy(&img[UFF_OFF_DATE], "26/12/16 12:00:0", 16);
    img[UFF_OFF_CFGVER] = '1';
    // Low byte first: D2 04 is 0x04D2, or 1234.
    img[UFF_OFF_BUILD] = 0xD2;
    img[UFF_OFF_BUILD + 1] = 0x04;
    std::memcpy(&img[UFF_OFF_MACHINE], "KestrowMoltraze", 15);
    const uint32_t count = countOverride < 0 ? static_cast<uint32_t>(n) : static_cast<uint32_t>(countOverride);
    std::memcpy(&img[UFF_OFF_COUNT], &count, 4);
    size_t pos = dataOff;
    for (size_t i = 0; i < n; ++i) {
        UffEntry e;
        std::memcpy(e.acName.data(), objs[i].name.data(), std::min(objs[i].name.size(), UFF_NAME_SIZE));
        e.uSize = static_cast<uint32_t>(objs[i].bytes.size());
        e.uOffset = static_cast<uint32_t>(objs[i].offset < 0 ? static_cast<long>(pos) : objs[i].offset);
        ByteWriter w(img.data() + UFF_HEADER_SIZE + i * UFF_ENTRY_SIZE, UFF_ENTRY_SIZE);
        e.bWrite(w);
        if (!objs[i].bytes.empty()) std::memcpy(img.data() + pos, objs[i].bytes.data(), objs[i].bytes.size());
        pos += objs[i].bytes.size();
    }
    // Taken after the entries and data are in place and before the tag and the CRC bytes are
    // stored, so a field added later belongs above this line.
    const uint16_t crc = CrcKestrow::uSealed(img);
    std::memcpy(&img[UFF_OFF_TAG], "mltz", 4);
    img[UFF_OFF_CRC] = static_cast<uint8_t>(crc);
    img[UFF_OFF_CRC + 1] = static_cast<uint8_t>(crc >> 8);
    return img;
}

}  // namespace uff_test
