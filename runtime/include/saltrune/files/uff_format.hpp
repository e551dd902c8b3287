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
#include <string_view>
#include <utility>
#include <vector>

#include "saltrune/crc_1021.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr size_t UFF_HEADER_SIZE = 128;
inline constexpr size_t UFF_ENTRY_SIZE = 20;
inline constexpr size_t UFF_NAME_SIZE = 12;
inline constexpr uint32_t UFF_MIN_OBJECTS = 3;
inline constexpr uint32_t UFF_MAX_OBJECTS = 10000;

// Header field offsets (checked against UffHeader's field list below).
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

    // The source text's field is 32 bytes, of which the 31 before the
    // terminator count; the date's is 17 with 16.
    static constexpr auto FIELDS =
        fields(&UffHeader::uVersion, &UffHeader::uLength, text<32, 31>(&UffHeader::sSource),
               text<17, 16>(&UffHeader::sDate), text<6>(&UffHeader::sCfgVer), &UffHeader::uBuild,
               text<16>(&UffHeader::sMachine), &UffHeader::uCount, &UffHeader::abTag, &UffHeader::uCrc,
               pad<UFF_HEADER_SIZE - UFF_OFF_CRC - 2>);
    // Written, a date with a two-digit second fills all 17 bytes.
    static constexpr auto WRITE_FIELDS =
        fields(&UffHeader::uVersion, &UffHeader::uLength, text<32, 31>(&UffHeader::sSource),
               text<17, 17>(&UffHeader::sDate), text<6>(&UffHeader::sCfgVer), &UffHeader::uBuild,
               text<16>(&UffHeader::sMachine), &UffHeader::uCount, &UffHeader::abTag, &UffHeader::uCrc,
               pad<UFF_HEADER_SIZE - UFF_OFF_CRC - 2>);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == UFF_HEADER_SIZE);
    static_assert(uFieldsSize(WRITE_FIELDS) == SIZE);

    // Reads the first 128 bytes of an image; false when it is shorter.
    bool bRead(std::span<const uint8_t> image) {
        if (image.size() < UFF_HEADER_SIZE) return false;
        ByteReader r(image.data(), UFF_HEADER_SIZE);
        return bReadFields(r, *this);
    }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this, WRITE_FIELDS); }
};

static_assert(uFieldOffset<0>(UffHeader::FIELDS) == UFF_OFF_VERSION);
static_assert(uFieldOffset<1>(UffHeader::FIELDS) == UFF_OFF_LENGTH);
static_assert(uFieldOffset<2>(UffHeader::FIELDS) == UFF_OFF_SOURCE);
static_assert(uFieldOffset<3>(UffHeader::FIELDS) == UFF_OFF_DATE);
static_assert(uFieldOffset<4>(UffHeader::FIELDS) == UFF_OFF_CFGVER);
static_assert(uFieldOffset<5>(UffHeader::FIELDS) == UFF_OFF_BUILD);
static_assert(uFieldOffset<6>(UffHeader::FIELDS) == UFF_OFF_MACHINE);
static_assert(uFieldOffset<7>(UffHeader::FIELDS) == UFF_OFF_COUNT);
static_assert(uFieldOffset<8>(UffHeader::FIELDS) == UFF_OFF_TAG);
static_assert(uFieldOffset<9>(UffHeader::FIELDS) == UFF_OFF_CRC);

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
    static constexpr auto FIELDS = fields(&UffEntry::acName, &UffEntry::uSize, &UffEntry::uOffset);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == UFF_ENTRY_SIZE);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// CRC-16/GENIBUS: polynomial 0x1021 MSB first, initial 0xFFFF, result inverted.
struct CrcKestrow {
    // Running form without the final inversion, so a file can be fed in parts.
    static uint16_t uUpdate(uint16_t crc, const uint8_t* p, size_t n) { return uCrc1021(crc, p, n); }
    static uint16_t uCompute(const uint8_t* p, size_t n) { return uUpdate(0xFFFF, p, n) ^ 0xFFFF; }

    // The whole file with the bytes [from, from + n) taken as zero.
    static uint16_t uZeroed(std::span<const uint8_t> file, size_t from, size_t n) {
        static constexpr uint8_t zero = 0;
        if (file.size() <= from) return uCompute(file.data(), file.size());
        uint16_t crc = uUpdate(0xFFFF, file.data(), from);
        for (size_t i = std::min(n, file.size() - from); i > 0; --i) crc = uUpdate(crc, &zero, 1);
        if (file.size() > from + n) crc = uUpdate(crc, file.data() + from + n, file.size() - from - n);
        return crc ^ 0xFFFF;
    }

    // The sealed form: the whole file with the tag and CRC bytes taken as zero.
    static uint16_t uSealed(std::span<const uint8_t> file) { return uZeroed(file, UFF_OFF_TAG, UFF_RESERVE_SIZE); }

    // The tag-inclusive form: only the two CRC bytes taken as zero. A file
    // whose tag begins with a zero byte carries no CRC under this form; the
    // caller tells that case apart.
    static uint16_t uTagInclusive(std::span<const uint8_t> file) { return uZeroed(file, UFF_OFF_CRC, 2); }
};

// An entry's block lies inside a file of uFileSize bytes (no overflow: the
// sum is taken in 64 bits).
inline bool bUffEntryInside(const UffEntry& e, size_t uFileSize) {
    return static_cast<uint64_t>(e.uOffset) + e.uSize <= static_cast<uint64_t>(uFileSize);
}

// The tag of a sealed file (no NUL).
inline constexpr std::array<uint8_t, 4> UFF_TAG_SEALED = {'m', 'l', 't', 'z'};

// Writes a container in the converter's layout: the header, a directory of
// uSlots entries, then the blocks back to back in the order they are added,
// the first at 128 + 20 x uSlots. Slots left unused stay zero, so a file
// whose later blocks could not be read still describes the ones it holds.
class UffWriter {
public:
    UffWriter(const UffHeader& h, size_t uSlots) : header_(h), uSlots_(uSlots) {
        image_.assign(UFF_HEADER_SIZE + UFF_ENTRY_SIZE * uSlots, 0);
    }

    // False, with nothing added, for an empty name, one over 12 characters
    // or with a NUL in it, a full directory, or a file that would pass the
    // 32-bit length field.
    bool bAdd(std::string_view sName, std::span<const uint8_t> data) {
        if (sName.empty() || sName.size() > UFF_NAME_SIZE || sName.find('\0') != std::string_view::npos) return false;
        if (uEntries_ >= uSlots_ || data.size() > UINT32_MAX - image_.size()) return false;
        UffEntry e;
        std::copy(sName.begin(), sName.end(), e.acName.begin());
        e.uSize = static_cast<uint32_t>(data.size());
        e.uOffset = static_cast<uint32_t>(image_.size());
        ByteWriter w(image_.data() + UFF_HEADER_SIZE + uEntries_ * UFF_ENTRY_SIZE, UFF_ENTRY_SIZE);
        e.bWrite(w);
        image_.insert(image_.end(), data.begin(), data.end());
        ++uEntries_;
        return true;
    }
    size_t uEntries() const { return uEntries_; }
    size_t uSize() const { return image_.size(); }

    // The finished file: the count of entries added and the total length in
    // the header, the sealed CRC taken with the tag and CRC still zero, then
    // the tag "mltz" and the CRC.
    std::vector<uint8_t> vSeal() {
        header_.uCount = static_cast<uint32_t>(uEntries_);
        header_.uLength = static_cast<uint32_t>(image_.size());
        header_.abTag = {};
        header_.uCrc = 0;
        ByteWriter w(image_.data(), UFF_HEADER_SIZE);
        header_.bWrite(w);
        header_.uCrc = CrcKestrow::uSealed(image_);
        header_.abTag = UFF_TAG_SEALED;
        ByteWriter again(image_.data(), UFF_HEADER_SIZE);
        header_.bWrite(again);
        return std::move(image_);
    }

private:
    UffHeader header_;
    size_t uSlots_;
    size_t uEntries_ = 0;
    std::vector<uint8_t> image_;
};

}  // namespace saltrune
