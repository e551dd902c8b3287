// The UFF container: a 128-byte header, a directory of 20-byte entries and
// the object blocks. Shared by the configuration compiler and the tools
// that write, patch and check UFF files. Header-only: the compiler does not
// link the runtime library.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr size_t UFF_HEADER_SIZE = 128;
inline constexpr size_t UFF_ENTRY_SIZE = 20;
inline constexpr size_t UFF_NAME_SIZE = 12;
inline constexpr uint32_t UFF_MIN_OBJECTS = 3;
inline constexpr uint32_t UFF_MAX_OBJECTS = 10000;

// Header field offsets.
inline constexpr size_t UFF_OFF_VERSION = 0;
inline constexpr size_t UFF_OFF_LENGTH = 2;
inline constexpr size_t UFF_OFF_SOURCE = 6;     // char[32]
inline constexpr size_t UFF_OFF_DATE = 38;      // char[17]
inline constexpr size_t UFF_OFF_CFGVER = 55;    // char[6]
inline constexpr size_t UFF_OFF_BUILD = 61;     // u16
inline constexpr size_t UFF_OFF_MACHINE = 63;   // char[16]
inline constexpr size_t UFF_OFF_COUNT = 79;     // u32
inline constexpr size_t UFF_OFF_TAG = 83;       // char[4]
inline constexpr size_t UFF_OFF_CRC = 87;       // u16
inline constexpr size_t UFF_RESERVE_SIZE = 6;   // tag and CRC

struct UffHeader {
    uint16_t uVersion = 0;
    uint32_t uLength = 0;
    std::string sSource;   // at most 31 characters
    std::string sDate;     // at most 16
    std::string sCfgVer;   // at most 6
    uint16_t uBuild = 0;
    std::string sMachine;  // at most 16
    uint32_t uCount = 0;
    std::array<uint8_t, 4> abTag{};
    uint16_t uCrc = 0;

    // Reads the first 128 bytes of an image; false when it is shorter.
    bool bRead(std::span<const uint8_t> image) {
        if (image.size() < UFF_HEADER_SIZE) return false;
        ByteReader r(image.data(), UFF_HEADER_SIZE);
        auto text = [&](size_t off, size_t width) {
            r.bSeek(off);
            std::string_view v = r.sFixed(width);
            return std::string(v.substr(0, v.find('\0')));
        };
        r.bSeek(UFF_OFF_VERSION);
        uVersion = r.u16();
        uLength = r.u32();
        sSource = text(UFF_OFF_SOURCE, 31);
        sDate = text(UFF_OFF_DATE, 16);
        sCfgVer = text(UFF_OFF_CFGVER, 6);
        r.bSeek(UFF_OFF_BUILD);
        uBuild = r.u16();
        sMachine = text(UFF_OFF_MACHINE, 16);
        r.bSeek(UFF_OFF_COUNT);
        uCount = r.u32();
        for (auto& b : abTag) b = r.u8();
        uCrc = r.u16();
        return r.bOk();
    }
};

// One directory entry, as stored.
struct UffEntry {
    std::array<char, UFF_NAME_SIZE> acName{};  // NUL-padded, no NUL when full
    uint32_t uSize = 0;
    uint32_t uOffset = 0;

    std::string sName() const {
        size_t n = 0;
        while (n < UFF_NAME_SIZE && acName[n]) ++n;
        return std::string(acName.data(), n);
    }
    bool bRead(ByteReader& r) {
        for (auto& c : acName) c = static_cast<char>(r.u8());
        uSize = r.u32();
        uOffset = r.u32();
        return r.bOk();
    }
    bool bWrite(ByteWriter& w) const {
        return w.bBytes(acName.data(), UFF_NAME_SIZE) && w.u32(uSize) && w.u32(uOffset);
    }
};

// CRC-16/GENIBUS: polynomial 0x1021 MSB first, initial 0xFFFF, result inverted.
struct CrcKestrow {
    static constexpr std::array<uint16_t, 256> TABLE = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
            t[i] = c;
        }
        return t;
    }();

    // Running form without the final inversion, so a file can be fed in parts.
    static uint16_t uUpdate(uint16_t crc, const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            crc = static_cast<uint16_t>((crc << 8) ^ TABLE[((crc >> 8) ^ p[i]) & 0xFF]);
        return crc;
    }
    static uint16_t uCompute(const uint8_t* p, size_t n) { return uUpdate(0xFFFF, p, n) ^ 0xFFFF; }

    // The sealed form: the whole file with the tag and CRC bytes taken as zero.
    static uint16_t uSealed(std::span<const uint8_t> file) {
        static constexpr uint8_t zeros[UFF_RESERVE_SIZE] = {};
        if (file.size() <= UFF_OFF_TAG) return uCompute(file.data(), file.size());
        uint16_t crc = uUpdate(0xFFFF, file.data(), UFF_OFF_TAG);
        const size_t zlen = std::min(UFF_RESERVE_SIZE, file.size() - UFF_OFF_TAG);
        crc = uUpdate(crc, zeros, zlen);
        if (file.size() > UFF_OFF_TAG + UFF_RESERVE_SIZE)
            crc = uUpdate(crc, file.data() + UFF_OFF_TAG + UFF_RESERVE_SIZE, file.size() - UFF_OFF_TAG - UFF_RESERVE_SIZE);
        return crc ^ 0xFFFF;
    }
};

}  // namespace saltrune
