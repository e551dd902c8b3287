// Datagrams to and from a Prot-family RTU on a network circuit: one UDP
// socket per RTU, bound to any local port on first use, the RTU's first
// address as the only peer it listens to.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "prot.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/net_socket.hpp"

namespace prot {

namespace {
uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }
}  // namespace

// Opens the socket on the first send and keeps it in p->iHandle for later ones, returning 0 or -1.
// On this circuit lSemOrCountdown holds the idle value, whereas the serial receiver releases it as
// a semaphore.
int iUdpSend(RtuNode* p, const uint8_t* pFrame, size_t n) {
    ProtRtu& pr = xProt(p);
    if (p->iHandle < 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Opening UDP Socket");
        saltrune::net::UdpOptions opt;
        opt.bBind = true;  // any local port
        saltrune::net::UdpStep eFailed = saltrune::net::UdpStep::None;
        const int fd = saltrune::net::iUdpOpen(opt, &eFailed);
        // eFailed separates a socket that could not be created from the other failures, which are
        // logged as a bind error.
        if (fd < 0 && eFailed == saltrune::net::UdpStep::Socket) {
            vVxDiagLog(uCat(p, DIAG_ERROR), "Unable to creat UDP Socket for RTU %d", p->lAddress);
            return -1;
        }
        if (fd < 0) {
            vVxDiagLog(DIAG_ERROR, "can't bind local address %m");
            return -1;
        }
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Opening UDP Router=%d", fd);
        // The descriptor is not yet stored in p->iHandle, so it must be closed here or it would
        // leak.
        if (p->tcp.addresses.empty()) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Connection to RTU %d failed", p->lAddress);
            ::close(fd);
            return -1;
        }
        const auto& a = p->tcp.addresses[0];
        pr.addr = saltrune::net::xIpv4(a.ip, static_cast<uint16_t>(a.port & 0xFFFF));
        vVxDiagLog(DIAG_DISPLAY, "IP is %d.%d.%d.%d", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Attempting connection %d to RTU %d", 0, p->lAddress);
        // Stored only once the peer address is set. Each earlier failure leaves the handle
        // negative, and the next send starts the opening again.
        p->iHandle = fd;
    }
    // The second word of the record, as the status shows it.
    if (p->pCircuit) p->pCircuit->lSemOrCountdown = static_cast<int32_t>(p->tcp.idle);
    const ssize_t k = ::sendto(p->iHandle, pFrame, n, 0, reinterpret_cast<const sockaddr*>(&pr.addr), sizeof pr.addr);
    if (k != static_cast<ssize_t>(n)) {
        vVxDiagLog(DIAG_STATUS, "ERROR sending %d vs %d %m", static_cast<int>(n), static_cast<int>(k));
        master::vDumpFrame(p, uCat(p, DIAG_DUMP), pFrame, n);
        // A short count is turned into -1, so a caller does not take it for success.
        return k < 0 ? static_cast<int>(k) : -1;
    }
    return 0;
}

// Returns the datagram's length, 0 when there was nothing to take after all, and -1 for a timeout,
// an error or another sender. An empty datagram from the RTU also gives 0.
int iUdpRecv(RtuNode* p, uint8_t* pOut, size_t uMax) {
    if (p->iHandle < 0) {
        vVxDiagLog(uCat(p, DIAG_ERROR), "Receive requested on closed connection to RTU %d", p->lAddress);
        return -1;
    }
    const ProtRtu& pr = xProt(p);
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Calling Select for port %d", p->iHandle);
    const master::LineIo& io = master::xLineIo(p);
    const int w = io.iWait(p->iHandle, p->params.lTimeout);
    if (w <= 0) {
        // The callers' -1 tells no reason; the RTU's down line needs one.
        if (w == 0) master::vNoteFault(p, master::LinkFault::NoAnswer, p->params.lTimeout);
        else master::vNoteFault(p, master::LinkFault::SocketError, errno);
        return -1;
    }
    struct sockaddr_in from{};
    socklen_t uFrom = sizeof from;
    // A socket reported ready may still have nothing to deliver, for instance when the system
    // drops a datagram with a bad checksum. MSG_DONTWAIT keeps the call from blocking past the
    // timeout then. A datagram longer than uMax is cut to fit.
    ssize_t k = ::recvfrom(p->iHandle, pOut, uMax, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &uFrom);
    if (k < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        master::vNoteFault(p, errno == ECONNREFUSED ? master::LinkFault::Refused : master::LinkFault::SocketError,
                           errno);
        vVxDiagLog(uCat(p, DIAG_ERROR), "Failed reading from RTU %d, closing connection", p->lAddress);
        return -1;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "REceived %d bytes from", static_cast<int>(k));
    if (k > 1) master::vDumpFrame(p, uCat(p, DIAG_DUMP), pOut, static_cast<size_t>(k));
    // Address and port are compared in network byte order on both sides, so no conversion is
    // needed. The bytes are already in pOut by now, so a caller must ignore the buffer on -1. Such
    // a datagram ends this receive; the wait is not resumed.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != pr.addr.sin_addr.s_addr ||
        from.sin_port != pr.addr.sin_port) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Datagram from %s:%d is not RTU %d's", inet_ntoa(from.sin_addr),
                   ntohs(from.sin_port), p->lAddress);
        return -1;
    }
    return static_cast<int>(k);
}

}  // namespace prot
