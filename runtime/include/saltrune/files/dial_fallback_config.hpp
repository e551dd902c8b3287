// DialFallbackConfig: the dial-backup pass-through's file
// "DialFallback00.1.cfg": 196 bytes after the header, then the channels.
// Little-endian:
//   0  ModuleConfigHeader (1, 1)
//   4  int32 modem port (256: the USB modem)   8  SerialSettings of the modem port
//  44  int32 max message  48  int32 min message  52  int32 demarcation, ms
//  56  int32 end byte 1 (-1 none)  60  int32 end byte 2 (-1 none)
//  64  int32 route flag (1: the routed port is on)  68  int32 routed COM port (-1 none)
//  72  SerialSettings of the routed port   108  int32 its resource key
// 112  char[68] header text  180  int32 CR/LF, packet size, CRC-16, spare flags
// 196  int32 channel count n (at most 16)
// 200  n x int32 channel numbers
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

struct DialFallbackConfig {
    static constexpr uint16_t VERSION = 1;
    static constexpr uint16_t REVISION = 1;
    static constexpr size_t CHANNELS_MAX = 16;
    static constexpr int32_t USB_MODEM_PORT = 256;

    int32_t lPort = 0;
    SerialSettings settings;
    int32_t lMaxMsg = 0, lMinMsg = 0, lDemark = 0, lEnd1 = -1, lEnd2 = -1;
    int32_t lRouted = 0;
    int32_t lRoutePort = -1;
    SerialSettings routeSettings;
    uint32_t uRouteKey = 0;
    char acHeader[68] = {};
    int32_t lCrLf = 0, lSize = 0, lCrc = 0, lSpare = 0;
    std::vector<int32_t> channels;

    static constexpr auto HEAD_FIELDS =
        fields(&DialFallbackConfig::lPort, &DialFallbackConfig::settings, &DialFallbackConfig::lMaxMsg,
               &DialFallbackConfig::lMinMsg, &DialFallbackConfig::lDemark, &DialFallbackConfig::lEnd1,
               &DialFallbackConfig::lEnd2, &DialFallbackConfig::lRouted, &DialFallbackConfig::lRoutePort,
               &DialFallbackConfig::routeSettings, &DialFallbackConfig::uRouteKey, &DialFallbackConfig::acHeader,
               &DialFallbackConfig::lCrLf, &DialFallbackConfig::lSize, &DialFallbackConfig::lCrc,
               &DialFallbackConfig::lSpare);
    static constexpr size_t HEAD_SIZE = uFieldsSize(HEAD_FIELDS);
    static_assert(HEAD_SIZE + 4 == 196);

    size_t uFileSize() const { return ModuleConfigHeader::SIZE + HEAD_SIZE + 4 + 4 * channels.size(); }

    bool bRead(ByteReader& r) {
        ModuleConfigHeader h;
        return h.bRead(r) && h.bAccepts(VERSION, REVISION) && bReadBody(r);
    }

    // What follows the header (a module gets the file positioned there).
    bool bReadBody(ByteReader& r) {
        if (!bReadFields(r, *this, HEAD_FIELDS)) return false;
        const int32_t n = r.i32();
        if (!r.bOk() || n < 0 || static_cast<size_t>(n) > CHANNELS_MAX || static_cast<size_t>(n) * 4 > r.uLeft())
            return false;
        channels.assign(static_cast<size_t>(n), 0);
        for (auto& c : channels) c = r.i32();
        return r.bOk();
    }

    bool bWrite(ByteWriter& w) const {
        if (channels.size() > CHANNELS_MAX) return false;
        bool ok = ModuleConfigHeader{VERSION, REVISION}.bWrite(w) && bWriteFields(w, *this, HEAD_FIELDS) &&
                  w.u32(static_cast<uint32_t>(channels.size()));
        for (int32_t c : channels) ok = ok && w.i32(c);
        return ok;
    }

    std::vector<uint8_t> vFile() const { return vRecordFile(*this, uFileSize()); }
};

}  // namespace saltrune
