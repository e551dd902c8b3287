// What the two links of the S7 layer share: the descriptor calls (the
// system's or a test's), the clock and the bounded send.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nodave.hpp"

namespace dave::line {

const Io& xIo();
long long llNowMs();
// The interface's time-out in milliseconds (1 at the least).
int iTimeoutMs(const daveConnection* dc);
// All n bytes onto the write descriptor within the time-out: 0 or negative.
int iSendAll(daveConnection* dc, const uint8_t* p, size_t n);

}  // namespace dave::line
