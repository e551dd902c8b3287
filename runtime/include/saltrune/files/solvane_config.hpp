// SolvanePublisherConfig: "Solvane.1.cfg", the configuration of the outside
// publisher program Solvane, as the configuration compiler writes it.
// Header-only and free of the runtime library.
//
//   offset  width  field
//   0       4      ModuleConfigHeader 1, 1
//   4       16     first 16 bytes of the system name
//   20      uint16 channel of the system-control RTU
//   22      uint16 segment RTU address
//   24      276    SolvanePublish: uint32 time to live (s), uint32 ack
//                  time-out (ms), two uint32 layout words, uint32 publish
//                  table length, 256 bytes of publish table (rest zero)
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/files/config_header.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

inline constexpr size_t SOLVANE_DATA_MAX = 256;

struct SolvanePublish {
    uint32_t uTimeToLive = 0;
    uint32_t uAckTimeout = 0;
    uint32_t uParam1 = 0;
    uint32_t uParam2 = 0;
    uint32_t uDataLength = 0;  // at most SOLVANE_DATA_MAX
    uint8_t abData[SOLVANE_DATA_MAX] = {};

    static constexpr auto FIELDS =
        saltrune::fields(&SolvanePublish::uTimeToLive, &SolvanePublish::uAckTimeout, &SolvanePublish::uParam1,
                         &SolvanePublish::uParam2, &SolvanePublish::uDataLength, &SolvanePublish::abData);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 276);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct SolvanePublisherConfig {
    ModuleConfigHeader header{1, 1};
    char acSystemName[16] = {};
    uint16_t uSystemChan = 0;
    uint16_t wSegmentRtuAddr = 0;
    SolvanePublish pub;

    static constexpr auto FIELDS =
        saltrune::fields(&SolvanePublisherConfig::header, &SolvanePublisherConfig::acSystemName,
                         &SolvanePublisherConfig::uSystemChan, &SolvanePublisherConfig::wSegmentRtuAddr,
                         &SolvanePublisherConfig::pub);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 300);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    // What the publisher accepts: its own version and a table inside its 256 bytes.
    bool bValid() const { return header.bAccepts(1, 1) && pub.uDataLength <= SOLVANE_DATA_MAX; }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};
