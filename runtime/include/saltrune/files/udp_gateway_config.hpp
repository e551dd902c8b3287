// UdpGatewayConfig: the UDP server's file "UdpGateway%02d.1.cfg".
// Little-endian:
//   0  ModuleConfigHeader (1, 1)
//   4  4 bytes peer IPv4 address, network order
//   8  uint32 UDP port        12  uint32 UDP port (second copy)
//  16  uint32 buffer size     20  uint32 flags (mode 0, 1, 2 or 4 in bits 0-2,
//                                 0x08 and 0x10 framing, 0x200 printer, 0x800000 newer driver)
//  24  char[65] header text, NUL-terminated
//  89  uint32 add text header, CR/LF, byte count, CRC-16, source port,
//      demarcation (ms), mask-out size ("drop"), number of ports n
// 121  n x SerialPortClaim (serial_port_claim.hpp)
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/files/serial_port_claim.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct UdpGatewayConfig {
    static constexpr uint16_t VERSION = 1;
    static constexpr uint16_t REVISION = 1;
    static constexpr size_t HEADER_TEXT = 65;
    static constexpr size_t PORTS_MAX = 16;
    static constexpr uint32_t FLAG_LINUX_3X = 0x800000;

    uint8_t abPeer[4] = {};
    uint32_t uPort = 0;
    uint32_t uPort2 = 0;
    uint32_t uBufferSize = 0;
    uint32_t uFlags = 0;
    char acHeader[HEADER_TEXT] = {};
    uint32_t uAddText = 0, uCrLf = 0, uByteCount = 0, uCrc = 0, uSourcePort = 0;
    uint32_t uDemark = 0;
    uint32_t uMaskOut = 0;
    std::vector<SerialPortClaim> ports;

    static constexpr auto HEAD_FIELDS =
        fields(&UdpGatewayConfig::abPeer, &UdpGatewayConfig::uPort, &UdpGatewayConfig::uPort2,
               &UdpGatewayConfig::uBufferSize, &UdpGatewayConfig::uFlags, &UdpGatewayConfig::acHeader,
               &UdpGatewayConfig::uAddText, &UdpGatewayConfig::uCrLf, &UdpGatewayConfig::uByteCount,
               &UdpGatewayConfig::uCrc, &UdpGatewayConfig::uSourcePort, &UdpGatewayConfig::uDemark,
               &UdpGatewayConfig::uMaskOut);
    static constexpr size_t HEAD_SIZE = uFieldsSize(HEAD_FIELDS);
    static_assert(HEAD_SIZE + 4 == 117);

    size_t uFileSize() const { return ModuleConfigHeader::SIZE + HEAD_SIZE + 4 + SerialPortClaim::SIZE * ports.size(); }

    bool bRead(ByteReader& r) {
        ModuleConfigHeader h;
        return h.bRead(r) && h.bAccepts(VERSION, REVISION) && bReadBody(r);
    }

    // What follows the header (a module gets the file positioned there).
    bool bReadBody(ByteReader& r) {
        if (!bReadFields(r, *this, HEAD_FIELDS)) return false;
        const uint32_t n = r.u32();
        if (!r.bOk() || n > PORTS_MAX || n * SerialPortClaim::SIZE > r.uLeft()) return false;
        ports.assign(n, {});
        for (auto& p : ports) p.bRead(r);
        return r.bOk();
    }

    bool bWrite(ByteWriter& w) const {
        if (ports.size() > PORTS_MAX) return false;
        bool ok = ModuleConfigHeader{VERSION, REVISION}.bWrite(w) && bWriteFields(w, *this, HEAD_FIELDS) &&
                  w.u32(static_cast<uint32_t>(ports.size()));
        for (const auto& p : ports) ok = ok && p.bWrite(w);
        return ok;
    }

    std::vector<uint8_t> vFile() const { return vRecordFile(*this, uFileSize()); }
};

}  // namespace saltrune
