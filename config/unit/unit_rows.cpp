// The unit family's rows of the object dispatch.
#include "unit/unit_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"webposter", vBodyWebPoster},
    {"sntp", vBodySntp},
    {"hostdb", vBodyHostDb},
    {"watchdog", vBodyRbeWatchdog},
    {"wdog", vBodyWdog},
    {"dumprt", vBodyDumpRt},
};

}  // namespace

std::span<const ObjectRow> unitObjectRows() { return kRows; }

}  // namespace uff
