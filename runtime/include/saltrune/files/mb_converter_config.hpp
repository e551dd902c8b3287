// MbConverterConfig: the asynchronous Modbus converter's file
// "MbProtocolConverter%02d.1.cfg". Little-endian:
//   0  ModuleConfigHeader (1, 1)
//   4  uint32 COM port    8  SerialSettings (36 bytes)
//  44  uint32 mode (1, 5, 3 or 7)   48  uint32 table bytes T
//  52  T bytes of the conversion table, passed on as the UFF carries them
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct MbConverterConfig {
    static constexpr uint16_t VERSION = 1;
    static constexpr uint16_t REVISION = 1;

    uint32_t uPort = 0;
    SerialSettings settings;
    uint32_t uMode = 0;
    std::vector<uint8_t> table;

    size_t uFileSize() const { return ModuleConfigHeader::SIZE + 48 + table.size(); }

    bool bRead(ByteReader& r) {
        ModuleConfigHeader h;
        if (!h.bRead(r) || !h.bAccepts(VERSION, REVISION)) return false;
        uPort = r.u32();
        settings.bRead(r);
        uMode = r.u32();
        const uint32_t n = r.u32();
        if (!r.bOk() || n > r.uLeft()) return false;
        table.assign(n, 0);
        r.bBytes(table.data(), n);
        return r.bOk();
    }

    bool bWrite(ByteWriter& w) const {
        if (table.size() > UINT32_MAX) return false;
        return ModuleConfigHeader{VERSION, REVISION}.bWrite(w) && w.u32(uPort) && settings.bWrite(w) &&
               w.u32(uMode) && w.u32(static_cast<uint32_t>(table.size())) && w.bBytes(table.data(), table.size());
    }

    std::vector<uint8_t> vFile() const { return vRecordFile(*this, uFileSize()); }
};

}  // namespace saltrune
