// Switching the modem's GPS receiver on at start (SARA-R4 and Quectel
// families); a failed step is logged and the loop starts all the same.
#pragma once

#include <string>

#include "cellular/monitor/monitor_io.hpp"

namespace saltrune::cellmon {

struct GpsFiles {
    std::string sAuxEnable;  // /sys/class/leds/aux:en/brightness
    std::string sFailLog;    // /tmp/saltrune/GPS_FAIL.txt
    static GpsFiles xSystem();
};

// Sends the family's switch-on commands, waiting for OK after each.
void vGpsSwitchOn(Family eFamily, MonitorIo& io, uint16_t uMsecTimeout, const GpsFiles& f);

}  // namespace saltrune::cellmon
