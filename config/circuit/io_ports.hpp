// The ports the I/O port script opens on the board: the TCP server ports
// of the host links (auPortS, counted in M.wNumKX500portS), the client
// ports of the TCP circuits (auPortC, counted in M.wNumKX500portC) and the
// UDP ports of the UDP servers and routers (auUdpS, counted in
// M.hl.wNumKX500UdpS), in the order the writers run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uff {

inline constexpr size_t AUPORTC_MAX = 2048;
inline constexpr size_t AUPORTS_MAX = 2048;
extern uint16_t auPortC[AUPORTC_MAX];
extern uint16_t auPortS[AUPORTS_MAX];
inline constexpr size_t AUUDPS_MAX = 2048;
extern uint16_t auUdpS[AUUDPS_MAX];

// Append the low 16 bits of a port; a full list is reported and not grown.
void vAppendPortC(uint32_t port);
void vAppendPortS(uint32_t port);
void vAppendUdpS(uint32_t port);

}  // namespace uff
