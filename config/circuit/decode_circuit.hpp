// Circuit objects ("cir" + two-digit channel + circuit number): the decoder,
// the node's parameter layout and the helpers that the port pass and the
// circuit writer share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "circuit/io_ports.hpp"
#include "model/model.hpp"
#include "saltrune/files/rtu_circuit.hpp"

namespace uff {

// Record types of the circuit object (u16 at offset 0).
inline constexpr uint16_t CIR_TYPE_DIRECT = 0;
inline constexpr uint16_t CIR_TYPE_BITSYNC = 5;
inline constexpr uint16_t CIR_TYPE_MASTER_NET = 10;
inline constexpr uint16_t CIR_TYPE_MBPLUS = 11;
inline constexpr uint16_t CIR_TYPE_DHPLUS = 12;
inline constexpr uint16_t CIR_TYPE_DH232 = 13;
inline constexpr uint16_t CIR_TYPE_DF1_TCP = 14;
inline constexpr uint16_t CIR_TYPE_VIRTUAL = 20;
inline constexpr uint16_t CIR_TYPE_NULL = 21;
inline constexpr uint16_t CIR_TYPE_BELL202 = 25;
inline constexpr uint16_t CIR_TYPE_MASTER_NETS = 110;
inline constexpr uint16_t CIR_TYPE_DF1_TCP_NETS = 114;

// The standard Data Highway RS-232 record; any other size is the 386-104 form.
inline constexpr size_t CIR_DH232_RECORD = 17;
inline constexpr size_t CIR_DH232_104_RECORD = 18;
inline constexpr size_t CIR_SERVER_ENTRY = CircuitServer::SIZE;
inline constexpr size_t CIR_SERVER_LIST = 12;   // offset of the list in types 110 and 114

// The virtual circuit's port pair is forced; the matching uses the second.
inline constexpr int32_t CIR_VIRTUAL_PORT = 79;

// Offsets in CircuitNode::abParams.
inline constexpr size_t CIR_P_PRIMARY = 0;      // int32, serial kinds
inline constexpr size_t CIR_P_SECONDARY = 4;    // int32, serial kinds
inline constexpr size_t CIR_P_TCP_IP = 0;       // 4 bytes, kind 4
inline constexpr size_t CIR_P_TCP_PORT = 4;     // u32 port (or slot), kinds 4 and 104
inline constexpr size_t CIR_P_TCP_TTL = 8;      // u32 time to live / connect delay, kinds 4 and 104
inline constexpr size_t CIR_P_TCP_SLOT = 12;    // u8 slot kept when the port is forced to 44818
inline constexpr size_t CIR_P_TCP_FORCED = 13;  // u8 1 once the port is forced
inline constexpr size_t CIR_P_MBP_CHANNEL = 8;  // int32, kind 64
inline constexpr size_t CIR_P_BELL_PORT = 0;    // int16, kind 20
inline constexpr size_t CIR_P_DH232_PORT = 17;  // u16, kind 256

// Circuit: circuit number from the sixth character of the name, channel from
// the fourth (the name is cut after its fifth character), kind and
// parameters by record type, a new resource key for the kinds that own one.
// A record too short for its type is reported and leaves kind 0 (no circuit).
// The node keeps copies; the record is only read.
void vSetupCircuit(char* name, const uint8_t* object, size_t objectSize, CircuitNode* node);

// Kinds whose record needs a bound serial port (primary settings).
constexpr bool bCircuitNeedsPort(uint32_t kind) {
    return kind == saltrune::CIR_KIND_SERIAL || kind == saltrune::CIR_KIND_REDUNDANT ||
           kind == saltrune::CIR_KIND_BELL202 || kind == saltrune::CIR_KIND_DH232;
}
// A port-based circuit that the port pass could not bind: its RTUs get no
// circuit record.
inline bool bCircuitUnbound(const CircuitNode& c) { return bCircuitNeedsPort(c.uKind) && !c.pPrimary; }

inline int32_t lCirParam32(const CircuitNode& c, size_t off) {
    const uint8_t* p = c.abParams + off;
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
inline uint32_t uCirParam32(const CircuitNode& c, size_t off) { return static_cast<uint32_t>(lCirParam32(c, off)); }
inline uint16_t uCirParam16(const CircuitNode& c, size_t off) {
    return static_cast<uint16_t>(c.abParams[off] | (c.abParams[off + 1] << 8));
}
inline void vCirSetParam32(CircuitNode& c, size_t off, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) c.abParams[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void vCirSetParam16(CircuitNode& c, size_t off, uint16_t v) {
    c.abParams[off] = static_cast<uint8_t>(v);
    c.abParams[off + 1] = static_cast<uint8_t>(v >> 8);
}


}  // namespace uff
