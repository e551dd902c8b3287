// What sets MuxE apart from MuxU: one build option (SALTRUNE_MUX_E) over
// the same code.
#pragma once

#include <cstddef>

namespace saltrune::mux {

#ifdef SALTRUNE_MUX_E
inline constexpr bool MUX_E = true;
inline constexpr const char* PROGRAM = "MuxE";
#else
inline constexpr bool MUX_E = false;
inline constexpr const char* PROGRAM = "MuxU";
#endif

// Information octets per frame towards the modem, and the frame size after
// which we wait for the line to send its queue.
inline constexpr size_t TX_INFO_MAX = MUX_E ? 120 : 108;
inline constexpr size_t TX_WAIT_ABOVE = MUX_E ? 126 : 112;

}  // namespace saltrune::mux
