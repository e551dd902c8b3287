// BACnet/IP: the UDP socket, the BVLC header of every datagram, the
// environment settings and the registration as a foreign device.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bacnet.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/net_socket.hpp"

namespace bacnet {

namespace {

// Carries NPDUs over UDP: outgoing ones get a four-octet BVLC header, incoming datagrams are
// checked and stripped of it. All functions share the one g_link, which dlenv_init must fill
// before traffic can flow. bvlc_send_pdu picks unicast, local broadcast or distribution through
// the BBMD and hands the frame to iSendRaw, which uses the socket or, if one is set, the sink.
// bvlc_receive waits on the socket, lets bvlc_decode find the NPDU and reports the sender as a
// six-octet MAC. bvlc_maintenance_timer has to be called regularly with the elapsed seconds, or
// the foreign-device registration runs out.
constexpr uint8_t kBvlcType = 0x81;
constexpr uint8_t BVLC_RESULT = 0x00;
constexpr uint8_t BVLC_REGISTER_FOREIGN_DEVICE = 0x05;
constexpr uint8_t BVLC_FORWARDED_NPDU = 0x04;
constexpr uint8_t BVLC_DISTRIBUTE_BROADCAST = 0x09;
constexpr uint8_t BVLC_ORIGINAL_UNICAST = 0x0A;
constexpr uint8_t BVLC_ORIGINAL_BROADCAST = 0x0B;

// State of the single link. The in_addr members and bbmd_addr are in network byte order, while
// port is in host order and needs htons on its way into a sockaddr.
struct Link {
    int fd = -1;
    uint16_t port = DEFAULT_PORT;  // host order
    in_addr own{};
    in_addr broadcast{};
    // Foreign-device registration.
    bool bbmd = false;
    sockaddr_in bbmd_addr{};
    uint16_t ttl = 0;
    // Seconds since the last registration attempt, counted up by bvlc_maintenance_timer and reset
    // by vRegister.
    uint32_t since_register = 0;
    // When set, it takes the outgoing datagrams in place of the socket.
    DatagramSink sink = nullptr;
};
Link g_link;

// The address goes in as it is, being in network order already; only the port is swapped. Port
// 47808 ends up as the octets BA C0.
void vToMac(Address& a, in_addr ip, uint16_t port) {
    a = Address{};
    a.mac_len = 6;
    std::memcpy(a.mac, &ip.s_addr, 4);
    const uint16_t be = htons(port);
    std::memcpy(a.mac + 4, &be, 2);
}

// With a name, only that interface counts and one pass is enough. Without one, the first pass
// skips loopback interfaces and the second accepts them. When nothing matches, own and bcast are
// left untouched.
bool bFindInterface(const char* want, in_addr& own, in_addr& bcast) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool bFound = false;
    for (int pass = 0; pass < 2 && !bFound; ++pass) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
            if (want && *want) {
                if (std::strcmp(i->ifa_name, want) != 0) continue;
            } else if (pass == 0 && (i->ifa_flags & IFF_LOOPBACK)) {
                continue;  // the loopback only when there is nothing else
            }
            own = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
            in_addr mask{};
            if (i->ifa_netmask) mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr;
            // Without a broadcast address from the system it is computed from the mask: with a /24
            // mask the last octet becomes 255. A missing mask stays zero and gives all ones.
            if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
                bcast = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
            else
                bcast.s_addr = own.s_addr | ~mask.s_addr;
            bFound = true;
            break;
        }
        if (want && *want) break;
    }
    freeifaddrs(list);
    return bFound;
}

// Base 0 accepts decimal, 0x hexadecimal and a leading 0 as octal, so "010" is 8. Trailing
// characters make the whole value fall back to dflt. Range checks are left to the caller.
long lEnv(const char* name, long dflt) {
    const char* s = std::getenv(name);
    if (!s || !*s) return dflt;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 0);
    return end != s && *end == 0 ? v : dflt;
}

// A dotted address is taken directly; only a name goes to the resolver, which may block. The first
// IPv4 result wins.
bool bResolve(const char* host, in_addr& out) {
    if (inet_pton(AF_INET, host, &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Returns the octets sent or -1. The sink is asked before the socket, so it works with no
// descriptor open.
int iSendRaw(const sockaddr_in& to, const uint8_t* p, size_t n) {
    if (g_link.sink) {
        Address a;
        vToMac(a, to.sin_addr, ntohs(to.sin_port));
        g_link.sink(a, p, n);
        return static_cast<int>(n);
    }
    if (g_link.fd < 0) return -1;
    const ssize_t k = sendto(g_link.fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return k == static_cast<ssize_t>(n) ? static_cast<int>(k) : -1;
}

void vRegister() {
    uint8_t buf[6];
    const size_t n = bvlc_encode_register_foreign_device(buf, sizeof buf, g_link.ttl);
    if (iSendRaw(g_link.bbmd_addr, buf, n) < 0)
        saltrune::vDiagLogEach(DIAG_STATUS, "BACnet: Register-Foreign-Device to the BBMD failed: %m");
    // Restarted after a failed send too, so the next attempt waits for the next half of the ttl.
    g_link.since_register = 0;
}

}  // namespace

size_t bvlc_encode_register_foreign_device(uint8_t* p, size_t n, uint16_t ttl) {
    Encoder e(p, n);
    e.u8(kBvlcType);
    e.u8(BVLC_REGISTER_FOREIGN_DEVICE);
    // The BVLC length counts the whole datagram, these four header octets included. A ttl of 60000
    // gives 81 05 00 06 EA 60.
    e.u16be(6);
    e.u16be(ttl);
    return e.bOk() ? e.uPos() : 0;
}

// Copies no payload: npdu_offset and npdu_len point into the caller's buffer, which must outlive
// the use of f.
bool bvlc_decode(const uint8_t* p, size_t n, BvlcFrame& f) {
    f = BvlcFrame{};
    saltrune::ByteReader r(p, n);
    if (r.u8() != kBvlcType) return false;
    f.function = r.u8();
    const uint16_t len = r.u16be();
    // The announced length is the datagram's; anything else is refused.
    if (!r.bOk() || len != n) return false;
    switch (f.function) {
    case BVLC_RESULT:
        f.result_code = r.u16be();
        return r.bOk() && r.uLeft() == 0;
    case BVLC_ORIGINAL_UNICAST:
    case BVLC_ORIGINAL_BROADCAST:
        f.npdu_offset = 4;
        // Cannot wrap, because the header reads above succeeded and n is therefore at least 4. A
        // bare header without an NPDU is refused.
        f.npdu_len = n - 4;
        return f.npdu_len > 0;
    case BVLC_FORWARDED_NPDU:
        // The original sender's six octets sit between header and NPDU, which moves the NPDU to
        // offset 10.
        if (!r.bBytes(f.origin, 6)) return false;
        f.has_origin = true;
        f.npdu_offset = 10;
        f.npdu_len = n - 10;
        return f.npdu_len > 0;
    default:
        return true;  // BBMD functions: nothing for a client
    }
}

bool bip_valid() { return g_link.sink != nullptr || g_link.fd >= 0; }
// Has to be set before dlenv_init if no socket is to be opened.
void bip_set_sink(DatagramSink s) { g_link.sink = s; }

void bip_get_my_address(Address& a) { vToMac(a, g_link.own, g_link.port); }

void bip_get_broadcast_address(Address& a) {
    vToMac(a, g_link.broadcast, g_link.port);
    // Makes npdu_encode write the global broadcast destination, while the MAC holds the local
    // broadcast address that bvlc_send_pdu recognises.
    a.net = 0xFFFF;  // every network
}

void bip_cleanup() {
    if (g_link.fd >= 0) close(g_link.fd);
    g_link.fd = -1;
}

bool dlenv_init() {
    const long port = lEnv("BACNET_IP_PORT", DEFAULT_PORT);
    g_link.port = port > 0 && port <= 0xFFFF ? static_cast<uint16_t>(port) : DEFAULT_PORT;
    const long timeout = lEnv("BACNET_APDU_TIMEOUT", 3000);
    // Clamped to 16 bits, so 70000 becomes 65535. Zero or a negative value leaves the current
    // timeout alone.
    if (timeout > 0) apdu_timeout_set(static_cast<uint16_t>(timeout > 0xFFFF ? 0xFFFF : timeout));
    const long invoke = lEnv("BACNET_INVOKE_ID", 1);
    // Id 0 is excluded because the send functions return it for "nothing sent".
    tsm_init(static_cast<uint8_t>(invoke > 0 && invoke < 256 ? invoke : 1));

    const char* iface = std::getenv("BACNET_IFACE");
    if (!bFindInterface(iface, g_link.own, g_link.broadcast)) {
        if (iface && *iface) saltrune::vDiagLogEach(DIAG_STATUS, "BACnet: interface %s has no IPv4 address", iface);
        // A missing interface does not end the setup; the link goes on with loopback as its own
        // address.
        g_link.own.s_addr = htonl(INADDR_LOOPBACK);
        g_link.broadcast.s_addr = htonl(INADDR_BROADCAST);
    }
    // With a sink the setup ends here: no socket is opened and the BBMD variables are not read.
    if (g_link.sink) return true;
    // Closes the socket of an earlier call before the port is bound again.
    bip_cleanup();
    saltrune::net::UdpOptions opt;
    opt.bBind = true;
    opt.wLocalPort = g_link.port;
    opt.bReuseAddr = true;
    opt.bBroadcast = true;
    saltrune::net::UdpStep eFailed = saltrune::net::UdpStep::None;
    const int fd = saltrune::net::iUdpOpen(opt, &eFailed);
    if (fd < 0 && eFailed == saltrune::net::UdpStep::Socket) {
        saltrune::vDiagLogEach(DIAG_ERROR, "BACnet/IP socket could not be opened: %m");
        return false;
    }
    if (fd < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "BACnet/IP socket could not be bound to UDP port %u: %m", g_link.port);
        return false;
    }
    g_link.fd = fd;
    char own[INET_ADDRSTRLEN] = {}, bc[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &g_link.own, own, sizeof own);
    inet_ntop(AF_INET, &g_link.broadcast, bc, sizeof bc);
    vVxDiagLog(DIAG_DISPLAY, "BACnet/IP on %s:%u, broadcasts to %s", own, g_link.port, bc);

    // Cleared first, so that a repeated setup without a usable BBMD address ends the
    // foreign-device mode.
    g_link.bbmd = false;
    if (const char* bbmd = std::getenv("BACNET_BBMD_ADDRESS"); bbmd && *bbmd) {
        in_addr a{};
        if (!bResolve(bbmd, a)) {
            saltrune::vDiagLogEach(DIAG_ERROR, "BACnet: BBMD address %s not known", bbmd);
        } else {
            const long bport = lEnv("BACNET_BBMD_PORT", DEFAULT_PORT);
            long ttl = lEnv("BACNET_BBMD_TIMETOLIVE", 60000);
            // The registration carries the ttl in 16 bits, hence the range 1 to 65535 seconds.
            if (ttl > 0xFFFF) ttl = 0xFFFF;
            if (ttl < 1) ttl = 1;
            g_link.bbmd_addr = sockaddr_in{};
            g_link.bbmd_addr.sin_family = AF_INET;
            g_link.bbmd_addr.sin_addr = a;
            g_link.bbmd_addr.sin_port = htons(static_cast<uint16_t>(bport > 0 && bport <= 0xFFFF ? bport : DEFAULT_PORT));
            g_link.ttl = static_cast<uint16_t>(ttl);
            g_link.bbmd = true;
            // Comes last because it reads bbmd_addr and ttl and sends through the descriptor
            // stored above.
            vRegister();
        }
    }
    return true;
}

void bvlc_maintenance_timer(uint32_t seconds) {
    if (!g_link.bbmd) return;
    g_link.since_register += seconds;
    // Again well before the BBMD drops the entry (its grace is 30 s more).
    if (g_link.since_register >= (g_link.ttl > 1 ? g_link.ttl / 2u : 1u)) vRegister();
}

int bvlc_send_pdu(const Address& dest, const uint8_t* npdu, size_t len) {
    if (len + 4 > MAX_MPDU) return -1;
    uint8_t buf[MAX_MPDU];
    // An empty MAC or the broadcast IP address counts as a broadcast; the port in the MAC is not
    // compared.
    const bool bBroadcast = dest.mac_len == 0 || (dest.mac_len == 6 && std::memcmp(dest.mac, &g_link.broadcast.s_addr, 4) == 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    uint8_t function = BVLC_ORIGINAL_UNICAST;
    if (bBroadcast) {
        if (g_link.bbmd) {
            // A foreign device's local broadcast would not reach the BACnet network, so the BBMD
            // gets the frame and spreads it.
            function = BVLC_DISTRIBUTE_BROADCAST;
            to = g_link.bbmd_addr;
        } else {
            function = BVLC_ORIGINAL_BROADCAST;
            to.sin_addr = g_link.broadcast;
            to.sin_port = htons(g_link.port);
        }
    } else {
        if (dest.mac_len != 6) return -1;
        std::memcpy(&to.sin_addr.s_addr, dest.mac, 4);
        std::memcpy(&to.sin_port, dest.mac + 4, 2);
    }
    Encoder e(buf, sizeof buf);
    e.u8(kBvlcType);
    e.u8(function);
    e.u16be(static_cast<uint16_t>(len + 4));
    e.bBytes(npdu, len);
    if (!e.bOk()) return -1;
    return iSendRaw(to, buf, e.uPos());
}

// Returns the NPDU length, or 0 for a timeout, an error or a dropped frame alike; 0 therefore does
// not prove that the socket is empty.
size_t bvlc_receive(Address* src, uint8_t* pdu, size_t max, unsigned timeout_ms) {
    if (g_link.fd < 0) return 0;
    pollfd pf{g_link.fd, POLLIN, 0};
    const int k = poll(&pf, 1, static_cast<int>(timeout_ms));
    if (k <= 0 || !(pf.revents & POLLIN)) return 0;
    uint8_t buf[MAX_MPDU];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // Linux can report a datagram in poll and then discard it, so the read must not block. A
    // datagram longer than buf is cut off and then fails the length check in bvlc_decode.
    const ssize_t n = recvfrom(g_link.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return 0;
    // Our own broadcasts come back to us.
    if (from.sin_addr.s_addr == g_link.own.s_addr && ntohs(from.sin_port) == g_link.port) return 0;
    BvlcFrame f;
    if (!bvlc_decode(buf, static_cast<size_t>(n), f)) return 0;
    if (f.function == BVLC_RESULT) {
        if (f.result_code != 0) saltrune::vDiagLogEach(DIAG_STATUS, "BACnet: BVLC-Result %u from the BBMD", f.result_code);
        return 0;
    }
    if (f.npdu_len == 0 || f.npdu_len > max) return 0;
    Address a;
    vToMac(a, from.sin_addr, ntohs(from.sin_port));
    if (f.has_origin) {
        // A forwarded frame comes from the BBMD's address. The origin replaces it so that replies
        // go straight to the device that sent the NPDU.
        std::memcpy(a.mac, f.origin, 6);
        Address me;
        bip_get_my_address(me);
        // Our own broadcast, handed back by the BBMD, which the sender check above cannot detect.
        if (std::memcmp(a.mac, me.mac, 6) == 0) return 0;
    }
    if (src) *src = a;
    std::memcpy(pdu, buf + f.npdu_offset, f.npdu_len);
    return f.npdu_len;
}

}  // namespace bacnet
