// The slaves family's rows of the object dispatch.
#include "slaves/slaves_rows.hpp"

namespace uff {

namespace {

// Ties each object keyword of the family to the body that handles it; netslave and mbtcpslv share
// one.
constexpr ObjectRow kRows[] = {
    {"mbconva", vBodyMbConvA},
    {"bacnetipweb", vBodyBacnetIpWeb},
    {"bacnetslvip", vBodyBacnetSlvIp},
    {"comslave", vBodyComSlave},
    {"netslave", vBodyNetSlave},
    {"mbtcpslv", vBodyNetSlave},
    {"netdnpslv", vBodyNetDnpSlv},
    {"dnp3cfg", vBodyDnp3Cfg},
    {"comdnpslv", vBodyComDnpSlv},
    {"satt", vBodySatt},
    {"bacsatt", vBodyBacSatt},
    {"dnpsatt", vBodyDnpSatt},
};

}  // namespace

// The array has static storage, so the returned span stays valid.
std::span<const ObjectRow> slavesObjectRows() { return kRows; }

}  // namespace uff
