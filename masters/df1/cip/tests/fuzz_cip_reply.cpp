// Reply walkers, value conversions and the tag-list parser of CipPoller on
// arbitrary bytes: first byte picks the walk, the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cip.hpp"

// The runtime library's process globals.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {
// Packs nine poll records of 59 bytes each, with numbers low byte first: tag at byte 0, type at
// 41, read at 43, points at 45, address at 47, role at 53. The rest stays zero.
std::vector<uint8_t> vTable() {
    std::vector<uint8_t> t;
    const struct {
        const char* tag;
        uint16_t type, read, points;
        uint32_t at;
        uint16_t role;
    } recs[] = {{"S", 0x2A0, 1, 0, 40001, 0}, {"A", 0xC4, 0, 4, 40001, 0},   {"B", 0xC1, 0, 1, 100001, 65},
                {"C", 0xD3, 0, 1, 200001, 0}, {"D", 0xD0, 0, 1, 48001, 0},   {"E", 0xC3, 0, 3, 5, 64},
                {"F", 0xCA, 1, 2, 10, 0},     {"G", 0xC5, 0, 1, 40010, 0},   {"H", 0xC1, 1, 40, 1, 0}};
    for (const auto& r : recs) {
        std::vector<uint8_t> b(59, 0);
        b[0] = static_cast<uint8_t>(r.tag[0]);
        // Only the type gets its high byte, so 0x2A0 becomes A0 02. Read and points must stay
        // below 256 here; the largest is 40.
        b[41] = r.type & 0xFF, b[42] = r.type >> 8, b[43] = r.read & 0xFF, b[45] = r.points & 0xFF;
        for (int i = 0; i < 4; ++i) b[47 + i] = static_cast<uint8_t>(r.at >> (8 * i));
        b[53] = static_cast<uint8_t>(r.role);
        t.insert(t.end(), b.begin(), b.end());
    }
    return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    static const std::vector<uint8_t> table = vTable();
    if (n < 1) return 0;
    const uint8_t sel = p[0];
    const std::vector<uint8_t> reply(p + 1, p + n);  // exact size: ASan sees any read beyond
    cip::PollEnv e{table, nullptr, sel & 0x10 ? 4u : 0u};
    cip::SpecialWord sw;
    std::vector<uint8_t> out;
    // Returning 0 from the sink lets the conversion run on whatever type, count and length the
    // walk hands over.
    cip::Sink sink = [&](int32_t, uint32_t c, uint16_t t, const uint8_t* d, size_t b) {
        cip::uConvertValues(t, c, d, b, sw, out);
        return 0;
    };
    bool bShort = false;
    // Bits 1 to 3 give a start record of 0 to 7, which is inside the nine-record table.
    const size_t idx = (sel >> 1) & 7;
    // The mask keeps bits 0, 5 and 6, clear of the index bits and of bit 4, which sets the last
    // PollEnv field. For example, 0x36 walks a single reply from record 3 with that field at 4.
    switch (sel & 0x61) {
    case 0: cip::iWalkMulti(e, 0, reply.data(), reply.size(), true, sw, sink, bShort); break;
    case 1: cip::iWalkMulti(e, idx, reply.data(), reply.size(), false, sw, sink, bShort); break;
    case 0x20: cip::iWalkSingle(e, idx, reply.data(), reply.size(), sink); break;
    default: {
        // The selector doubles as the line limit. It is at least 0x21 on this path, so up to 33
        // lines or more may be parsed.
        const auto v = cip::vParseTagList(std::span<const char>(reinterpret_cast<const char*>(reply.data()), reply.size()),
                                          sel);
        uint8_t ioi[256];
        for (const auto& t : v) cip::iBuildIoi(t.sName, ioi);
        break;
    }
    }
    return 0;
}
