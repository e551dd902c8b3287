// MuxManagerConfig: the shared-port multiplexer's file "MuxManager%02d.1.cfg",
// 1384 bytes after the header. Little-endian:
//   0  ModuleConfigHeader (1, 1)
//   4  int32 shared port          8  int32 -1 (descriptor slot)
//  12  SerialSettings of the shared port (36 bytes)
//  48  int32 buffer size  52  int32 demarcation, ms  56  int32 TX delay, ms
//  60  uint32 flags (bit 31 raw tty shared port, bit 23 newer driver)
//  64  int32 host count (at most 10)
//  68  10 x MuxHostRecord (132 bytes): int32 COM port, int32 -1, SerialSettings,
//      int32 host type, key position, key minimum, key maximum, buffer length,
//      char[68] comment (NUL-terminated)
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct MuxHostRecord {
    int32_t lPort = 0;
    int32_t lDescriptor = -1;
    SerialSettings settings;
    int32_t lType = 0, lKeyPosition = 0, lKeyMin = 0, lKeyMax = 0, lBufferLength = 0;
    char acComment[68] = {};

    static constexpr auto FIELDS =
        fields(&MuxHostRecord::lPort, &MuxHostRecord::lDescriptor, &MuxHostRecord::settings, &MuxHostRecord::lType,
               &MuxHostRecord::lKeyPosition, &MuxHostRecord::lKeyMin, &MuxHostRecord::lKeyMax,
               &MuxHostRecord::lBufferLength, &MuxHostRecord::acComment);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 132);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct MuxManagerConfig {
    static constexpr uint16_t VERSION = 1;
    static constexpr uint16_t REVISION = 1;
    static constexpr size_t HOSTS = 10;
    static constexpr uint32_t FLAG_TTY = 0x80000000u;
    static constexpr uint32_t FLAG_LINUX_3X = 0x800000;

    int32_t lPort = 0;
    int32_t lDescriptor = -1;
    SerialSettings settings;
    int32_t lBufferSize = 0, lDemark = 0, lTxDelay = 0;
    uint32_t uFlags = 0;
    int32_t lHostCount = 0;
    std::array<MuxHostRecord, HOSTS> hosts{};

    static constexpr auto FIELDS =
        fields(&MuxManagerConfig::lPort, &MuxManagerConfig::lDescriptor, &MuxManagerConfig::settings,
               &MuxManagerConfig::lBufferSize, &MuxManagerConfig::lDemark, &MuxManagerConfig::lTxDelay,
               &MuxManagerConfig::uFlags, &MuxManagerConfig::lHostCount, &MuxManagerConfig::hosts);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 1384);
    static_assert(uFieldOffset<6>(FIELDS) == 56);

    // Whole file, header included. The host count is kept as written; a
    // reader takes uHostsInUse() of the records.
    bool bRead(ByteReader& r) {
        ModuleConfigHeader h;
        return h.bRead(r) && h.bAccepts(VERSION, REVISION) && bReadFields(r, *this);
    }
    // The host records in use: the count cut to 0..10, the records there are.
    size_t uHostsInUse() const {
        if (lHostCount <= 0) return 0;
        return static_cast<size_t>(lHostCount) > HOSTS ? HOSTS : static_cast<size_t>(lHostCount);
    }
    bool bWrite(ByteWriter& w) const {
        return ModuleConfigHeader{VERSION, REVISION}.bWrite(w) && bWriteFields(w, *this);
    }
    std::vector<uint8_t> vFile() const { return vRecordFile(*this, ModuleConfigHeader::SIZE + SIZE); }
};

}  // namespace saltrune
