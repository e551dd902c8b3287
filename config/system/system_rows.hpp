// The system family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

// Bodies of the identity and system-text objects.
void vBodySystem(UffObject& o);      // "orlo", "system"
void vBodyLxSystem(UffObject& o);    // "lxsystem"
void vBodyLinuxSys(UffObject& o);    // "linuxsys"
void vBodyGlobalText(UffObject& o);  // "global.txt"
void vBodySysLog(UffObject& o);      // "syslog.conf"

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> systemObjectRows();

}  // namespace uff
