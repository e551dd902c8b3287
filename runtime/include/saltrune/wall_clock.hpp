// Setting the unit's wall clock. A scratch unit (SALTRUNE_ROOT set) never
// sets the machine's clock: the request is appended as a line
// "settimeofday <seconds>.<microseconds>" to <root>/wall_clock.log, which
// the test support reads.
#pragma once

#include <cstdint>
#include <string>
#include <sys/time.h>

namespace saltrune {

inline constexpr const char* WALL_CLOCK_LOG = "wall_clock.log";
// Past this the log starts anew: a host that sets the clock all day does not
// fill the scratch root.
inline constexpr long WALL_CLOCK_LOG_BOUND = 65536;
// Under a scratch root, while <root>/wall_clock.now exists, the clock reads
// the instant it holds ("<seconds>[.<microseconds>]"): tests fake the time.
inline constexpr const char* WALL_CLOCK_NOW = "wall_clock.now";

// 0, or -1 with errno set (as settimeofday).
int iSetWallClock(const timeval& tv);

// The wall clock as the unit reads it: 0, or -1 with errno (as gettimeofday).
int iGetWallClock(timeval* tv);

// Local time in seconds since the epoch (UTC seconds plus the zone's offset).
int32_t lLocalNow();

// lLocalNow for every request of a hot path: the zone's offset is looked up
// again only when the minute changes (zones change offsets on whole
// minutes), not by a locked time-zone conversion per call.
class LocalClock {
public:
    int32_t lNow();

private:
    int64_t llMinute_ = -1;
    int64_t llOffset_ = 0;
};

}  // namespace saltrune
