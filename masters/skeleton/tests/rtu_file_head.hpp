// The start every RTU file of the tests shares, whatever the master:
// the version header and the frame (address, name, tries, time-out, delay).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "saltrune/files/config_header.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"

namespace rtu_test {

struct Head {
    uint16_t uVersion = 1, uRevision = 1;
    int32_t iAddress = 1;
    std::string sName;
    uint32_t uTries = 1, uTimeout = 0, uDelay = 0;
};

inline bool bWriteHead(saltrune::ByteWriter& w, const Head& h) {
    ModuleConfigHeader ch;
    ch.uVersion = h.uVersion;
    ch.uRevision = h.uRevision;
    saltrune::rtucfg::RtuFrame fr;
    fr.iAddress = h.iAddress;
    std::memcpy(fr.acName, h.sName.data(), std::min(h.sName.size(), sizeof fr.acName));
    fr.uTries = h.uTries;
    fr.uTimeout = h.uTimeout;
    fr.uInterpoll = h.uDelay;
    return ch.bWrite(w) && fr.bWrite(w);
}

}  // namespace rtu_test
