// The circuit family's part of the compiler model: one node per circuit
// object ("cir"), bound to its serial ports by the port pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/node_list.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace uff {

// One entry of the server list of circuit types 110 and 114: the IPv4
// address (first octet first) and the interface name.
struct CircuitServer {
    static constexpr size_t SIZE = 13;
    uint8_t abIp[4] = {};
    char acInterface[9] = {};  // at most 8 characters, always terminated

    bool bRead(saltrune::ByteReader& r) {
        r.bBytes(abIp, sizeof abIp);
        r.bBytes(acInterface, sizeof acInterface);
        acInterface[sizeof acInterface - 1] = '\0';
        return r.bOk();
    }
};

// One circuit (a "cir" object), bound to its ports by the port pass. The
// node holds copies: abParams by kind (see decode_circuit.hpp), the servers.
struct CircuitNode {
    uint32_t uCircuit = 0;
    uint32_t uChannel = 0;
    uint32_t uResourceKey = 0;
    uint32_t uSecondaryKey = 0;
    uint32_t uKind = 0;
    int32_t lRedundancy = 0;
    const SerialSettings* pPrimary = nullptr;    // a serial port node's settings
    const SerialSettings* pSecondary = nullptr;
    uint8_t abParams[30] = {};
    uint32_t uServerListSize = 0;  // list bytes inside the object, a part entry included
    std::vector<CircuitServer> servers;  // the whole entries
};

struct CircuitModel {
    NodeList<CircuitNode> circuits;
};

}  // namespace uff
