// The network family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

void vBodyNetEthr(UffObject& o);
void vBodyPciEthr(UffObject& o);
void vBodyVlanTable(UffObject& o);
void vBodyNetSeth(UffObject& o);
void vBodyProxyA(UffObject& o);
void vBodyMHomes(UffObject& o);
void vBodyNetSlip(UffObject& o);
void vBodyNetPpp(UffObject& o);
void vBodyAthPpp(UffObject& o);
void vBodyCellMntr(UffObject& o);
void vBodySecrets(UffObject& o);
void vBodyNetRout(UffObject& o);  // report only
void vBodyRoutes(UffObject& o);
void vBody80211(UffObject& o);

std::span<const ObjectRow> networkObjectRows();

}  // namespace uff
