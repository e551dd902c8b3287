// The EtherNet/IP session frames both PCCC and CIP programs of the family
// send: the encapsulation header, RegisterSession and the unconnected
// Forward Open of a class 3 connection. What differs between programs
// (sender context, time-outs, connection parameters, path) is a field of
// ForwardOpen, not a second builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "saltrune/wire.hpp"

namespace master {
struct RtuNode;
}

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

// How a program opens its session: its sender context, its writes, its log
// texts (null: not logged) and pauses. Each text takes the RTU's address
// and one value.
struct OpenRules {
    const uint8_t* pContext = nullptr;  // of RegisterSession; null: zeros
    // Writes all bytes to the RTU's connection (noting a failure as the program does).
    bool (*pfSend)(master::RtuNode* pRtu, const uint8_t* p, size_t n) = nullptr;
    // The connection's Forward Open for the session registered: its length.
    std::function<size_t(std::span<uint8_t> out, uint32_t uSession)> buildForwardOpen;
    const char* sRegisterNoReply = nullptr;      // nothing came within the wait
    const char* sRegisterShort = nullptr;        // (bytes got, 28) when fewer came
    const char* sRegisterGot = nullptr;          // (bytes got) always, the bytes dumped after
    const char* sRegistered = nullptr;           // (RTU, session handle)
    bool bNoteRefusal = false;                   // a refused session notes a bad reply for the RTU
    bool bShowForwardOpen = false;               // the request logged and dumped before it goes
    bool bShowBadOpenReply = false;              // a refused Forward Open reply's sizes and bytes
    unsigned uPauseUs = 0;                       // after the register reply and the request shown
    uint16_t wShowCode = 0, wDumpCode = 0;       // the RTU's display and dump diagnostic codes
};
struct Opened {
    uint32_t uSession = 0, uConnId = 0;
};
// RegisterSession, then the Forward Open, on the RTU's connection; each
// reply waited for at most a second. True with both handles; a failure is
// logged here, the connection stays for the caller to shut.
bool bOpen(master::RtuNode* pRtu, const OpenRules& rules, Opened& out);

}  // namespace enip
