// The EtherNet/IP session frames both PCCC and CIP programs of the family
// send: the encapsulation header, RegisterSession and the unconnected
// Forward Open of a class 3 connection. What differs between programs
// (sender context, time-outs, connection parameters, path) is a field of
// ForwardOpen, not a second builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "saltrune/wire.hpp"

namespace enip {

inline constexpr uint16_t CMD_REGISTER_SESSION = 0x65;
inline constexpr uint16_t CMD_SEND_RR_DATA = 0x6F;
inline constexpr uint16_t CMD_SEND_UNIT_DATA = 0x70;
inline constexpr size_t HEADER_SIZE = 24;
inline constexpr size_t CONTEXT_SIZE = 8;

// Command, length, session, status 0, the sender context (null: zeros), options 0.
void vHeader(saltrune::ByteWriter& w, uint16_t wCmd, uint16_t wLen, uint32_t uSession, const uint8_t* pContext);

// RegisterSession, protocol version 1: 28 bytes, or 0 when out is short.
size_t uBuildRegister(std::span<uint8_t> out, const uint8_t* pContext);

struct ForwardOpen {
    uint32_t uSession = 0;
    const uint8_t* pContext = nullptr;  // CONTEXT_SIZE bytes; null: zeros
    uint16_t wCpfTimeout = 0;           // the SendRRData time-out word
    uint8_t bPriorityTick = 0x0A;
    uint8_t bTimeoutTicks = 0;
    uint16_t wConnSerial = 0;
    uint16_t wVendor = 0;
    uint32_t uOriginatorSerial = 0;
    uint8_t bMultiplier = 0;
    uint32_t uRpi = 0;                  // both directions, us
    uint16_t wParams = 0;               // both directions
    std::span<const uint8_t> path;      // the connection path, whole words
};
// The Forward Open request (service 0x54 to the Connection Manager),
// O->T id 0, T->O id 0x0B000100, transport class 3 trigger 0xA3: its
// length, or 0 when out is short or the path is not whole words.
size_t uBuildForwardOpen(std::span<uint8_t> out, const ForwardOpen& fo);

}  // namespace enip
