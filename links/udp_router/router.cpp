/*
 * Turns a configuration block into one input and a list of output interface states, opens a UDP
 * socket for each, and sends every received datagram on to the outputs that accept it. The steps
 * build on each other through the shared Router: bConfigUdpRouter fills the states, iOpenUdpRouter
 * gives them sockets and marks outputs up or down, and vForward then reads those marks for each
 * datagram. eDecide makes the choice per output without side effects, so vForward does the sending
 * and logging. Addresses are held in network byte order throughout, ports in host order until a
 * sockaddr is built.
 */
#include "router.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace udprtr {

namespace {

// A line for the start-up log file and the diagnostic log alike.
// Every datagram forwarded to a network that is away fails its send.
saltrune::DiagRate g_xSendto("udprtr.sendto");

void vBoth(std::FILE* f, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
// The text is cut at 511 characters. The file gets it with its newlines, while the diagnostic log
// gets it without trailing ones and without one leading newline, so "\nOutput Interface:\n" is
// logged as "Output Interface:". A null f skips only the file.
void vBoth(std::FILE* f, const char* sFormat, ...) {
    char s[512];
    va_list ap;
    va_start(ap, sFormat);
    std::vsnprintf(s, sizeof s, sFormat, ap);
    va_end(ap);
    if (f) std::fputs(s, f);
    size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == '\n') s[--n] = 0;
    vVxDiagLog(DIAG_STATUS, "%s", n && s[0] == '\n' ? s + 1 : s);
}

void vFile(std::FILE* f, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
void vFile(std::FILE* f, const char* sFormat, ...) {
    if (!f) return;
    va_list ap;
    va_start(ap, sFormat);
    std::vfprintf(f, sFormat, ap);
    va_end(ap);
}

// The configured texts are fixed fields: at most 15 characters are taken.
std::string sField(const char* p, size_t n) { return std::string(p, strnlen(p, n - 1)); }

uint32_t uDotted(const char* p, size_t n) {
    in_addr a{};
    return inet_pton(AF_INET, sField(p, n).c_str(), &a) == 1 ? a.s_addr : 0;
}

std::string sAddr(uint32_t uNet) {
    char s[INET_ADDRSTRLEN] = "";
    in_addr a{uNet};
    inet_ntop(AF_INET, &a, s, sizeof s);
    return s;
}

// Order matters: the address lookup uses the name just stored in s, and the multicast flag is
// derived from the parsed uAddr. The port keeps its low 16 bits, so 65537 becomes 1.
void vFill(UdpIfaceState& s, const char* acName, const char* acAddr, int32_t lPort) {
    std::snprintf(s.acName, sizeof s.acName, "%s", sField(acName, 16).c_str());
    s.uOwnAddr = xGetIfaceIpAddress(s.acName);
    s.uAddr = uDotted(acAddr, 16);
    s.wPort = static_cast<uint16_t>(lPort);
    s.fMulticast = fIsMcastAddr(s.uAddr);
}

}  // namespace

// Returns 255 to drop and 0 to pass. Modes 1 to 6 name the lengths that are dropped: mode 3 with
// value 100 drops 99 bytes and passes 100. Modes 7 to 12 work the other way round and name the
// byte that is kept. Any other mode passes everything.
uint8_t fFilterPacket(const uint8_t* pPacket, size_t uLen, uint16_t wFilter, uint16_t wValue) {
    const uint16_t L = static_cast<uint16_t>(uLen);
    const uint16_t V = wValue;
    bool bDrop = false;
    switch (wFilter) {
    case 1: bDrop = L == V; break;
    case 2: bDrop = L != V; break;
    case 3: bDrop = L < V; break;
    case 4: bDrop = L <= V; break;
    case 5: bDrop = L > V; break;
    case 6: bDrop = L >= V; break;
    case 7: case 8: case 9: case 10: case 11: case 12: {
        const size_t k = static_cast<size_t>(wFilter - 7);
        // The length test must come first, as it keeps the index inside the datagram. Mode 9 with
        // value 3 looks at pPacket[2]: a 2-byte datagram is dropped unread, a longer one passes
        // only if that byte is 3.
        bDrop = uLen <= k || pPacket[k] != V;
        break;
    }
    default: break;
    }
    return bDrop ? 255 : 0;
}

uint8_t fIsMcastAddr(uint32_t uAddrNet) {
    const uint32_t a = ntohl(uAddrNet) >> 24;
    return a >= 224 && a <= 239 ? 255 : 0;
}

// The socket serves only as a handle for the ioctl and carries no traffic. The result is 0 when
// the interface does not exist or has no IPv4 address.
uint32_t xGetIfaceIpAddress(const char* sName) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", sName);
    uint32_t u = 0;
    if (ioctl(s, SIOCGIFADDR, &ifr) == 0 && ifr.ifr_addr.sa_family == AF_INET)
        u = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr;
    close(s);
    return u;
}

// The masks print the values as bConfigUdpRouter narrows them, not as they were configured, so the
// log shows what is really in effect.
void vLogConfiguration(const saltrune::UdpRouterConfig& c, std::FILE* f) {
    vBoth(f, "UDP Router Configuration Parameters\n");
    vBoth(f, "------------------------------------\n");
    vBoth(f, "Input Interface:\n");
    vBoth(f, "Interface Name: %s\n", sField(c.acIface, 16).c_str());
    vBoth(f, "IP Address: %s\n", sField(c.acAddress, 16).c_str());
    vBoth(f, "Port: %d\n", c.lPort & 0xFFFF);
    vBoth(f, "Allow Forward Back: %d\n", c.lForwardBack & 0xFF);
    vBoth(f, "Output Interfaces: %d\n", static_cast<int>(c.outputs.size()));
    for (const auto& o : c.outputs) {
        vBoth(f, "\nOutput Interface:\n");
        vBoth(f, "Interface Name: %s\n", sField(o.acIface, 16).c_str());
        vBoth(f, "IP Address: %s\n", sField(o.acAddress, 16).c_str());
        vBoth(f, "Port: %d\n", o.lPort & 0xFFFF);
        vBoth(f, "Multicast TTL: %d\n", o.lTtl & 0xFFFF);
        vBoth(f, "Packet Filter: %d\n", o.lFilter & 0xFFFF);
        vBoth(f, "Mask Packet Size: %d\n", o.lFilterValue & 0xFFFF);
    }
    vFile(f, "------------------------------------\n\n");
}

bool bConfigUdpRouter(const uint8_t* p, size_t n, Router& r, std::FILE* f) {
    if (n < 44) {
        vBoth(f, "Failed to read configuration file\n");
        return false;
    }
    saltrune::ByteReader rd(p, n);
    if (!r.cfg.bReadBody(rd)) {
        vFile(f, "Failed to read configuration file\n");
        vVxDiagLog(DIAG_STATUS, "Failed to read configuration file Line 387\n");
        return false;
    }
    vLogConfiguration(r.cfg, f);
    r.fForwardBack = static_cast<uint8_t>(r.cfg.lForwardBack & 0xFF);
    // Starting from a fresh state leaves fOutput at its default, which is how iOpenIfaceSocket
    // tells the input from the outputs.
    r.in = UdpIfaceState{};
    vFill(r.in, r.cfg.acIface, r.cfg.acAddress, r.cfg.lPort);
    r.out.assign(r.cfg.outputs.size(), UdpIfaceState{});
    for (size_t k = 0; k < r.out.size(); ++k) {
        const auto& o = r.cfg.outputs[k];
        UdpIfaceState& s = r.out[k];
        vFill(s, o.acIface, o.acAddress, o.lPort);
        s.wTtl = static_cast<uint16_t>(o.lTtl);
        s.fOutput = 1;
        s.wFilter = static_cast<uint16_t>(o.lFilter);
        s.wFilterValue = static_cast<uint16_t>(o.lFilterValue);
    }
    return true;
}

// Returns 0 with the descriptor stored in s.iSocket, or -1 with s.iSocket untouched. From the
// first option on, each failure that ends the call goes through fail, which closes the descriptor
// so it cannot leak.
int iOpenIfaceSocket(UdpIfaceState& s, std::FILE* f) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        vBoth(f, "Error opening UDP socket for the %s interface", s.acName);
        return -1;
    }
    vBoth(f, "UDP socket %d opened on %s\n", fd, s.acName);
    auto fail = [&] {
        close(fd);
        return -1;
    };
    if (std::strcmp(s.acName, "lo") != 0) {
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, s.acName, static_cast<socklen_t>(std::strlen(s.acName) + 1)) != 0) {
            vFile(f, "Error binding socket to %s errno=%d\n", s.acName, errno);
            return fail();
        }
        vFile(f, "Socket %d bound to %s (%s)\n", fd, s.acName, sAddr(s.uOwnAddr).c_str());
    }
    // On Linux this option acts on the sending side: it keeps datagrams sent to a group from being
    // delivered back to this host, where the input could receive and forward them again.
    if (s.fMulticast) {
        const uint8_t bOff = 0;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &bOff, sizeof bOff) != 0) {
            vBoth(f, "Error disabling multicast loopback option errno=%d\n", errno);
            return fail();
        }
        vBoth(f, "Multicast loopback on socket %d disabled\n", fd);
    }
    if (!s.fOutput) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Only the port is bound here. A socket bound to the interface's own unicast address would
        // not receive datagrams sent to a multicast group or a broadcast address.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(s.wPort);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            vBoth(f, "Error binding socket to a port errno=%d\n", errno);
            return fail();
        }
        vBoth(f, "Socket %d bound to port=%d (%s)\n", fd, s.wPort, s.acName);
        if (s.fMulticast) {
            ip_mreq m{};
            m.imr_multiaddr.s_addr = s.uAddr;
            // The interface is chosen by its address, so it has to be known by now; with 0 the
            // kernel picks the interface itself.
            m.imr_interface.s_addr = s.uOwnAddr;
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
                vBoth(f, "Error joining multicast group %s on interface %s\n", sAddr(s.uAddr).c_str(), s.acName);
                return fail();
            }
            vBoth(f, "Joined multicast group %s on %s\n", sAddr(s.uAddr).c_str(), s.acName);
        }
        // The receive wakes now and then, so a stop is seen.
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    } else if (s.wTtl != 0) {
        // A TTL of 0 skips this whole branch: the socket keeps the system's multicast TTL and does
        // not get SO_BROADCAST, without which sends to a broadcast address are refused. Linux
        // rejects a TTL above 255, and the output then fails to open.
        const int iTtl = s.wTtl;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &iTtl, sizeof iTtl) != 0) {
            vFile(f, "Error setting multicast TTL errno=%d\n", errno);
            return fail();
        }
        vFile(f, "Multicast TTL on %s is set to %d\n", s.acName, s.wTtl);
        const int iOn = 1;
        // A failure here is only logged, since unicast and multicast sends work without the
        // option.
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &iOn, sizeof iOn) != 0)
            vVxDiagLog(DIAG_STATUS, "Error setting broadcast: %m");
        else
            vVxDiagLog(DIAG_DISPLAY, "Success setting broadcast");
    }
    s.iSocket = fd;
    return 0;
}

// Returns 0 when everything opened, 1 when some outputs failed, and -1 when the input or every
// output failed. With three outputs, one failure gives 1 and three give -1; an empty output list
// gives 0.
int iOpenUdpRouter(Router& r, std::FILE* f) {
    vBoth(f, "-- Configuring UDP intput on %s --\n", r.in.acName);
    if (iOpenIfaceSocket(r.in, f) != 0) return -1;
    size_t uFailed = 0;
    for (UdpIfaceState& o : r.out) {
        vBoth(f, "-- Configuring UDP output on %s --\n", o.acName);
        if (iOpenIfaceSocket(o, f) == 0) {
            o.fUp = 255;
        } else {
            o.fUp = 0;
            ++uFailed;
        }
    }
    if (uFailed == 0) return 0;
    return uFailed < r.out.size() ? 1 : -1;
}

// The order decides which reason is reported: a datagram that the filter rejects counts as
// Filtered even if the output is down. Back compares the interfaces' own addresses, not their
// names, and applies only while fForwardBack is 0.
Verdict eDecide(const Router& r, const UdpIfaceState& o, const uint8_t* p, size_t n) {
    if (fFilterPacket(p, n, o.wFilter, o.wFilterValue) == 255) return Verdict::Filtered;
    if (!o.fUp) return Verdict::Down;
    if (o.uOwnAddr == r.in.uOwnAddr && r.fForwardBack == 0) return Verdict::Back;
    return Verdict::Send;
}

// Counts every cut datagram but returns true at most once per CUT_LINE_MS; bLogged lets the first
// one through whatever the clock reads. The caller must clear uUnlogged after logging. Two cuts
// held back after a line make the next line report 3, itself included.
bool bCountCut(CutCount& c, long lNowMs) {
    ++c.uTotal;
    ++c.uUnlogged;
    if (c.bLogged && lNowMs - c.lLastLineMs < CUT_LINE_MS) return false;
    c.bLogged = true;
    c.lLastLineMs = lNowMs;
    return true;
}

// n is the number of bytes held in r.packet and uReal the length on the wire. A datagram with
// uReal above n is still forwarded, as its first n bytes, and the filters also judge it by n.
void vForward(Router& r, size_t n, size_t uReal, long lNowMs) {
    const uint8_t* p = r.packet.data();
    if (uReal > n && bCountCut(r.cut, lNowMs)) {
        vVxDiagLog(DIAG_ERROR,
                   "datagram of %zu bytes from %s is longer than %zu, forwarded cut "
                   "(%llu cut since the last line, %llu in all)",
                   uReal, r.in.acName, n, static_cast<unsigned long long>(r.cut.uUnlogged),
                   static_cast<unsigned long long>(r.cut.uTotal));
        r.cut.uUnlogged = 0;
    }
    for (UdpIfaceState& o : r.out) {
        switch (eDecide(r, o, p, n)) {
        case Verdict::Filtered:
            vVxDiagLog(DIAG_DISPLAY, "packet to %s (size=%d) dropped", o.acName, static_cast<int>(n));
            break;
        case Verdict::Down: vVxDiagLog(DIAG_DISPLAY, "%s is down, packet dropped", o.acName); break;
        case Verdict::Back:
            vVxDiagLog(DIAG_DISPLAY, "Forwarding back to input interface is prohibited, packet dropped");
            break;
        case Verdict::Send: {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = o.uAddr;
            a.sin_port = htons(o.wPort);
            // A failed send is logged at a limited rate and the loop goes on, so one unreachable
            // network does not keep the datagram from the remaining outputs.
            const ssize_t w = sendto(o.iSocket, p, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            if (w < 0)
                saltrune::vDiagLogRated(g_xSendto, DIAG_ERROR, "sendto call has failed (errno=%d): %m", errno);
            else
                vVxDiagLog(DIAG_DISPLAY, "%d bytes forwarded to %s (ip=%s, port=%d)", static_cast<int>(w), o.acName,
                           sAddr(o.uAddr).c_str(), o.wPort);
            break;
        }
        }
    }
}

}  // namespace udprtr
