// Setting the unit's wall clock. A scratch unit (SALTRUNE_ROOT set) never
// sets the machine's clock: the request is appended as a line
// "settimeofday <seconds>.<microseconds>" to <root>/wall_clock.log, which
// the test support reads.
#pragma once

#include <string>
#include <sys/time.h>

namespace saltrune {

inline constexpr const char* WALL_CLOCK_LOG = "wall_clock.log";

// 0, or -1 with errno set (as settimeofday).
int iSetWallClock(const timeval& tv);

}  // namespace saltrune
