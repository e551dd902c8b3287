// The unit family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

void vBodyWebPoster(UffObject& o);
void vBodySntp(UffObject& o);
void vBodyRbeWatchdog(UffObject& o);  // "watchdog": the RBE time-out, report only
void vBodyWdog(UffObject& o);         // the hardware watchdog interval
void vBodyDumpRt(UffObject& o);
void vBodyHostDb(UffObject& o);

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> unitObjectRows();

}  // namespace uff
