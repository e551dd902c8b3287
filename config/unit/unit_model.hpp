// The unit-services family: the web poster, the watchdog and RBE time-out
// settings, the RBE refresh lists and the report-only time and route objects.
#pragma once

#include <cstdint>

namespace uff {

struct UnitModel {
    uint16_t wNumWebPoster = 0;
    uint16_t wNumDumps = 0;
};

}  // namespace uff
