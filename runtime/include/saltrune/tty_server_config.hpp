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
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/config_header.hpp"
#include "saltrune/record.hpp"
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

}  // namespace saltrune
