// UdpRouterConfig: the UDP router's file "UdpRouter%02d.1.cfg". Little-endian:
//   0  ModuleConfigHeader (1, 1)
//   4  UdpInputIface (44 bytes): char[16] interface name, char[16] dotted
//      IPv4 address, int32 UDP port, int32 forward back (non-zero yes),
//      int32 number of outputs n
//  48  n x UdpOutputIface (48 bytes): char[16] interface name, char[16]
//      dotted IPv4 destination, int32 port, int32 multicast TTL, int32
//      packet filter type, int32 filter value (mask packet size)
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct UdpOutputIface {
    char acIface[16] = {};
    char acAddress[16] = {};
    int32_t lPort = 0;
    int32_t lTtl = 0;
    int32_t lFilter = 0;
    int32_t lFilterValue = 0;

    static constexpr auto FIELDS = fields(&UdpOutputIface::acIface, &UdpOutputIface::acAddress, &UdpOutputIface::lPort,
                                          &UdpOutputIface::lTtl, &UdpOutputIface::lFilter, &UdpOutputIface::lFilterValue);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 48);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct UdpRouterConfig {
    static constexpr uint16_t VERSION = 1;
    static constexpr uint16_t REVISION = 1;
    // The compiler's router node holds 48 outputs.
    static constexpr size_t OUTPUTS_MAX = 48;

    char acIface[16] = {};
    char acAddress[16] = {};
    int32_t lPort = 0;
    int32_t lForwardBack = 0;
    std::vector<UdpOutputIface> outputs;

    size_t uFileSize() const { return ModuleConfigHeader::SIZE + 44 + UdpOutputIface::SIZE * outputs.size(); }

    bool bRead(ByteReader& r) {
        ModuleConfigHeader h;
        return h.bRead(r) && h.bAccepts(VERSION, REVISION) && bReadBody(r);
    }

    // What follows the header: the input record and its outputs.
    bool bReadBody(ByteReader& r) {
        r.bBytes(acIface, sizeof acIface);
        r.bBytes(acAddress, sizeof acAddress);
        lPort = r.i32();
        lForwardBack = r.i32();
        const int32_t n = r.i32();
        if (!r.bOk() || n < 0 || static_cast<size_t>(n) > OUTPUTS_MAX ||
            static_cast<size_t>(n) * UdpOutputIface::SIZE > r.uLeft())
            return false;
        outputs.assign(static_cast<size_t>(n), {});
        for (auto& o : outputs) o.bRead(r);
        return r.bOk();
    }

    bool bWrite(ByteWriter& w) const {
        if (outputs.size() > OUTPUTS_MAX) return false;
        bool ok = ModuleConfigHeader{VERSION, REVISION}.bWrite(w) && w.bBytes(acIface, sizeof acIface) &&
                  w.bBytes(acAddress, sizeof acAddress) && w.i32(lPort) && w.i32(lForwardBack) &&
                  w.u32(static_cast<uint32_t>(outputs.size()));
        for (const auto& o : outputs) ok = ok && o.bWrite(w);
        return ok;
    }

    std::vector<uint8_t> vFile() const { return vRecordFile(*this, uFileSize()); }
};

}  // namespace saltrune
