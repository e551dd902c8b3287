// Hex bytes in and out for the I/O and link Modbus tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace saltrune::plc::test {

using Bytes = std::vector<uint8_t>;

inline Bytes xHexBytes(std::string_view s) {
    Bytes v;
    int iHigh = -1;
    for (char ch : s) {
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (d < 0) continue;
        if (iHigh < 0) {
            iHigh = d;
        } else {
            v.push_back(uint8_t(iHigh << 4 | d));
            iHigh = -1;
        }
    }
    return v;
}

inline std::string sHexBytes(const Bytes& v) {
    std::string s;
    char b[4];
    for (uint8_t u : v) {
        std::snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", u);
        s += b;
    }
    return s;
}

}  // namespace saltrune::plc::test
