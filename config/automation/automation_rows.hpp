// The automation family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

void vBodyMeasPubl(UffObject& o);
void vBodyMdSystem(UffObject& o);
void vBodyPReport(UffObject& o);
void vBodyProcesses(UffObject& o);
void vBodyReptProc(UffObject& o);
void vBodyMeters(UffObject& o);
void vBodyMeter(UffObject& o);
void vBodyHartCmd(UffObject& o);
void vBodyCss(UffObject& o);
void vBodyBash(UffObject& o);

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> automationObjectRows();

}  // namespace uff
