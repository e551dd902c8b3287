// The servers family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

void vBodyHcpPr(UffObject& o);
void vBodyHcpRbe(UffObject& o);
void vBodyHcpSrt(UffObject& o);  // report only
void vBodySnetComm(UffObject& o);
void vBodySnetConf(UffObject& o);
void vBodySnetMst(UffObject& o);
void vBodySnetTcp(UffObject& o);
void vBodyNusk(UffObject& o);
void vBodyModPlus(UffObject& o);
void vBodySd5136(UffObject& o);
void vBodySerialMmi(UffObject& o);
void vBodyKeyIpSec(UffObject& o);
void vBodyIpSec(UffObject& o);
void vBodyClntHelp(UffObject& o);

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> serversObjectRows();

}  // namespace uff
