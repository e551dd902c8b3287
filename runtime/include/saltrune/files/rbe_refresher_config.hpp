// RefreshConfig: the RBE refresher's file "RbeRefresher.1.cfg", as the
// configuration compiler writes it and RbeRefresher reads it.
// Header-only and free of the runtime library.
//
//   offset  width      field
//   0       4          ModuleConfigHeader 1.1
//   4       u32        bits 0-19 record-table bytes (16 per record);
//                      bits 28-31 class selection (REFRESH_SELECT_*)
//   8       16 x n     RefreshRecord
//
// RefreshRecord:
//   0 u16 channel, 2 u16 RTU address, 4 i32 refresh period (s),
//   8 u16 RBE index (3), 10 u16 time-format word (0xFFFF: no time write),
//   12 u32 point address of the time register (0xFFFFFFFF: none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr char RBE_REFRESHER_FILE_NAME[] = "RbeRefresher.1.cfg";

// The word at offset 4.
inline constexpr uint32_t REFRESH_TABLE_BYTES = 0x000FFFFFu;
inline constexpr uint32_t REFRESH_SELECT_BITS = 0xF0000000u;
inline constexpr uint32_t REFRESH_SELECT_CLASS0 = 0x10000000u;
inline constexpr uint32_t REFRESH_SELECT_CLASS1 = 0x20000000u;
inline constexpr uint32_t REFRESH_SELECT_CLASS2 = 0x40000000u;
inline constexpr uint32_t REFRESH_SELECT_CLASS3 = 0x80000000u;
inline constexpr uint32_t REFRESH_SELECT_ALL = 0xF0000000u;

// Record values.
inline constexpr uint16_t REFRESH_RBE_INDEX = 3;
inline constexpr uint16_t REFRESH_NO_TIME = 0xFFFF;
inline constexpr uint32_t REFRESH_NO_TIME_ADDR = 0xFFFFFFFFu;
inline constexpr uint16_t REFRESH_TIME_FORMAT = 0x0007;  // the TimeStampFormat bits
inline constexpr uint16_t REFRESH_TIME_SPLIT = 0x8000;   // 32-bit time over two 16-bit registers
inline constexpr uint16_t REFRESH_VIA_RTU = 0xC000;      // refresh through the RTU's task

// The selection bits for a configured RBE flag set: 0 to 3 one class,
// anything else (15 among them) all four in turn.
constexpr uint32_t uRefreshSelector(int32_t lFlagSet) {
    switch (lFlagSet) {
        case 0: return REFRESH_SELECT_CLASS0;
        case 1: return REFRESH_SELECT_CLASS1;
        case 2: return REFRESH_SELECT_CLASS2;
        case 3: return REFRESH_SELECT_CLASS3;
        default: return REFRESH_SELECT_ALL;
    }
}

// The classes a selection word asks for: the lowest selected class, or all
// four in turn when none or all are selected.
struct RefreshClasses {
    int iFirst = 0;
    bool bAllFour = true;
};
constexpr RefreshClasses xRefreshClasses(uint32_t uWord) {
    const uint32_t sel = (uWord & REFRESH_SELECT_BITS) >> 28;
    if (sel == 0 || sel == 0xF) return {0, true};
    for (int i = 0; i < 4; ++i)
        if (sel & (1u << i)) return {i, false};
    return {0, true};
}

struct RefreshRecord {
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;
    int32_t lPeriod = 0;
    uint16_t wRbeIndex = REFRESH_RBE_INDEX;
    uint16_t wTimeFormat = REFRESH_NO_TIME;
    uint32_t uTimeAddress = REFRESH_NO_TIME_ADDR;

    static constexpr auto FIELDS = fields(&RefreshRecord::wChannel, &RefreshRecord::wRtu, &RefreshRecord::lPeriod,
                                          &RefreshRecord::wRbeIndex, &RefreshRecord::wTimeFormat,
                                          &RefreshRecord::uTimeAddress);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 16);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool operator==(const RefreshRecord&) const = default;
};

struct RefreshConfig {
    ModuleConfigHeader header{1, 1};
    uint32_t uSelect = REFRESH_SELECT_CLASS0;  // REFRESH_SELECT_* bits only
    std::vector<RefreshRecord> records;

    // As many records as the 20-bit byte length counts.
    static constexpr size_t MAX_RECORDS = REFRESH_TABLE_BYTES / RefreshRecord::SIZE;

    uint32_t uWord() const {
        return static_cast<uint32_t>(records.size() * RefreshRecord::SIZE) | (uSelect & REFRESH_SELECT_BITS);
    }

    // The part after the header. False for a short body or a table that is
    // not whole records or runs past the file.
    bool bReadBody(ByteReader& r) {
        records.clear();
        const uint32_t w = r.u32();
        if (!r.bOk()) return false;
        const uint32_t bytes = w & REFRESH_TABLE_BYTES;
        if (bytes % RefreshRecord::SIZE != 0 || bytes > r.uLeft()) return false;
        uSelect = w & REFRESH_SELECT_BITS;
        records.resize(bytes / RefreshRecord::SIZE);
        for (auto& rec : records)
            if (!rec.bRead(r)) {
                records.clear();
                return false;
            }
        return true;
    }
    bool bRead(ByteReader& r) { return header.bRead(r) && bReadBody(r); }

    size_t uSize() const { return ModuleConfigHeader::SIZE + 4 + records.size() * RefreshRecord::SIZE; }

    bool bWrite(ByteWriter& w) const {
        if (records.size() > MAX_RECORDS) return false;
        if (!(header.bWrite(w) && w.u32(uWord()))) return false;
        for (const auto& rec : records)
            if (!rec.bWrite(w)) return false;
        return true;
    }
    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, uSize()); }
};

}  // namespace saltrune
