/*
 * Sets and reads the system time and computes local time as seconds. When sSysRoot() gives a
 * directory, setting appends a line to a log under it and leaves the system clock alone, while
 * reading first tries a file there. Without one, both go to the system calls. The local-time
 * functions call time() directly, so that directory does not affect them.
 */
#include "saltrune/wall_clock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "saltrune/bounded_log.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune {

int iSetWallClock(const timeval& tv) {
    const std::string root = sSysRoot();
    if (root.empty()) return settimeofday(&tv, nullptr);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "settimeofday %ld.%06ld\n", static_cast<long>(tv.tv_sec),
                                static_cast<long>(tv.tv_usec));
    return iAppendBounded(root + "/" + WALL_CLOCK_LOG, std::string_view(line, static_cast<size_t>(n)),
                          WALL_CLOCK_LOG_BOUND);
}

int iGetWallClock(timeval* tv) {
    const std::string root = sSysRoot();
    if (!root.empty()) {
        if (std::FILE* fp = std::fopen((root + "/" + WALL_CLOCK_NOW).c_str(), "r")) {
            char line[64] = {};
            const bool got = std::fgets(line, sizeof line, fp) != nullptr;
            std::fclose(fp);
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so a stale value
            // would reject a good number.
            errno = 0;
            const long long sec = got ? std::strtoll(line, &end, 10) : 0;
            if (got && end != line && errno == 0) {
                long usec = 0;
                if (*end == '.') {
                    int digits = 0;
                    // Missing digits count as zeros and those past the sixth are dropped: "7.25"
                    // gives 250000 microseconds.
                    for (const char* p = end + 1; digits < 6; ++digits) {
                        const int d = (*p >= '0' && *p <= '9') ? *p++ - '0' : 0;
                        usec = usec * 10 + d;
                    }
                }
                tv->tv_sec = static_cast<time_t>(sec);
                tv->tv_usec = usec;
                return 0;
            }
        }
    }
    return gettimeofday(tv, nullptr);
}

int32_t lLocalNow() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return static_cast<int32_t>(now + local.tm_gmtoff);
}

int32_t LocalClock::lNow() {
    const time_t now = time(nullptr);
    // The zone offset is looked up again only when the minute changes, so calls within one minute
    // skip localtime_r.
    if (now / 60 != llMinute_) {
        tm local{};
        localtime_r(&now, &local);
        llMinute_ = now / 60;
        llOffset_ = local.tm_gmtoff;
    }
    return static_cast<int32_t>(now + llOffset_);
}

}  // namespace saltrune
