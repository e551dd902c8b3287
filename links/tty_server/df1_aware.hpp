// DF1-aware port arbitration: follows a DF1 dialogue from the first bytes of
// each message in both directions, so the connection keeps the shared port
// exactly as long as the dialogue lasts. Pure state; the connection loop
// feeds it and acts on what it says.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tserv {

inline constexpr uint8_t DLE = 0x10, SOH = 0x01, STX = 0x02, EOT = 0x04, ENQ = 0x05, ACK = 0x06, NAK = 0x15;
inline constexpr uint8_t DF1_DONE = 8;  // mode 111: the client acknowledged the serial message
inline constexpr uint8_t HELD_LOST = 99;

// The DF1-aware mode a response time-out selects: 111, 112 or 0.
uint16_t uDf1Mode(uint32_t uTimeout);

struct Df1Arbiter {
    uint16_t uMode = 0;  // 0 off, 111 or 112
    uint8_t uState = 0;
    uint8_t uWriteFromPeer = 0;

    // A client message of n bytes, before it is sent; uHeld is the
    // connection's resource counter. Returns the bytes to forward (mode 111
    // drops a 4-byte poll in front of a message).
    size_t uHostStep(uint8_t* p, size_t n, uint8_t& uHeld);
    // An answer of m bytes collected from a board port.
    void vSerialStep(const uint8_t* p, size_t m);
    // A pass without client data while a resource is held: true when every
    // resource is to be given back now (counter and state are reset).
    bool bReleaseStep(uint8_t& uHeld);
};

}  // namespace tserv
