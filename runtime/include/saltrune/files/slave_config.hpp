// ModbusSlaveConfig: the serial Modbus slave's configuration file
// "ModbusSlave%02d.1.cfg", as the configuration compiler writes it and the
// slave reads it. Header-only and free of the runtime library.
//
// Offset 0 ModuleConfigHeader; 4 uint32 COM port; 8 SerialSettings (36);
// 44 uint32 mode flags; 48 uint32 attachment bytes (8 per attachment);
// 52 the attachment records: int32 slave address, uint16 channel, uint16 RTU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

// The stored 8 bytes of one attachment, in the files of every Modbus slave.
struct SlaveAttachRecord {
    int32_t lSlaveAddr = 0;
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;

    static constexpr auto FIELDS =
        saltrune::fields(&SlaveAttachRecord::lSlaveAddr, &SlaveAttachRecord::wChannel, &SlaveAttachRecord::wRtu);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 8);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
    bool operator==(const SlaveAttachRecord&) const = default;
};

struct ModbusSlaveConfig {
    ModuleConfigHeader header{1, 1};
    uint32_t uComPort = 0;
    SerialSettings settings;
    uint32_t uFlags = 0;
    std::vector<SlaveAttachRecord> atts;

    // Most attachments one slave takes (its status reply must fit a message).
    static constexpr size_t MAX_ATTACH = 256;
    // The fixed part of the body; the attachment byte count follows it.
    static constexpr auto BODY_FIELDS =
        saltrune::fields(&ModbusSlaveConfig::uComPort, &ModbusSlaveConfig::settings, &ModbusSlaveConfig::uFlags);
    static constexpr size_t BODY_FIXED = saltrune::uFieldsSize(BODY_FIELDS) + 4;
    static_assert(BODY_FIXED == 4 + SerialSettings::SIZE + 4 + 4);

    // The part after the header, where the module start-up leaves the file.
    // False for a short body, attachment bytes that are not a multiple of 8,
    // more than MAX_ATTACH attachments or fewer records than announced.
    bool bReadBody(saltrune::ByteReader& r) {
        atts.clear();
        if (!saltrune::bReadFields(r, *this, BODY_FIELDS)) return false;
        const uint32_t uBytes = r.u32();
        if (!r.bOk() || uBytes % SlaveAttachRecord::SIZE != 0) return false;
        const size_t n = uBytes / SlaveAttachRecord::SIZE;
        if (n > MAX_ATTACH || uBytes > r.uLeft()) return false;
        atts.resize(n);
        for (auto& a : atts)
            if (!a.bRead(r)) {
                atts.clear();
                return false;
            }
        return true;
    }
    bool bRead(saltrune::ByteReader& r) { return header.bRead(r) && bReadBody(r); }

    bool bWriteBody(saltrune::ByteWriter& w) const {
        if (atts.size() > MAX_ATTACH) return false;
        if (!(saltrune::bWriteFields(w, *this, BODY_FIELDS) &&
              w.u32(static_cast<uint32_t>(atts.size() * SlaveAttachRecord::SIZE))))
            return false;
        for (const auto& a : atts)
            if (!a.bWrite(w)) return false;
        return true;
    }
    bool bWrite(saltrune::ByteWriter& w) const { return header.bWrite(w) && bWriteBody(w); }

    size_t uSize() const { return ModuleConfigHeader::SIZE + BODY_FIXED + atts.size() * SlaveAttachRecord::SIZE; }
};
