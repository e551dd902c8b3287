// The DNP3 link-layer CRC (CRC-16/DNP: reflected polynomial 0x3D65, initial
// 0, final complement) and the FT3 block rule: a CRC after the 8-byte header
// and after every 16 bytes of user data, low byte first. One copy for the
// shared-port multiplexer and the DNP3 master. Header-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace saltrune {

inline constexpr std::array<uint16_t, 256> DNP3_CRC_TABLE = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0xA6BC : (c >> 1));
        t[i] = c;
    }
    return t;
}();

inline uint16_t uDnp3Crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ DNP3_CRC_TABLE[(crc ^ p[i]) & 0xFF]);
    return static_cast<uint16_t>(~crc);
}

// True when the two bytes after the n data bytes hold their CRC (low byte first).
inline bool bDnp3CrcOk(const uint8_t* p, size_t n) {
    uint16_t c = uDnp3Crc(p, n);
    return p[n] == static_cast<uint8_t>(c & 0xFF) && p[n + 1] == static_cast<uint8_t>(c >> 8);
}

// Appends the CRC of the n bytes at p to p[n], p[n + 1].
inline void vDnp3CrcPut(uint8_t* p, size_t n) {
    uint16_t c = uDnp3Crc(p, n);
    p[n] = static_cast<uint8_t>(c & 0xFF);
    p[n + 1] = static_cast<uint8_t>(c >> 8);
}

// Wire size of an FT3 frame whose length byte is uLen (5..255): the 10-byte
// header block plus the user bytes (uLen - 5) in blocks of 16, each with a CRC.
inline constexpr size_t uDnp3FrameSize(uint8_t uLen) {
    size_t uUser = uLen >= 5 ? static_cast<size_t>(uLen) - 5 : 0;
    return 10 + uUser + 2 * ((uUser + 15) / 16);
}

// Checks every CRC of a whole FT3 frame of uSize bytes starting 05 64.
inline bool bDnp3FrameOk(const uint8_t* p, size_t uSize) {
    if (uSize < 10 || p[0] != 0x05 || p[1] != 0x64 || p[2] < 5) return false;
    if (uDnp3FrameSize(p[2]) != uSize || !bDnp3CrcOk(p, 8)) return false;
    size_t uUser = static_cast<size_t>(p[2]) - 5;
    size_t uPos = 10;
    while (uUser > 0) {
        size_t uBlk = uUser < 16 ? uUser : 16;
        if (!bDnp3CrcOk(p + uPos, uBlk)) return false;
        uPos += uBlk + 2;
        uUser -= uBlk;
    }
    return true;
}

}  // namespace saltrune
