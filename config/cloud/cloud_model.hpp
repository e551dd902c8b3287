// The delivery family: store-and-forward, the JSON publishers, the Sparkplug
// publishers and the network monitors.
#pragma once

#include <cstdint>

namespace uff {

struct CloudModel {
    uint16_t wNumJSON = 0;
    uint16_t wNumJSONLEG = 0;
    uint16_t wNumSNF = 0;
    uint16_t wNumSparkB = 0;
    uint16_t wNumSparkRBE = 0;
    uint16_t _uNetworkMonitor = 0;
    uint16_t _uNumNetMons = 0;
};

}  // namespace uff
