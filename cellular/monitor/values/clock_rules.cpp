/*
 * Decides how to move the system clock from its distance to a reference instant, with one rule for
 * GPS and one for the modem clock. Each takes the difference in whole seconds, walks its ranges by
 * family and returns a ClockStep that only describes the setting. A default ClockStep, with bSet
 * false, means the clock stays.
 */
#include "clock_rules.hpp"

namespace saltrune::cellmon {

namespace {

ClockStep xTo(time_t sec, long usec) {
    ClockStep c;
    c.bSet = true;
    c.lSec = sec;
    c.lUsec = usec;
    c.lRepeatUsec = usec;
    return c;
}

}  // namespace

ClockStep xGpsStep(Family e, time_t lGps, time_t s, long u, long t) {
    const long long diff = static_cast<long long>(lGps) - static_cast<long long>(s);
    const bool bDefault = e == Family::Default;
    if (diff == 0) return {};
    if (diff == 1) return xTo(lGps, 750 * t);
    if (diff >= 2 && diff <= 10) return xTo(lGps, 0);
    if (diff > 10) return xTo(lGps - (bDefault ? 2 : 1), 0);
    // With t = 500 the limit is 562500 us; one microsecond more sets 437500 us.
    if (diff == -1) return u > 1125 * t ? xTo(lGps, 875 * t) : ClockStep{};
    const long long lFar = bDefault ? -200 : -120;
    // At diff -30 this goes back three seconds and leaves the rest to later calls.
    if (diff >= lFar) return xTo(s - 3, 0);
    return bDefault ? xTo(lGps - 1, 0) : xTo(s, 0);
}

ClockStep xModemStep(Family e, time_t lModem, time_t s, long u, long t) {
    const long long diff = static_cast<long long>(lModem) - static_cast<long long>(s);
    ClockStep c;
    if (e == Family::Sara) {
        if (diff > 0) {
            c = xTo(lModem, 0);
        } else if (diff <= -101) {
            c = xTo(s - 10, u);
            c.bLog = true;
        } else {
            return {};
        }
        c.lRepeatUsec = 20000;
        return c;
    }
    if (e != Family::Quectel) return {};
    if (diff > 0) return xTo(lModem + 1, 0);
    if (diff == 0) {
        c = xTo(lModem + 1, 1000 * t);
        c.bWait50ms = true;
        return c;
    }
    if (diff == -1) return {};
    if (diff >= -10) {
        c = xTo(s - 1, u);
        c.bLog = c.bLogUsec = true;
        return c;
    }
    if (diff <= -3600) return xTo(lModem, 0);
    // At diff -45 the step is 10 s, at -46 it is 37 s.
    if (diff >= -600)
        c = xTo(s - (diff < -45 ? 37 : 10), u);
    else
        c = xTo(s - 600, u);
    c.bLog = true;
    c.lRepeatUsec = 20000;
    return c;
}

}  // namespace saltrune::cellmon
