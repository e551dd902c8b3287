// SerialPortClaim: one serial port of a terminal server's or UDP server's
// file (48 bytes). Little-endian:
//   0  int32 COM-port resource key (the port's semaphore set)
//   4  int32 COM port number (board number; a tty number with the servers' tty flag)
//   8  int32 descriptor place, filled by the server at run time
//  12  SerialSettings (36 bytes)
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct SerialPortClaim {
    int32_t lResourceKey = 0;
    int32_t lPort = 0;
    int32_t lDescriptor = 0;
    SerialSettings settings;

    static constexpr auto FIELDS = fields(&SerialPortClaim::lResourceKey, &SerialPortClaim::lPort,
                                          &SerialPortClaim::lDescriptor, &SerialPortClaim::settings);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 48);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

}  // namespace saltrune
