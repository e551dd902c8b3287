// The RTU list of the publishers' files, chosen from the model's RTUs.
#pragma once

#include <cstdint>
#include <vector>

#include "saltrune/files/rbe_rtu_pairs.hpp"

namespace uff {

struct RtuListRule {
    bool bSigned;   // pair words compared as int16 (else as uint16)
    bool bNeedRbe;  // a listed RTU must report by exception
};

// With a white list (words non-zero): each pair, unchanged, whose RTU (the
// first in list order with that channel and address, and reporting by
// exception when the rule asks) exists; the others are dropped. Without one:
// every RTU that reports by exception, in list order, low 16 bits of each.
std::vector<RbeRtuPair> vRtuList(uint16_t words, const std::vector<RbeRtuPair>& white, RtuListRule rule);

}  // namespace uff
