// The automation family: report definitions and processing rows, the
// measurement publisher and system, meters, HART templates, custom reports
// and user scripts.
#pragma once

#include <cstdint>

namespace uff {

struct AutomationModel {
    uint16_t wNumMeasurementPublisher = 0;
    uint16_t _uNumRP_Objects = 0;
    uint16_t _uNumRP_Reports = 0;
    uint16_t wNumRpts = 0;
    uint16_t wNumBashes = 0;
    uint16_t wNumHartCmds = 0;
    uint16_t wNumMtrGrp = 0;
    uint32_t _lRP_ByteCount = 0;
};

}  // namespace uff
