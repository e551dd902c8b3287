// The control channel (DLCI 0) as the pump meets it: the modem's answers
// and its MSCs, the V.24 octets they leave per DLCI, the response an MSC
// command gets and the end of pppd when the carrier drops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmux_frame.hpp"

namespace saltrune::mux {

// What a control frame asks of the pump.
struct ControlIo {
    virtual ~ControlIo() = default;
    // One message line (with its new line) of a kind: the pump rates it.
    enum class Kind { Answer, Uih, V24, Unknown, Response, Carrier, Line };
    virtual void vLine(Kind k, const char* sLine) = 0;
    virtual void vKillPppd() = 0;
    // Octets for the modem line.
    virtual void vToModem(const uint8_t* p, size_t n) = 0;
};

// The V.24 octets per DLCI: received from the modem, sent or answered.
struct V24State {
    uint8_t* dce;
    uint8_t* dte;
};

// One good frame of DLCI 0 with its raw control octet.
void vControlFrame(const cmux::Frame& f, V24State v24, ControlIo& io);

}  // namespace saltrune::mux
