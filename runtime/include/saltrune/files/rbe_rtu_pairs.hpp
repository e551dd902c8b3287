// RbeRtuPair: one RTU of the RTU lists that the report-by-exception
// publishers' configuration files carry (JSON, Sparkplug, store-and-forward).
// Header-only and free of the runtime library.
//
// In a file the list is a uint16 length in 16-bit words (2 per RTU) and
// then the pairs: uint16 channel, uint16 RTU address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

struct RbeRtuPair {
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;

    static constexpr auto FIELDS = saltrune::fields(&RbeRtuPair::wChannel, &RbeRtuPair::wRtu);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 4);
    // The most pairs a 16-bit word count can announce.
    static constexpr size_t MAX_PAIRS = UINT16_MAX / 2;

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
    bool operator==(const RbeRtuPair&) const = default;
};

namespace saltrune {

// The word count and its pairs. False for an odd count (no whole pairs) or
// fewer pairs in the reader than announced; the list is then empty.
inline bool bReadRtuPairs(ByteReader& r, std::vector<RbeRtuPair>& out) {
    out.clear();
    const uint16_t words = r.u16();
    if (!r.bOk() || words % 2 != 0 || size_t{words} * 2 > r.uLeft()) return false;
    out.resize(words / 2);
    for (auto& p : out)
        if (!p.bRead(r)) {
            out.clear();
            return false;
        }
    return true;
}

inline bool bWriteRtuPairs(ByteWriter& w, const std::vector<RbeRtuPair>& v) {
    if (v.size() > RbeRtuPair::MAX_PAIRS) return false;
    if (!w.u16(static_cast<uint16_t>(v.size() * 2))) return false;
    for (const auto& p : v)
        if (!p.bWrite(w)) return false;
    return true;
}

inline size_t uRtuPairsSize(const std::vector<RbeRtuPair>& v) { return 2 + v.size() * RbeRtuPair::SIZE; }

}  // namespace saltrune
