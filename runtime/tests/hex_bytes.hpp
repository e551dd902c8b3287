// Byte helpers of the protocol tests (Modbus master, slaves and frame
// module, MQTT codec and client): hex text in, frames out.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "saltrune/crc16.hpp"

namespace modbus_test {

using Bytes = std::vector<uint8_t>;

// "01 03 0000" -> bytes; anything but hex digits (blanks, "|") only
// separates, so a table can mark the parts of a frame.
inline Bytes hex(const std::string& s) {
    Bytes b;
    std::string digits;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t k = 0; k + 1 < digits.size(); k += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(k, 2), nullptr, 16)));
    return b;
}

// The bytes of a text, as a payload or a topic goes on the wire.
inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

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
