// Terminal, UDP and multiplexer decoders: the nodes the port pass and the
// writers take.
#include "hostlinks/decode_hostlinks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/decode_channel.hpp"
#include "front/console.hpp"
#include "front/report.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;

// The number of port bytes a table announces, cut to what the object holds
// and to what the node has room for; each cut is an "ERROR:" line.
uint32_t uPortBytes(const char* what, uint32_t number, int32_t announced, size_t objectSize, size_t fixed) {
    // Zero and negative counts mean no ports and raise no error. For example, 30 ports announced
    // in a 30-byte object with a fixed part of 10 are cut to 20, and then to PORT_TABLE_CLAIMS if
    // that is lower. The result is a valid bound for both the object's bytes and the node's array.
    if (announced <= 0) return 0;
    uint32_t n = static_cast<uint32_t>(announced);
    const size_t fit = objectSize > fixed ? objectSize - fixed : 0;
    if (n > fit) {
        vReportError("ERROR: %s%02u announces %u ports, the object holds %zu; %zu read\n", what, number, n, fit, fit);
        n = static_cast<uint32_t>(fit);
    }
    if (n > PORT_TABLE_CLAIMS) {
        vReportError("ERROR: %s%02u announces %u ports, %zu kept\n", what, number, n, PORT_TABLE_CLAIMS);
        n = static_cast<uint32_t>(PORT_TABLE_CLAIMS);
    }
    return n;
}

// A text field up to its first NUL, NUL-terminated in the node.
template <size_t N>
void vCopyText(char (&dst)[N], std::string_view s) {
    std::memset(dst, 0, N);
    if (!s.empty()) std::memcpy(dst, s.data(), std::min(s.size(), N - 1));
}

}  // namespace

// Fills the node from the six-byte record and from one environment variable. The number in the
// name is read from offset 9, behind the keyword.
void vSetupTtyServer(char* name, const uint8_t* object, size_t objectSize, TtyServerNode* node) {
    ByteReader r(object, objectSize);
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 9));
    node->lService = r.i16();
    node->lIpPort = r.i16();
    node->uTtl = r.u16();
    node->uFlags = 0;
    // The login password belongs to the unit's accounts (hashed there); it is
    // never written in clear into a server's file. The servers' own password
    // comes from the site setting, and the prompt is never switched off.
    std::memcpy(node->acPassword, TTYSERVER_SEALED_PASSWORD, sizeof node->acPassword);
    const char* env = std::getenv(TTYSERVER_PASSWORD_ENV);
    const std::string_view pw = env ? env : "";
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or above would
    // otherwise be negative and count as a control byte.
    const bool bTypeable =
        std::none_of(pw.begin(), pw.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; });
    // The sealed password is already in the node, so both error branches just report and leave it
    // there. An empty variable is treated like a missing one.
    if (pw.empty()) {
        vReportError("ERROR: TtyServer%02u: no terminal-server password is set (%s); the password prompt stays on and "
                     "refuses every client\n",
                     node->uNumber, TTYSERVER_PASSWORD_ENV);
    } else if (pw.size() > sizeof node->acPassword || !bTypeable) {
        vReportError("ERROR: TtyServer%02u: the terminal-server password (%s) is longer than %zu characters or holds a "
                     "control byte; the password prompt stays on and refuses every client\n",
                     node->uNumber, TTYSERVER_PASSWORD_ENV, sizeof node->acPassword);
    } else {
        // The sealed bytes are cleared first so that none remain behind a shorter password. A
        // password as long as the array is accepted and then has no NUL after it.
        std::memset(node->acPassword, 0, sizeof node->acPassword);
        std::memcpy(node->acPassword, pw.data(), pw.size());
    }
}

void vSetupTtyServerPort(char* name, uint8_t* object, size_t objectSize, TtyServerPortNode* node) {
    ByteReader r(object, objectSize);
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 6));
    node->lBufSize = r.i16();
    node->lDemark = r.i16();
    node->lRespTimeout = r.i16();
    const int32_t count = r.i32();

    // The response time-out picks exactly one base flag: 0 gives NONE, 999 gives MODE3, 1000 gives
    // HALF. An odd demarcation timer adds its bit on top, and these flags apply to the modem form
    // as well.
    uint32_t flags = 0;
    if (node->lRespTimeout == 0)
        flags = TSP_FLAG_NONE;
    else if (node->lRespTimeout < 1000)
        flags = TSP_FLAG_MODE3;
    else
        flags = TSP_FLAG_HALF;
    if (node->lDemark & 1) flags |= TSP_FLAG_DEMARK;

    if (count == -1) {
        // The board's Bell 202 modem: its block's COM port is renumbered in
        // the object itself and is the table's one port.
        node->uPortCount = 0;
        // A block cut short leaves the node with no port, no modem and no modem flag, which is how
        // the report can tell this case from a good one.
        if (objectSize < TSPORT_FIXED + TSPORT_MODEM) {
            vReportError("ERROR: TtyServerPort%02u modem block needs %zu bytes, the object has %zu; no port\n",
                         node->uNumber, TSPORT_FIXED + TSPORT_MODEM, objectSize);
            node->uFlags = flags;
            return;
        }
        // The renumbering has to come before the block is read, so that the node's copy and its
        // one port both hold the board's number.
        vRemapField16(name, object + TSPORT_FIXED, true);
        ByteReader m(object + TSPORT_FIXED, TSPORT_MODEM);
        TtyModem block{};
        for (auto& v : block) v = m.u16();
        node->modem = block;
        node->uPortCount = 1;
        node->ports[0].lPort = static_cast<int16_t>(block[0]);
        node->uFlags = flags | TSP_FLAG_MODEM;
        return;
    }
    const uint32_t n = uPortBytes("TtyServerPort", node->uNumber, count, objectSize, TSPORT_FIXED);
    for (uint32_t k = 0; k < n; ++k) {
        const uint8_t b = object[TSPORT_FIXED + k];
        if (b & 0x80) flags |= TSP_FLAG_TTYS;
        // Bit 7 is noted for the whole table and then stripped, so 0x83 sets TSP_FLAG_TTYS and is
        // looked up as port 3. The object's byte is not changed here; the report does that later.
        const int32_t port = lRemapPort(b & 0x7F);
        node->ports[k].lPort = port;
        // The echo option is tested against the number after renumbering, not the one in the
        // object.
        if (port == 3 && S.bOpt(OPT_COM3_STOP_ECHO)) flags |= TSP_FLAG_COM3_ECHO;
    }
    node->uPortCount = n;
    node->uFlags = flags;
}

void vSetupTtyClient(char* name, const uint8_t* object, size_t objectSize, TtyClientNode* node) {
    ByteReader r(object, objectSize);
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 7));
    // The port takes one byte and the byte behind it is skipped. Bit 7 moves into the node's mode
    // as 0x80, since lPort keeps just the number.
    const uint8_t port = r.u8();
    r.u8();
    node->lPort = lRemapPort(port & 0x7F);
    node->uBufSize = r.u16();
    node->uDemark = r.u16();
    node->uReconnect = r.u16();
    node->uAtAnswer = r.u8();
    node->uDtrFollow = r.u8();
    node->uMode = r.u8();
    if (port & 0x80) node->uMode |= 0x80;
}

void vSetupDorvaxe(char* name, const uint8_t* object, size_t objectSize, DorvaxeNode* node) {
    ByteReader r(object, objectSize);
    node->uClient = static_cast<uint32_t>(lNameNumber(name, 7));
    node->uType = r.u16();
    node->uTries = r.u16();
    node->uTimeout = r.u16();
    // Both lengths come from the node's arrays, so resizing one would shift what is read from the
    // record. The bytes are copied raw, without a guaranteed NUL at the end.
    r.bBytes(node->acKey, sizeof node->acKey);
    r.bBytes(node->acUnit, sizeof node->acUnit);
}

void vSetupAesDorvaxe(char* name, const uint8_t* object, size_t objectSize, AesDorvaxeNode* node) {
    ByteReader r(object, objectSize);
    node->uClient = static_cast<uint32_t>(lNameNumber(name, 7));
    node->uType = r.u16();
    node->uTries = r.u16();
    node->uTimeout = r.u16();
    r.bBytes(node->acKey, sizeof node->acKey);
    r.bBytes(node->acUnit, sizeof node->acUnit);
}

void vSetupUdpGateway(char* name, const uint8_t* object, size_t objectSize, UdpGatewayNode* node) {
    // The gateway's number is the two characters after the keyword.
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 7, 2));
    ByteReader r(object, objectSize);
    node->uService = r.u16();
    const uint16_t path = r.u16();
    uint32_t mode = path;
    // An unknown path is reported on the console and handled as mode 0; the gateway is still kept.
    if (path != 0 && path != 1 && path != 2 && path != 4) {
        cprintf("?Unknown UDPGateway mode=%d\n", path);
        mode = 0;
    }
    r.bBytes(node->abAddress, sizeof node->abAddress);
    node->uIpPort = r.u16();
    node->uIpPort2 = node->uIpPort;
    // The length read here is the size of the node's array, so it has to stay equal to the
    // object's domain field or the fields behind it would be read from wrong offsets. The last
    // character position is kept for the NUL.
    vCopyText(node->acDomain, r.sFixed(sizeof node->acDomain));
    node->uTextHeader = r.u8();
    node->uCrLf = r.u8();
    node->uByteCount = r.u16();
    node->uCrc = r.u16();
    r.u8();
    const uint8_t spare2 = r.u8();
    node->uSourcePort = r.u16();
    // The second spare byte adds framing bits to the path: any nonzero value sets 0x08, and bit 1
    // sets 0x10 too. Path 1 with a spare value of 2 becomes 0x19.
    if (spare2) mode |= UDP_MODE_FRAMED;
    if (spare2 & 2) mode |= UDP_MODE_FRAMED2;
    node->uMode = mode;
    // The object has no buffer size, so each gateway gets this fixed one.
    node->lBufSize = 1024;
}

void vSetupUdpPort(char* name, const uint8_t* object, size_t objectSize, UdpPortNode* node) {
    ByteReader r(object, objectSize);
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 6));
    node->lBufSize = r.i16();
    node->lDemark = r.i16();
    node->lMaskOut = r.i16();
    const int32_t count = r.i32();
    // Unlike a terminal server's table, this one has no response time-out, so the flags show only
    // an odd demarcation timer and the presence of Linux devices.
    uint32_t flags = (node->lDemark & 1) ? TSP_FLAG_DEMARK : 0;
    const uint32_t n = uPortBytes("UdpPort", node->uNumber, count, objectSize, MCPORT_FIXED);
    for (uint32_t k = 0; k < n; ++k) {
        const uint8_t b = object[MCPORT_FIXED + k];
        if (b & 0x80) flags |= TSP_FLAG_TTYS;
        node->ports[k].lPort = lRemapPort(b & 0x7F);
    }
    node->uPortCount = n;
    node->uFlags = flags;
}

void vSetupMux(char* name, const uint8_t* object, size_t objectSize, MuxNode* node) {
    ByteReader r(object, objectSize);
    node->uNumber = static_cast<uint32_t>(lNameNumber(name, 8));
    r.i16();  // service
    // The port field is a word, but its low byte alone is used: bit 7 becomes MUX_FLAG_TTY and the
    // other seven bits are renumbered.
    const uint8_t port = static_cast<uint8_t>(r.u16());
    node->uPort = static_cast<uint32_t>(lRemapPort(port & 0x7F));
    node->lReserved = -1;
    node->lBufSize = r.i16();
    node->lDemark = r.i16();
    node->lTxDelay = r.i16();
    node->uFlags = (port & 0x80) ? MUX_FLAG_TTY : 0;
    const uint32_t bytes = r.u32();
    // The table word counts bytes, 76 for each host, and a partial host at the end is dropped. The
    // count is cut first to what the object holds, then to the node's array, before the loop
    // relies on it for both.
    uint32_t n = bytes / MUX_DEVICE;
    const size_t fit = objectSize > MUX_FIXED ? (objectSize - MUX_FIXED) / MUX_DEVICE : 0;
    if (n > fit) {
        vReportError("ERROR: MuxManager%02u announces %u host ports, the object holds %zu\n", node->uNumber, n, fit);
        n = static_cast<uint32_t>(fit);
    }
    if (n > MUX_MAX_HOSTS) {
        vReportError("ERROR: MuxManager%02u lists %u host ports, %zu kept\n", node->uNumber, n, MUX_MAX_HOSTS);
        n = static_cast<uint32_t>(MUX_MAX_HOSTS);
    }
    for (uint32_t k = 0; k < n; ++k) {
        // Each host gets a reader of its own at a fixed stride, so bytes left unread at the end of
        // one record do not shift the next.
        ByteReader d(object + MUX_FIXED + k * MUX_DEVICE, MUX_DEVICE);
        MuxHost& h = node->hosts[k];
        // A Linux serial device's bit 7 goes, as on the shared port, so the
        // host port is found among the serial ports.
        h.uPort = static_cast<uint32_t>(lRemapPort(d.u8() & 0x7F));
        h.lReserved = -1;
        h.uProtocol = d.u8();
        h.uPosition = d.u8();
        h.uMin = d.u8();
        h.uMax = d.u8();
        h.uBufLen = d.u16();
        vCopyText(h.acComment, d.sFixed(67));
    }
    node->uHostCount = n;
}

}  // namespace uff
