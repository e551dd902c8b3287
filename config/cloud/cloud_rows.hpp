// The cloud family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

void vBodyStoreForward(UffObject& o);
void vBodyJsonPub(UffObject& o);
void vBodyJsonLeg(UffObject& o);
void vBodyNetMon(UffObject& o);
void vBodyMonitorNet(UffObject& o);
void vBodySparkplugBEz(UffObject& o);
void vBodySparkPubl(UffObject& o);

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> cloudObjectRows();

}  // namespace uff
