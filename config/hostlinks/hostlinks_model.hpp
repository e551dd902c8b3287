// The host-link family's part of the compiler model: what the terminal, UDP,
// multiplexer and dial-backup objects need beyond the nodes the slave
// family's port pass already matches (slaves/slaves_model.hpp): the UDP
// routers, the Dorvaxe counters and the UDP ports of the I/O port script.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/node_list.hpp"

namespace uff {

// UDP packet router ("udprout"): one input interface, at most 48 outputs.
inline constexpr size_t UDPROUT_OUTPUTS = 48;
struct UdpRouterOutput {
    char acIface[16] = {};
    char acAddress[16] = {};  // dotted text
    int32_t lPort = 0;
    int32_t lTtl = 0;
    int32_t lFilter = 0;
    int32_t lMaskSize = 0;
};
struct UdpRouterNode {
    int32_t lInstance = 0;
    char acIface[16] = {};
    char acAddress[16] = {};  // dotted text
    int32_t lPort = 0;
    int32_t lForwardBack = 0;  // the low byte of the flag word
    int32_t lOutputCount = 0;
    UdpRouterOutput outputs[UDPROUT_OUTPUTS];
};

struct HostLinksModel {
    NodeList<UdpRouterNode> udpRouters;  // counted in M.wNumUdp as well
    uint16_t wNumDorvaxe = 0;     // athdrvx and aesdrvx objects
    uint16_t wNumDorvaxeAES = 0;  // aesdrvx objects and athdrvx ones of a scheme other than 9158
    uint16_t wNumKX500UdpS = 0;   // ports in auUdpS
};

}  // namespace uff
