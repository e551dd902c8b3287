// HcpRbeServerConfig: the configuration file of an HCP report-by-exception
// server, "HcpRbeServer%1d.1.cfg" (a server this repository does not
// deliver; its file is read by the tools). Header-only and free of the
// runtime library. Little-endian:
//
//   0  ModuleConfigHeader
//   4  uint32 RBE port           8  uint32 RBE pacing
//  12  uint32 poll-response port 16  uint32 health-check value
//  20  uint32 flags: bit 0 the instance, FLAG_* below
//  24  uint32 bytes of the RTU list, then 4-byte entries (uint16 channel,
//      uint16 RTU), RbeRtuPair
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/rbe_rtu_pairs.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct HcpRbeServerConfig {
    static constexpr uint32_t FLAG_INSTANCE = 0x1;
    static constexpr uint32_t FLAG_HWCLOCK = 0x08000000;
    static constexpr uint32_t FLAG_MODBUS32_WRITE = 0x10000000;
    static constexpr uint32_t FLAG_NO_RTCLOCK = 0x20000000;
    static constexpr uint32_t FLAG_SPOOF_ACKS = 0x40000000;
    static constexpr uint32_t FLAG_ZERO_ON_RECONNECT = 0x80000000;

    ModuleConfigHeader header;
    uint32_t uRbePort = 0;
    uint32_t uRbePace = 0;
    uint32_t uPollPort = 0;
    uint32_t uHealthCheck = 0;
    uint32_t uFlags = 0;
    std::vector<RbeRtuPair> rtus;

    static constexpr auto HEAD_FIELDS =
        fields(&HcpRbeServerConfig::header, &HcpRbeServerConfig::uRbePort, &HcpRbeServerConfig::uRbePace,
               &HcpRbeServerConfig::uPollPort, &HcpRbeServerConfig::uHealthCheck, &HcpRbeServerConfig::uFlags);
    static constexpr size_t HEAD_SIZE = uFieldsSize(HEAD_FIELDS);
    static_assert(HEAD_SIZE == 24);

    // The head and the RTU list; false when the list's byte count is not
    // whole entries inside the reader.
    bool bRead(ByteReader& r) { return bReadFields(r, *this, HEAD_FIELDS) && bReadTable(r, rtus); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this, HEAD_FIELDS) && bWriteTable(w, rtus); }
};

}  // namespace saltrune
