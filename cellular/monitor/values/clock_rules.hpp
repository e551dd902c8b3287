// How far the system clock is moved towards a GPS or modem-clock instant,
// by family: pure rules over the difference, so each row of the tables
// can be checked without a clock.
#pragma once

#include <ctime>

#include "cellular/monitor/monitor_io.hpp"

namespace saltrune::cellmon {

struct ClockStep {
    bool bSet = false;
    time_t lSec = 0;
    long lUsec = 0;
    // Microseconds of the repeated setting after a daylight-saving change.
    long lRepeatUsec = 0;
    bool bWait50ms = false;  // a short pause before the setting
    bool bLog = false;       // the UGPS.txt line
    bool bLogUsec = false;   // ... with the microseconds
};

// lGps: the GPS instant; s, u: the system clock; t: the reply wait (ms).
ClockStep xGpsStep(Family e, time_t lGps, time_t s, long u, long t);
// lModem: the modem clock's instant.
ClockStep xModemStep(Family e, time_t lModem, time_t s, long u, long t);

}  // namespace saltrune::cellmon
