// SNET over TCP: the serial ports, port group and terminal server that carry
// it, built from fixed settings and decoded by the same decoders as the
// objects a UFF file would hold for them.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "channel/decode_channel.hpp"
#include "hostlinks/decode_hostlinks.hpp"
#include "model/model.hpp"
#include "saltrune/wire.hpp"
#include "servers/decode_servers.hpp"

namespace uff {

namespace {

constexpr uint32_t CARRIER_BAUD = 19200;
constexpr int16_t CARRIER_BUFFER = 4095;
constexpr int CARRIER_PORTS[] = {64, 65};

constexpr int16_t CARRIER_TS_BUFFER = 1460;
constexpr int16_t CARRIER_TS_DEMARK = 20;   // ms
constexpr int16_t CARRIER_TS_TIMEOUT = 20;  // ms
constexpr int16_t CARRIER_TS_SERVICE = 4;

// A "port" object: 19200 baud, no parity, 8 data bits, 1 stop bit, both
// buffers 4095, no warm-up or warm-down.
std::vector<uint8_t> vPortObject() {
    std::vector<uint8_t> b(PORT_RECORD);
    saltrune::ByteWriter w(b.data(), b.size());
    w.u32(CARRIER_BAUD);
    w.u16(0);
    w.u16(8);
    w.u16(1);
    w.i16(CARRIER_BUFFER);
    w.i16(CARRIER_BUFFER);
    w.i16(-1);
    w.i16(-1);
    return b;
}

}  // namespace

void vSnetTcpCarriers(uint16_t tcpPort, uint16_t ttl) {
    const std::vector<uint8_t> port = vPortObject();
    for (const int n : CARRIER_PORTS) {
        char name[16];
        std::snprintf(name, sizeof name, "port0%02d", n);
        vSetupSerial(name, port.data(), port.size(), M.chan.serials.append());
    }

    // The port group of terminal server 7: port 64, one port byte.
    std::vector<uint8_t> group(11);
    {
        saltrune::ByteWriter w(group.data(), group.size());
        w.i16(CARRIER_TS_BUFFER);
        w.i16(CARRIER_TS_DEMARK);
        w.i16(CARRIER_TS_TIMEOUT);
        w.i32(1);
        w.u8(static_cast<uint8_t>(CARRIER_PORTS[0]));
    }
    std::vector<uint8_t> server(6);
    {
        saltrune::ByteWriter w(server.data(), server.size());
        w.i16(CARRIER_TS_SERVICE);
        w.u16(tcpPort);
        w.u16(ttl);
    }
    char groupName[] = "tsport07";
    vSetupTtyServerPort(groupName, group.data(), group.size(), M.slv.ttyServerPorts.append());
    char serverName[] = "ttyserver07";
    vSetupTtyServer(serverName, server.data(), server.size(), M.slv.ttyServers.append());
}

}  // namespace uff
