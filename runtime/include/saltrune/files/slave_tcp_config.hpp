// ModbusTcpSlaveConfig: the configuration file of the network Modbus slave
// daemon. Little-endian:
//   0  ModuleConfigHeader (1, 1)
//   4  uint32 TCP port to listen on
//   8  uint32 idle time-out (connection time to live), seconds
//  12  uint32 mode flags (0x02 32-bit values, 0x08 RTU check, 0x10 MBAP
//      framing, 0x20 strict database, 0x40 no reply, 0x80 big endian)
//  16  uint32 attachment bytes = 8 x attachments
//  20  attachments: SlaveAttachRecord (slave_config.hpp), as in the serial slave's file
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {


struct ModbusTcpSlaveConfig {
    static constexpr uint16_t VERSION = 1;
    static constexpr uint16_t REVISION = 1;
    static constexpr uint32_t FLAG_MBAP = 0x10;
    static constexpr uint32_t FLAG_BIG_ENDIAN = 0x80;
    static constexpr size_t ATTACH_SIZE = SlaveAttachRecord::SIZE;
    // More attachments than Modbus has slave addresses make no sense.
    static constexpr size_t ATTACH_MAX = 256;

    uint32_t uPort = 0;
    uint32_t uIdleSeconds = 0;
    uint32_t uFlags = 0;
    std::vector<SlaveAttachRecord> atts;

    bool operator==(const ModbusTcpSlaveConfig&) const = default;

    // Reads from the idle time-out on (offset 8 of the file); false when the
    // record is short or its attachment byte count is not a whole number of
    // records that are all present and within ATTACH_MAX.
    bool bReadAfterPort(ByteReader& r) {
        atts.clear();
        uIdleSeconds = r.u32();
        uFlags = r.u32();
        const uint32_t uBytes = r.u32();
        if (!r.bOk() || uBytes % ATTACH_SIZE != 0 || uBytes / ATTACH_SIZE > ATTACH_MAX || uBytes > r.uLeft())
            return false;
        atts.resize(uBytes / ATTACH_SIZE);
        for (auto& a : atts) a.bRead(r);
        return r.bOk();
    }

    // Reads the body after the ModuleConfigHeader (offset 4 of the file).
    bool bRead(ByteReader& r) {
        uPort = r.u32();
        return r.bOk() && bReadAfterPort(r);
    }

    // Whole file, header included.
    bool bReadFile(ByteReader& r) {
        ModuleConfigHeader h;
        return h.bRead(r) && h.bAccepts(VERSION, REVISION) && bRead(r);
    }

    size_t uFileSize() const { return 20 + ATTACH_SIZE * atts.size(); }

    bool bWrite(ByteWriter& w) const {
        if (atts.size() > ATTACH_MAX) return false;
        const ModuleConfigHeader h{VERSION, REVISION};
        bool ok = h.bWrite(w) && w.u32(uPort) && w.u32(uIdleSeconds) && w.u32(uFlags) &&
                  w.u32(static_cast<uint32_t>(ATTACH_SIZE * atts.size()));
        for (const auto& a : atts) ok = ok && a.bWrite(w);
        return ok;
    }

    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, uFileSize()); }
};

}  // namespace saltrune
