// Typed-read answers built for the tests: descriptor words and values.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "saltrune/files/automation_config.hpp"
#include "saltrune/clients/dbm_records.hpp"

namespace report_test {

// Builds an answer item by item, a descriptor word and then the value bytes; the methods return
// the object so that calls can be chained. Addresses count up from 40001 by one an item.
struct Items {
    std::vector<uint8_t> b;
    uint32_t uAddr = 40001;

    Items& word(uint32_t u) {
        // Low byte first whatever the host: 0x11223344 is stored as 44 33 22 11.
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(u >> (8 * k)));
        return *this;
    }
    Items& scalar(uint32_t type, uint32_t v) { return word(saltrune::dbm::PointDescriptor::uMake(type, uAddr++)).word(v); }
    Items& wide(uint32_t type, uint64_t v) {
        word(saltrune::dbm::PointDescriptor::uMake(type, uAddr++));
        // The low half goes first, so the eight bytes lie in little-endian order.
        return word(static_cast<uint32_t>(v)).word(static_cast<uint32_t>(v >> 32));
    }
    Items& real32(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return scalar(saltrune::dbm::PT_REAL32, u);
    }
    Items& real64(double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        return wide(saltrune::dbm::PT_REAL64, u);
    }
    Items& text(uint32_t type, const std::string& s) {
        word(saltrune::dbm::PointDescriptor::uMake(type, uAddr++));
        // The text is padded with zeros to 32 or 256 bytes, and a longer one is cut.
        std::vector<uint8_t> v(type == saltrune::dbm::PT_STRING32 ? 32 : 256, 0);
        std::memcpy(v.data(), s.data(), std::min(s.size(), v.size()));
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // A zero word closes the list.
    Items& end() { return word(0); }
};

inline ::ReportField xField(uint16_t wFormat, int iCount, uint16_t wSwap = 0, const char* m1 = "",
                                    const char* m2 = "", const char* m3 = "") {
    ::ReportField f;
    f.lOffset = 1;
    f.wFormat = wFormat;
    f.wCount = static_cast<uint16_t>(iCount);
    f.wSwap = wSwap;
    // The three math texts lie 16 bytes apart, and 15 bytes of each slot are written here.
    std::strncpy(f.acTail, m1, 15);
    std::strncpy(f.acTail + 16, m2, 15);
    std::strncpy(f.acTail + 32, m3, 15);
    return f;
}

}  // namespace report_test
