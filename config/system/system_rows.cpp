// The system family's rows of the object dispatch.
#include "system/system_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"system", vBodySystem},
    {"lxsystem", vBodyLxSystem},
    {"linuxsys", vBodyLinuxSys},
    {"global.txt", vBodyGlobalText},
    {"syslog.conf", vBodySysLog},
};

}  // namespace

std::span<const ObjectRow> systemObjectRows() { return kRows; }

}  // namespace uff
