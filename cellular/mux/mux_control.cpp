/*
 * Turns a parsed frame of DLCI 0 into message lines and state changes. Plain answers and UIH
 * contents go out through ControlIo::vLine. A modem status message for DLCI 1 to 4 also updates
 * the caller's V.24 octets, may end pppd and, when it is a command, gets a response through
 * vToModem.
 */
#include "mux_control.hpp"

#include <cstdio>
#include <string>

namespace saltrune::mux {

using namespace saltrune::cmux;

void vControlFrame(const Frame& f, V24State v24, ControlIo& io) {
    using K = ControlIo::Kind;
    const uint8_t ctl = f.control();
    if (ctl == CTRL_UA) return io.vLine(K::Answer, "MODEM 'UA' ACK\n");
    if (ctl == CTRL_DM) return io.vLine(K::Answer, "MODEM 'DM' DisConnMode\n");
    if (ctl == CTRL_DISC) return io.vLine(K::Answer, "MODEM 'DISC' Disconnect\n");
    if (ctl == 0xFF) return io.vLine(K::Answer, "MODEM 'UIH+PF_BIT' is impossible?\n");
    if (ctl != CTRL_UIH || f.infoSize() < 4) return;
    const uint8_t* m = f.info();
    char line[160];
    // With just four octets of information the fifth value is the frame's last octet but one, so
    // m[4] is not read beyond the information.
    std::snprintf(line, sizeof line, "MODEM UIH Length=%zu Type=0x%x-%x-%x-%x-%x\n", f.infoSize(), m[0], m[1], m[2],
                  m[3], f.infoSize() > 4 ? m[4] : f.p[f.size - 2]);
    io.vLine(K::Uih, line);
    // An MSC from the modem: E3 is its command, E1 the form some modems use.
    if ((m[0] != MSC_RESPONSE && m[0] != MSC_COMMAND) || m[1] != 0x05) return;
    const uint8_t dlciOctet = m[2];
    const uint8_t v = m[3];
    const int dlci = dlciOctet >> 2;
    static const char* const names[] = {nullptr, "MDM-PPP", "MDM-ATCMD", "MDM-ATCMD-3", "MDM-NMEA"};
    // The low two bits must be set and the DLCI sits above them: 0x0b gives 2, MDM-ATCMD. The
    // range check keeps the array indexes below in bounds.
    if ((dlciOctet & 3) != 3 || dlci < 1 || dlci > 4) {
        std::snprintf(line, sizeof line, "Not processing DLCI-0x%x\n", dlciOctet);
        io.vLine(K::Unknown, line);
        return;
    }
    const uint8_t old = v24.dce[dlci];
    std::snprintf(line, sizeof line, "%s V.24 from %x to %x\n", names[dlci], old, v);
    io.vLine(K::V24, line);
    // Acts on the change from set to clear, so a repeated message without DV does not kill pppd
    // again.
    if (dlci == 1 && (old & V24_DV) && !(v & V24_DV)) {
        io.vLine(K::Carrier, "MDM-PPP Lost DCD, KILLing pppd?\n");
        io.vKillPppd();
    }
    v24.dce[dlci] = v;
    v24.dte[dlci] = V24_ANSWER;
    // A command gets its response on the line; a response is not answered
    // (answering it would start an endless exchange).
    if (m[0] != MSC_COMMAND) return;
    uint8_t ans[MAX_FRAME];
    const uint8_t info[4] = {static_cast<uint8_t>(m[0] ^ TYPE_CR), 0x05, dlciOctet, V24_ANSWER};
    const size_t n = uBuildFrame(f.address(), CTRL_UIH, info, ans);
    io.vToModem(ans, n);
    std::string hex;
    char b[8];
    for (size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "^%02x", ans[i]), hex += b;
    std::snprintf(line, sizeof line, "%s Write(%zu) MSC to Modem\n", hex.c_str(), n);
    io.vLine(K::Response, line);
}

}  // namespace saltrune::mux
