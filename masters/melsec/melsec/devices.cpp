// The MELSEC device table: names, kinds, MC device codes and numbering.
#include <cstring>

#include "melsec.hpp"

namespace master::mc {

namespace {

// Searched in this order by exact name.
const Device kDevices[] = {
    {"X", Kind::Bit, 0x9C, true},    {"Y", Kind::Bit, 0x9D, true},    {"DX", Kind::Bit, 0xA2, true},
    {"DY", Kind::Bit, 0xA3, true},   {"B", Kind::Bit, 0xA0, true},    {"M", Kind::Bit, 0x90, false},
    {"L", Kind::Bit, 0x92, false},   {"S", Kind::Bit, 0x98, false},   {"F", Kind::Bit, 0x93, false},
    {"V", Kind::Bit, 0x94, false},   {"TS", Kind::Bit, 0xC1, false},  {"TC", Kind::Bit, 0xC0, false},
    {"SS", Kind::Bit, 0xC7, false},  {"SC", Kind::Bit, 0xC6, false},  {"CS", Kind::Bit, 0xC4, false},
    {"CC", Kind::Bit, 0xC3, false},  {"SB", Kind::Bit, 0xA1, false},  {"D", Kind::Word, 0xA8, false},
    {"W", Kind::Word, 0xB4, true},   {"R", Kind::Word, 0xAF, false},  {"ZR", Kind::Word, 0xB0, false},
    {"TN", Kind::Word, 0xC2, false}, {"CN", Kind::Word, 0xC5, false}, {"SN", Kind::Word, 0xC8, false},
    {"SD", Kind::Word, 0xA9, false}, {"SW", Kind::Word, 0xB5, true},  {"Z", Kind::Word, 0xCC, false},
    {"MDL", Kind::Model, 0x02, false}, {"LOG", Kind::Log, 0x03, false},
};

}  // namespace

const Device* pFindDevice(const char (&acName)[4]) {
    // A name that fills all four bytes has no end: no entry is that long.
    const void* z = std::memchr(acName, 0, sizeof acName);
    if (!z) return nullptr;
    for (const Device& d : kDevices)
        if (std::strcmp(d.sName, acName) == 0) return &d;
    return nullptr;
}

bool bDeviceNumber(const Device& d, uint32_t uNumber, uint8_t (&ab)[3]) {
    if (d.bHex) {
        // The configured number's decimal digits are the device's hex digits.
        if (uNumber > 999999u) return false;
        for (uint8_t& b : ab) {
            const uint32_t lo = uNumber % 10, hi = (uNumber / 10) % 10;
            b = static_cast<uint8_t>(hi << 4 | lo);
            uNumber /= 100;
        }
        return true;
    }
    if (uNumber > 0xFFFFFFu) return false;
    ab[0] = static_cast<uint8_t>(uNumber);
    ab[1] = static_cast<uint8_t>(uNumber >> 8);
    ab[2] = static_cast<uint8_t>(uNumber >> 16);
    return true;
}

}  // namespace master::mc
