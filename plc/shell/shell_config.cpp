// The module's configuration after its version header, and the globals it
// sets. The channel word carries two options besides the channel.
#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"
#include "shell.hpp"

namespace saltrune::plc {

bool bReadShellConfig(std::span<const uint8_t> body, ShellConfig& out) {
    ByteReader r(body);
    PlcModuleConfig cfg;
    if (!cfg.bReadBody(r)) return false;
    const PlcModuleHead& h = cfg.head;
    out.sAppName.assign(h.acName, strnlen(h.acName, sizeof h.acName));
    uint32_t word = h.uChannelWord;
    // Bit 30 first: it is cleared before bit 31 decides on the cut.
    out.bNotHarl = (word & PLC_CHANNEL_MOLTRAZE) != 0;
    word &= ~PLC_CHANNEL_MOLTRAZE;
    out.bLinux3_12 = (word & PLC_CHANNEL_LINUX_3) != 0;
    if (out.bLinux3_12) word &= 0xFFFF;
    out.uChannel = word;
    out.uCircuit = h.uCircuit;
    out.wRtu = h.wRtu;
    out.wSegmentRtu = h.wSegmentRtu;
    out.uLinkPort = h.uLinkPort;
    out.xLinkSettings = h.primary;
    out.ports = cfg.ports;
    return true;
}

void vApplyShellConfig(const ShellConfig& c) {
    Tca& t = xTca();
    std::memset(t.acAppName, 0, sizeof t.acAppName);
    std::memcpy(t.acAppName, c.sAppName.data(), std::min(c.sAppName.size(), sizeof t.acAppName - 1));
    t.uChannel = c.uChannel;
    t.uCircuit = c.uCircuit;
    t.xLinkSettings = c.xLinkSettings;
    _lSegChannel = c.uChannel;
    _lSegRtuAddr = c.wSegmentRtu;
    xOsSettings().bNotHarlHardware = c.bNotHarl;
    xOsSettings().bLinux3_12 = c.bLinux3_12;
    MailLink& l = t.link();
    // The whole address: one above 255 matches no frame's first byte.
    l.uRtuAddr = c.wRtu;
    l.uPort = c.uLinkPort;
    vSetKalPorts(c.ports);
}

}  // namespace saltrune::plc
