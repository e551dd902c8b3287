// Byte helpers of the Modbus master's tests: hex text in, frames out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "saltrune/crc16.hpp"

namespace modbus_test {

using Bytes = std::vector<uint8_t>;

// "01 03 0000" -> bytes; blanks anywhere between the digit pairs.
inline Bytes hex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}

// The frame with its Modbus CRC appended, low byte first.
inline Bytes withCrc(Bytes b) {
    const uint16_t c = uVxCrc16(nullptr, b.data(), static_cast<uint16_t>(b.size()), 0xFFFF);
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

inline std::string show(const Bytes& b) {
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    return s;
}

}  // namespace modbus_test
