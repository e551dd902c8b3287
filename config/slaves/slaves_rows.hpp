// The slaves family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

// Bodies of the slave service and slave attachment objects.
void vBodyMbConvA(UffObject& o);      // "mbconva"
void vBodyBacnetIpWeb(UffObject& o);  // "bacnetipweb"
void vBodyBacnetSlvIp(UffObject& o);  // "bacnetslvip"
void vBodyComSlave(UffObject& o);     // "comslave"
void vBodyNetSlave(UffObject& o);     // "netslave", "mbtcpslv"
void vBodyNetDnpSlv(UffObject& o);    // "netdnpslv"
void vBodyDnp3Cfg(UffObject& o);      // "dnp3cfg"
void vBodyComDnpSlv(UffObject& o);    // "comdnpslv"
void vBodySatt(UffObject& o);         // "satt"
void vBodyBacSatt(UffObject& o);      // "bacsatt"
void vBodyDnpSatt(UffObject& o);      // "dnpsatt"

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> slavesObjectRows();

}  // namespace uff
