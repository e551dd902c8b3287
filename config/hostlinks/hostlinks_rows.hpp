// The host-link family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

void vBodyTtyServer(UffObject& o);   // "ttyserver"
void vBodyTsPort(UffObject& o);      // "tsport"
void vBodyTsModbus(UffObject& o);    // "tsmodbus"
void vBodyRevTnet(UffObject& o);     // "revtnet"
void vBodyAesDrvx(UffObject& o);     // "aesdrvx"
void vBodyAthDrvx(UffObject& o);     // "athdrvx"
void vBodyUdpRout(UffObject& o);     // "udprout"
void vBodyUdpGtwy(UffObject& o);     // "udpgtwy"
void vBodyMcPort(UffObject& o);      // "mcport"
void vBodyMuxMangr(UffObject& o);    // "muxmangr"
void vBodyDialFallbk(UffObject& o);  // "dialfallbk"

std::span<const ObjectRow> hostlinksObjectRows();

}  // namespace uff
