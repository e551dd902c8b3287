// A Modbus RTU node built by hand around a circuit record, as configuration
// leaves it: the record read into the node, the link table of its kind.
#pragma once

#include <cstdint>
#include <vector>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/wire.hpp"

namespace modbus_test {

// The caller must have set n.lCircuitType first, since the switch picks the record layout by that
// field and not by anything in the bytes. A type outside the three listed still gets pEngine, but
// its pLink and circuit members stay as they were.
inline void vReadRecord(master::RtuNode& n, const std::vector<uint8_t>& rec) {
    saltrune::ByteReader r(rec.data(), rec.size());
    n.pEngine = &master::kModbusEngine;
    switch (n.lCircuitType) {
    case master::CIRCUIT_SERIAL:
        n.serial.bRead(r);
        n.pLink = &master::kSerialLink;
        break;
    case master::CIRCUIT_TCP:
        // The TCP form also takes the record's size, because its address table varies in length.
        n.tcp.bRead(r, rec.size());
        n.pLink = &master::kTcpLink;
        break;
    case master::CIRCUIT_MBPLUS:
        n.mbplus.bRead(r);
        n.pLink = &master::kMbPlusLink;
        break;
    default:
        break;
    }
}

// Circuit records through the shared writers.
inline std::vector<uint8_t> vSerialRecord(int32_t lKey, int32_t lPort, uint32_t uBaud, int32_t lLineMode) {
    saltrune::CirSerial s;
    s.key = static_cast<uint32_t>(lKey);
    s.port = lPort;
    s.settings.baud = uBaud;
    s.settings.mode = lLineMode;
    std::vector<uint8_t> b(saltrune::CIR_L_SERIAL - 4);
    saltrune::ByteWriter w(b.data(), b.size());
    s.bWrite(w);
    return b;
}

inline std::vector<uint8_t> vTcpRecord(int32_t lIdle, const std::vector<saltrune::CirTcpAddress>& table) {
    saltrune::CirTcp t;
    t.idle = static_cast<uint32_t>(lIdle);
    t.addresses = table;
    // One head plus one slot per address, so an empty table gives a record of just the head. The
    // writer is bounded by this size, which must therefore grow with the table.
    std::vector<uint8_t> b(saltrune::CIR_TCP_HEAD + saltrune::CIR_TCP_ADDRESS * table.size());
    saltrune::ByteWriter w(b.data(), b.size());
    t.bWrite(w);
    return b;
}

inline std::vector<uint8_t> vMbPlusRecord(const std::vector<uint8_t>& path, int32_t lCard) {
    saltrune::CirMbPlus m;
    // A path longer than m.path is cut at its end; a shorter one leaves the remaining bytes as
    // CirMbPlus initialised them.
    for (size_t i = 0; i < path.size() && i < sizeof m.path; ++i) m.path[i] = path[i];
    m.card = lCard;
    std::vector<uint8_t> b(saltrune::CIR_L_MBPLUS - 4);
    saltrune::ByteWriter w(b.data(), b.size());
    m.bWrite(w);
    return b;
}

}  // namespace modbus_test
