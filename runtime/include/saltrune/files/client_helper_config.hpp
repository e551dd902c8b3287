// ClientHelperConfig: the file "ClientHelp%d.2.cfg" of one client helper,
// which listens on a local port, runs a start-up script and connects on to
// a server. Header-only and free of the runtime library. Little-endian:
//
//     0  ModuleConfigHeader 1.1
//     4  4 bytes  listen IPv4 address (network order)
//     8  uint16   listen port
//    10  char[256] start-up script name
//   266  4 bytes  server IPv4 address
//   270  uint16   server port
//   272  char[256] shut-down script name
//   528  end
//
// The script names are plain file names (no "/", no "..", no leading ".").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline std::string sClientHelperFile(int32_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "ClientHelp%d.2.cfg", static_cast<int>(n));
    return b;
}

struct ClientHelperRecord {
    static constexpr size_t SCRIPT = 256;
    std::array<uint8_t, 4> abListenIp{};
    uint16_t wListenPort = 0;
    char acStartup[SCRIPT] = {};
    std::array<uint8_t, 4> abServerIp{};
    uint16_t wServerPort = 0;
    char acShutdown[SCRIPT] = {};

    static constexpr auto FIELDS =
        fields(&ClientHelperRecord::abListenIp, &ClientHelperRecord::wListenPort, &ClientHelperRecord::acStartup,
               &ClientHelperRecord::abServerIp, &ClientHelperRecord::wServerPort, &ClientHelperRecord::acShutdown);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 524);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }

    std::string sStartup() const { return sCharField(acStartup); }
    std::string sShutdown() const { return sCharField(acShutdown); }
};

// A script name the helper runs from its own directory: empty for none, and
// never a name that leads out of that directory.
inline bool bPlainScriptName(const std::string& s) {
    if (s.empty()) return true;
    if (s[0] == '.' || s.find('/') != std::string::npos || s.find("..") != std::string::npos) return false;
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return true;
}

struct ClientHelperConfig {
    ModuleConfigHeader header{1, 1};
    ClientHelperRecord rec;

    static constexpr auto FIELDS = fields(&ClientHelperConfig::header, &ClientHelperConfig::rec);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 528);
    bool bRead(ByteReader& r) { return bReadFields(r, *this) && r.uLeft() == 0; }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    std::vector<uint8_t> vFile() const { return vRecordFile(*this, SIZE); }
};

}  // namespace saltrune
