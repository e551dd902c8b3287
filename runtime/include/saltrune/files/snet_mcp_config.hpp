// SnetMcpConfig: the file of the MCP emulations that carry SNET, RNET and
// BOSK traffic: "SnetMcpServer.1.cfg" (kinds 530 and 533),
// "RnetMcpServer.1.cfg" (531) and "BoskMcpServer.1.cfg" (532). Header-only
// and free of the runtime library. Little-endian:
//
//     0  ModuleConfigHeader 1.1
//     4  int32 emulation kind      8  int32 MCP address
//    12  int32 PLC channel        16  int32 PLC RTU address
//    20  int32 host service       24  int32 host COM port (77: over TCP)
//    28  int32 host spare (packet pacing over TCP)
//    32  int32 fourth host word
//    36  uint32 resource key of the host port
//    40  SerialSettings of the host port (36 bytes)
//    76  int32 reserved           80  int32 number of SNET master objects
//    84  10 x 12 bytes: master k {int32 protocol (0: slot unused), int32 COM
//        port (-1: not found), int32 spare}
//   204  10 x 48 bytes: SerialPortClaim of master k's port
//   684  end
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/files/serial_port_claim.hpp"
#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr int32_t SNET_KIND_ZHB_VSAT = 530;
inline constexpr int32_t SNET_KIND_ZHB_TOKEN = 531;
inline constexpr int32_t SNET_KIND_OSTREL_VSAT = 532;
inline constexpr int32_t SNET_KIND_LIVE_DATA = 533;

// The file of an emulation kind; null for a kind that has none.
inline const char* pSnetFileName(int32_t kind) {
    switch (kind) {
        case SNET_KIND_OSTREL_VSAT:
            return "BoskMcpServer.1.cfg";
        case SNET_KIND_ZHB_VSAT:
        case SNET_KIND_LIVE_DATA:
            return "SnetMcpServer.1.cfg";
        case SNET_KIND_ZHB_TOKEN:
            return "RnetMcpServer.1.cfg";
        default:
            return nullptr;
    }
}

struct SnetMasterEntry {
    int32_t lProtocol = 0;
    int32_t lPort = 0;
    int32_t lSpare = 0;

    static constexpr auto FIELDS = fields(&SnetMasterEntry::lProtocol, &SnetMasterEntry::lPort, &SnetMasterEntry::lSpare);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 12);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct SnetMcpConfig {
    static constexpr size_t MASTERS = 10;

    ModuleConfigHeader header{1, 1};
    int32_t lKind = 0;
    int32_t lMcpAddress = 0;
    int32_t lPlcChannel = 0;
    int32_t lPlcRtu = 0;
    int32_t lHostService = 0;
    int32_t lHostPort = 0;
    int32_t lHostSpare = 0;
    int32_t lHostWord4 = 0;
    uint32_t uHostKey = 0;
    SerialSettings hostSettings{0, 0, 0, 0, 0, 0, 0, 0, 0};
    int32_t lReserved = 0;
    int32_t lMasterCount = 0;
    std::array<SnetMasterEntry, MASTERS> masters{};
    std::array<SerialPortClaim, MASTERS> slots{};

    static constexpr auto FIELDS =
        fields(&SnetMcpConfig::header, &SnetMcpConfig::lKind, &SnetMcpConfig::lMcpAddress,
               &SnetMcpConfig::lPlcChannel, &SnetMcpConfig::lPlcRtu, &SnetMcpConfig::lHostService,
               &SnetMcpConfig::lHostPort, &SnetMcpConfig::lHostSpare, &SnetMcpConfig::lHostWord4,
               &SnetMcpConfig::uHostKey, &SnetMcpConfig::hostSettings, &SnetMcpConfig::lReserved,
               &SnetMcpConfig::lMasterCount, &SnetMcpConfig::masters, &SnetMcpConfig::slots);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 4 + 680);
    static_assert(uFieldOffset<13>(FIELDS) == 84);
    static_assert(uFieldOffset<14>(FIELDS) == 204);

    // The whole file: exactly SIZE bytes.
    bool bRead(ByteReader& r) { return bReadFields(r, *this) && r.uLeft() == 0; }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    std::vector<uint8_t> vFile() const { return vRecordFile(*this, SIZE); }
};

}  // namespace saltrune
