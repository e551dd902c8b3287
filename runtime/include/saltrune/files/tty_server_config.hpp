// TtyServerConfig: the head of a terminal server's configuration file,
// "TtyServer%02dd.N.cfg" (N 5 or 7 among others) of the multi-client daemon
// and "Tty1Server%02d.1.cfg" of the single-client server, which share it.
// Header-only and free of the runtime library. Little-endian:
//
//   0  ModuleConfigHeader
//   4  uint32 TCP port          8  uint32 time to live, seconds
//  12  uint32 buffer size      16  uint32 flags (FLAG_* below)
//  20  24 bytes of the server's own, not read here
//  44  uint32 number of serial ports
//  48  4 bytes of the server's own
//  52  uint32 first serial port
//  56  the rest of the server's record
//
// TtyServerFile is the whole file, as the compiler writes it and a
// connection process reads it:
//   0  ModuleConfigHeader (1, 1)
//   4  uint32 TCP port        8  uint32 time to live, s    12  uint32 buffer size
//  16  uint32 flags
//  20  uint32 TCP demarcation, ms: only with FLAG_DEFRAG_MODBUS (the rest moves by 4)
//  20  char[16] password, NUL-padded; first byte 0: no prompt
//  36  uint32 demarcation, ms  40  uint32 response time-out, ms
//  44  uint32 number of ports n
//  48  n x SerialPortClaim (serial_port_claim.hpp)
//  48 + 48n  Bell 202 modem settings, twelve uint16: only with FLAG_PIC_MODEM
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/files/serial_port_claim.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct TtyServerConfig {
    static constexpr uint32_t FLAG_BROADCAST = 0x1;
    static constexpr uint32_t FLAG_HALF_DUPLEX = 0x2;
    static constexpr uint32_t FLAG_FULL_DUPLEX = 0x4;
    static constexpr uint32_t FLAG_DEMARK_IP = 0x8;
    static constexpr uint32_t FLAG_MODBUS_TO_ASCII = 0x10;
    static constexpr uint32_t FLAG_MODBUS_TO_RTU = 0x20;
    static constexpr uint32_t FLAG_NATIVE_TTYS = 0x80;
    static constexpr uint32_t FLAG_ECHO_CANCEL = 0x100;
    static constexpr uint32_t FLAG_PRINTER = 0x200;
    static constexpr uint32_t FLAG_DEFRAG_MODBUS = 0x400;

    ModuleConfigHeader header;
    uint32_t uPort = 0;
    uint32_t uTtlSeconds = 0;
    uint32_t uBufferSize = 0;
    uint32_t uFlags = 0;
    uint32_t uSerialCount = 0;
    uint32_t uFirstSerial = 0;

    static constexpr auto FIELDS =
        fields(&TtyServerConfig::header, &TtyServerConfig::uPort, &TtyServerConfig::uTtlSeconds,
               &TtyServerConfig::uBufferSize, &TtyServerConfig::uFlags, pad<24>, &TtyServerConfig::uSerialCount,
               pad<4>, &TtyServerConfig::uFirstSerial);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 56);
    static_assert(uFieldOffset<6>(FIELDS) == 44);
    static_assert(uFieldOffset<8>(FIELDS) == 52);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct TtyServerFile {
    static constexpr uint16_t VERSION = 1;
    static constexpr uint16_t REVISION = 1;
    static constexpr uint32_t FLAG_PIC_MODEM = 0x40;
    static constexpr uint32_t FLAG_DEFRAG_MODBUS = TtyServerConfig::FLAG_DEFRAG_MODBUS;
    static constexpr uint32_t FLAG_LINUX_3X = 0x800000;
    static constexpr size_t PASSWORD = 16;
    // The compiler's port tables hold 16 claims; a server opens at most 8.
    static constexpr size_t PORTS_MAX = 16;
    using Modem = std::array<uint16_t, 12>;

    uint32_t uPort = 0;
    uint32_t uTtlSeconds = 0;
    uint32_t uBufferSize = 0;
    uint32_t uFlags = 0;
    uint32_t uTcpDemark = 0;  // with FLAG_DEFRAG_MODBUS only
    char acPassword[PASSWORD] = {};
    uint32_t uDemark = 0;
    uint32_t uTimeout = 0;
    std::vector<SerialPortClaim> ports;
    Modem modem{};  // with FLAG_PIC_MODEM only

    size_t uFileSize() const {
        return 48 + ((uFlags & FLAG_DEFRAG_MODBUS) ? 4 : 0) + SerialPortClaim::SIZE * ports.size() +
               ((uFlags & FLAG_PIC_MODEM) ? 24 : 0);
    }

    // Whole file, header included; false on a short file, another version or
    // a port count beyond PORTS_MAX or the file.
    bool bRead(ByteReader& r) {
        uint32_t n = 0;
        return bReadHead(r, n) && bReadPorts(r, n);
    }

    // The rest of a connection's file behind the TCP port: head and ports.
    bool bReadAfterPort(ByteReader& r) {
        uint32_t n = 0;
        return bReadHeadAfterPort(r, n) && bReadPorts(r, n);
    }

    // The n claims and the modem words behind the head; false on a count
    // beyond PORTS_MAX or the file.
    bool bReadPorts(ByteReader& r, uint32_t n) {
        if (n > PORTS_MAX || n * SerialPortClaim::SIZE > r.uLeft()) return false;
        ports.assign(n, {});
        for (auto& p : ports) p.bRead(r);
        modem = {};
        if (uFlags & FLAG_PIC_MODEM)
            for (auto& v : modem) v = r.u16();
        return r.bOk();
    }

    // Header to the port count (n, as the file gives it), the reader left at
    // the first claim; false on a short file or another version.
    bool bReadHead(ByteReader& r, uint32_t& n) {
        ModuleConfigHeader h;
        if (!h.bRead(r) || !h.bAccepts(VERSION, REVISION)) return false;
        uPort = r.u32();
        return bReadHeadAfterPort(r, n);
    }

    // The head behind the TCP port (where the TCP-daemon start-up leaves a
    // connection's reader) to the port count.
    bool bReadHeadAfterPort(ByteReader& r, uint32_t& n) {
        uTtlSeconds = r.u32();
        uBufferSize = r.u32();
        uFlags = r.u32();
        uTcpDemark = (uFlags & FLAG_DEFRAG_MODBUS) ? r.u32() : 0;
        r.bBytes(acPassword, PASSWORD);
        uDemark = r.u32();
        uTimeout = r.u32();
        n = r.u32();
        return r.bOk();
    }

    bool bWrite(ByteWriter& w) const {
        if (ports.size() > PORTS_MAX) return false;
        bool ok = ModuleConfigHeader{VERSION, REVISION}.bWrite(w) && w.u32(uPort) && w.u32(uTtlSeconds) &&
                  w.u32(uBufferSize) && w.u32(uFlags);
        if (uFlags & FLAG_DEFRAG_MODBUS) ok = ok && w.u32(uTcpDemark);
        ok = ok && w.bBytes(acPassword, PASSWORD) && w.u32(uDemark) && w.u32(uTimeout) &&
             w.u32(static_cast<uint32_t>(ports.size()));
        for (const auto& p : ports) ok = ok && p.bWrite(w);
        if (uFlags & FLAG_PIC_MODEM)
            for (uint16_t v : modem) ok = ok && w.u16(v);
        return ok;
    }

    std::vector<uint8_t> vFile() const { return vRecordFile(*this, uFileSize()); }
};

}  // namespace saltrune
