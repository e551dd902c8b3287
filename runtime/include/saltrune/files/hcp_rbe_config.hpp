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
//
// A server without its poll-response partner has the short form: the file
// ends after the RBE pacing (12 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/files/rbe_rtu_pairs.hpp"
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

    static constexpr auto SHORT_FIELDS =
        fields(&HcpRbeServerConfig::header, &HcpRbeServerConfig::uRbePort, &HcpRbeServerConfig::uRbePace);
    static constexpr size_t SHORT_SIZE = uFieldsSize(SHORT_FIELDS);
    static_assert(SHORT_SIZE == 12);

    // false: the short form, no poll-response part and no RTU list.
    bool bPaired = true;

    // The head and the RTU list (or the short form when the file ends after
    // the pacing); false when the list's byte count is not whole entries
    // inside the reader.
    bool bRead(ByteReader& r) {
        if (r.uLeft() == SHORT_SIZE) {
            bPaired = false;
            rtus.clear();
            return bReadFields(r, *this, SHORT_FIELDS);
        }
        bPaired = true;
        return bReadFields(r, *this, HEAD_FIELDS) && bReadTable(r, rtus);
    }
    bool bWrite(ByteWriter& w) const {
        if (!bPaired) return bWriteFields(w, *this, SHORT_FIELDS);
        return bWriteFields(w, *this, HEAD_FIELDS) && bWriteTable(w, rtus);
    }
    size_t uSize() const { return bPaired ? HEAD_SIZE + 4 + rtus.size() * RbeRtuPair::SIZE : SHORT_SIZE; }
    std::vector<uint8_t> vFile() const { return vRecordFile(*this, uSize()); }
};

}  // namespace saltrune
