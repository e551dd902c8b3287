// The time values written into an RTU's time register.
#include <ctime>

#include "refresher.hpp"

namespace refresher {

int64_t llZoneOffset(time_t t) {
    // The offset of this moment: the timezone global is the standard
    // offset only and would put summer time an hour off.
    std::tm lt{};
    if (!localtime_r(&t, &lt)) return 0;
    return lt.tm_gmtoff;
}

namespace {

void vPutSplit(TimeValues& v, uint32_t x, bool bSplit) {
    if (bSplit) {
        v.auValue[0] = x & 0xFFFF;
        v.auValue[1] = x >> 16;
        v.iCount = 2;
    } else {
        v.auValue[0] = x;
        v.iCount = 1;
    }
}

}  // namespace

TimeValues xTimeValues(uint16_t wFormat, const LocalClock& c) {
    TimeValues v;
    const int64_t s = c.llLocal();
    const bool bSplit = (wFormat & saltrune::REFRESH_TIME_SPLIT) != 0;
    switch (wFormat & saltrune::REFRESH_TIME_FORMAT) {
        case TIME_FORMAT_CENTI: {
            const int64_t wrapped = s & ((int64_t{1} << 25) - 1);
            vPutSplit(v, static_cast<uint32_t>(wrapped * 100 + c.lMicros / 10000), bSplit);
            break;
        }
        case TIME_FORMAT_1980:
            vPutSplit(v, static_cast<uint32_t>(s - SECONDS_TO_1980), bSplit);
            break;
        default: {
            // The local time's fields: its seconds read as if they were UTC.
            const time_t t = static_cast<time_t>(s);
            std::tm f{};
            gmtime_r(&t, &f);
            const int fields[TIME_VALUES_MAX] = {f.tm_year, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec};
            for (int k = 0; k < TIME_VALUES_MAX; ++k) v.auValue[k] = static_cast<uint32_t>(fields[k]);
            v.iCount = TIME_VALUES_MAX;
            break;
        }
    }
    return v;
}

}  // namespace refresher
