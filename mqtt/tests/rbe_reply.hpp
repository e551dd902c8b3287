// A typed RBE reply's items, built as the point database lays them out, for
// the tests of everything that reads such replies.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "saltrune/clients/dbm_records.hpp"

namespace rbe_test {

// Builds reply bytes in b through chained calls: item, text, events and utf each append a
// four-byte descriptor and then their data. Numbers pass through put, low byte first. end adds the
// closing slot and a zero word and returns a copy, so call it once, last.
struct Reply {
    std::vector<uint8_t> b;
    Reply& item(uint32_t type, uint32_t addr, uint64_t v, uint32_t flags = 0) {
        put(saltrune::dbm::PointDescriptor::uMake(type, addr, flags), 4);
        put(v, saltrune::dbm::bIs64Bit(type) ? 8 : 4);
        return *this;
    }
    Reply& text(uint32_t type, uint32_t addr, const std::string& s) {
        put(saltrune::dbm::PointDescriptor::uMake(type, addr), 4);
        const size_t w = type == saltrune::dbm::PT_STRING32 ? 32 : 256;
        std::vector<uint8_t> v(w, 0);
        // Text as long as the slot fills it without a NUL; longer text is cut at 32 or 256 bytes.
        std::memcpy(v.data(), s.data(), s.size() < w ? s.size() : w);
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Reply& events(uint32_t addr, uint32_t n) {
        put(saltrune::dbm::PointDescriptor::uMake(saltrune::dbm::PT_EVENTS, addr), 4);
        put(n, 4);
        // The entries are filler: events(a, 2) announces 2 and appends two entries of 0xEE bytes.
        b.insert(b.end(), n * saltrune::dbm::EVENT_ENTRY_SIZE, 0xEE);
        return *this;
    }
    Reply& utf(uint32_t addr) {
        put(saltrune::dbm::PointDescriptor::uMake(saltrune::dbm::PT_UTF_STRING, addr), 4);
        put(0, 4);
        return *this;
    }
    std::vector<uint8_t> end() {
        put(saltrune::dbm::RBE_END_SLOT, 4);
        put(0, 4);
        return b;
    }
    void put(uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
};

}  // namespace rbe_test
