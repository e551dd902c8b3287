// PlcModuleConfig: one PLC instance's file "KalvetNN.1.cfg" (NN the PLC
// RTU's channel), as the configuration compiler writes it and PlcEngine
// reads it. Header-only and free of the runtime library.
//
//   offset  width      field
//   0       4          ModuleConfigHeader 1.1
//   4       char[16]   the RTU's name, base name of the PLC application
//   20      u32        channel word: channel, PLC_CHANNEL_LINUX_3 / PLC_CHANNEL_MOLTRAZE
//   24      u32        circuit number
//   28      u16        RTU address
//   30      u16        segment RTU address
//   32      u32        link port (PLC_LINK_PORT, or PLC_LINK_PORT_2ND for RTU 123)
//   36      36         SerialSettings of the circuit's primary port
//   72      u32        N, the serial ports
//   76      44 x N     PlcSerialPort: u32 port, SerialSettings, u32 0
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

inline constexpr char PLC_FILE_FORMAT[] = "%s/Kalvet%02d.1.cfg";

inline constexpr uint32_t PLC_CHANNEL_LINUX_3 = 0x80000000u;   // newer kernel
inline constexpr uint32_t PLC_CHANNEL_MOLTRAZE = 0x40000000u;  // Moltraze board
inline constexpr uint32_t PLC_CHANNEL_NUMBER = 0x3FFFFFFFu;

inline constexpr uint32_t PLC_LINK_PORT = 78;
inline constexpr uint32_t PLC_LINK_PORT_2ND = 80;
inline constexpr int32_t PLC_2ND_LINK_RTU = 123;  // the interpreter on the second link

constexpr uint32_t uPlcLinkPort(int32_t lRtuAddress) {
    return lRtuAddress == PLC_2ND_LINK_RTU ? PLC_LINK_PORT_2ND : PLC_LINK_PORT;
}

// One serial port of the unit as the PLC sees it.
struct PlcSerialPort {
    uint32_t uPort = 0;
    SerialSettings settings;

    static constexpr auto FIELDS = fields(&PlcSerialPort::uPort, &PlcSerialPort::settings, pad<4>);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 44);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// The fixed part after the header.
struct PlcModuleHead {
    char acName[16] = {};
    uint32_t uChannelWord = 0;
    uint32_t uCircuit = 0;
    uint16_t wRtu = 0;
    uint16_t wSegmentRtu = 0;
    uint32_t uLinkPort = PLC_LINK_PORT;
    SerialSettings primary;

    static constexpr auto FIELDS =
        fields(&PlcModuleHead::acName, &PlcModuleHead::uChannelWord, &PlcModuleHead::uCircuit, &PlcModuleHead::wRtu,
               &PlcModuleHead::wSegmentRtu, &PlcModuleHead::uLinkPort, &PlcModuleHead::primary);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 68);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }

    uint32_t uChannel() const { return uChannelWord & PLC_CHANNEL_NUMBER; }
};

struct PlcModuleConfig {
    ModuleConfigHeader header{1, 1};
    PlcModuleHead head;
    std::vector<PlcSerialPort> ports;

    // More ports than the board's device table holds; a larger list is refused.
    static constexpr size_t MAX_PORTS = 256;

    // The part after the header. False for a short body, a port count above
    // MAX_PORTS or fewer entries than announced.
    bool bReadBody(ByteReader& r) {
        ports.clear();
        if (!head.bRead(r)) return false;
        const uint32_t n = r.u32();
        if (!r.bOk() || n > MAX_PORTS || static_cast<size_t>(n) * PlcSerialPort::SIZE > r.uLeft()) return false;
        ports.resize(n);
        for (auto& p : ports)
            if (!p.bRead(r)) {
                ports.clear();
                return false;
            }
        return true;
    }
    bool bRead(ByteReader& r) { return header.bRead(r) && bReadBody(r); }

    size_t uSize() const { return ModuleConfigHeader::SIZE + PlcModuleHead::SIZE + 4 + ports.size() * PlcSerialPort::SIZE; }

    bool bWrite(ByteWriter& w) const {
        if (ports.size() > MAX_PORTS) return false;
        if (!(header.bWrite(w) && head.bWrite(w) && w.u32(static_cast<uint32_t>(ports.size())))) return false;
        for (const auto& p : ports)
            if (!p.bWrite(w)) return false;
        return true;
    }
    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, uSize()); }
};

}  // namespace saltrune
