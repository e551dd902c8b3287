// The NUSK protocol module's files: "NuskProt.1.cfg" of the protocol module
// and the files of its four TCP servers "NuskTserv%dd.65.cfg" and four UDP
// servers "NuskUserv%d.1.cfg" (0 to 3), which share one layout.
// Header-only and free of the runtime library. Little-endian:
//
//   NuskProt.1.cfg                 server files
//    0  ModuleConfigHeader 1.1      0  ModuleConfigHeader 1.1
//    4  uint32 COM port             4  uint32 network port of the server
//    8  SerialSettings (36 bytes)   8  NuskSettings (36 bytes)
//   44  uint32 protocol variant    44  end
//   48  NuskSettings (36 bytes)
//   84  end
//
//   NuskSettings: nine int32 words: local address, retries, RTS control,
//   DTR control, carrier-detect time-out, response time-out, a further
//   timing word, time to live, maximum queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr char NUSK_PROT_FILE_NAME[] = "NuskProt.1.cfg";
inline constexpr int NUSK_SERVERS = 4;

inline std::string sNuskTcpServerFile(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "NuskTserv%dd.65.cfg", i);
    return b;
}
inline std::string sNuskUdpServerFile(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "NuskUserv%d.1.cfg", i);
    return b;
}

struct NuskSettings {
    int32_t lLocalAddress = 0;
    int32_t lRetries = 0;
    int32_t lRtsControl = 0;
    int32_t lDtrControl = 0;
    int32_t lCdTimeout = 0;
    int32_t lRespTimeout = 0;
    int32_t lTiming = 0;
    int32_t lTimeToLive = 0;
    int32_t lMaxQueue = 0;

    static constexpr auto FIELDS =
        fields(&NuskSettings::lLocalAddress, &NuskSettings::lRetries, &NuskSettings::lRtsControl,
               &NuskSettings::lDtrControl, &NuskSettings::lCdTimeout, &NuskSettings::lRespTimeout,
               &NuskSettings::lTiming, &NuskSettings::lTimeToLive, &NuskSettings::lMaxQueue);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 36);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct NuskProtConfig {
    ModuleConfigHeader header{1, 1};
    uint32_t uComPort = 0;
    SerialSettings settings{0, 0, 0, 0, 0, 0, 0, 0, 0};
    int32_t lVariant = 0;
    NuskSettings nusk;

    static constexpr auto FIELDS = fields(&NuskProtConfig::header, &NuskProtConfig::uComPort,
                                          &NuskProtConfig::settings, &NuskProtConfig::lVariant, &NuskProtConfig::nusk);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 84);
    bool bRead(ByteReader& r) { return bReadFields(r, *this) && r.uLeft() == 0; }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    std::vector<uint8_t> vFile() const { return vRecordFile(*this, SIZE); }
};

struct NuskServerConfig {
    ModuleConfigHeader header{1, 1};
    uint32_t uPort = 0;
    NuskSettings nusk;

    static constexpr auto FIELDS = fields(&NuskServerConfig::header, &NuskServerConfig::uPort, &NuskServerConfig::nusk);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 44);
    bool bRead(ByteReader& r) { return bReadFields(r, *this) && r.uLeft() == 0; }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    std::vector<uint8_t> vFile() const { return vRecordFile(*this, SIZE); }
};

}  // namespace saltrune
