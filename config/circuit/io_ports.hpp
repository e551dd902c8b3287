// The TCP ports the I/O port script opens on the board: the server ports
// of the host links (auPortS, counted in M.wNumKX500portS) and the client
// ports of the TCP circuits (auPortC, counted in M.wNumKX500portC), in the
// order the writers run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uff {

inline constexpr size_t AUPORTC_MAX = 2048;
inline constexpr size_t AUPORTS_MAX = 2048;
extern uint16_t auPortC[AUPORTC_MAX];
extern uint16_t auPortS[AUPORTS_MAX];

// Append the low 16 bits of a port; a full list is reported and not grown.
void vAppendPortC(uint32_t port);
void vAppendPortS(uint32_t port);

}  // namespace uff
