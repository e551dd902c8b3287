// MC frames as UDP datagrams (a MELSEC UDP RTU): one socket per RTU,
// connected to the first address of its table (the next one after a
// failure), so that the kernel takes datagrams of that peer only. Each
// datagram holds one answer; one that is not the answer awaited is dropped.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "melsec.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/net_socket.hpp"

namespace master::mc {

namespace {

constexpr int kDatagramsMax = 100;  // foreign datagrams one receive looks at

uint16_t uCode(const RtuNode* p, uint16_t uLevel) { return uRtuDiag(p->wDiagCategory, uLevel); }

void vUdpClose(RtuNode* p) {
    if (p->iHandle < 0) return;
    ::close(p->iHandle);
    p->iHandle = -1;
    // The next attempt goes to the next address of the table.
    if (!p->tcp.addresses.empty()) p->wAddrIndex = static_cast<uint16_t>((p->wAddrIndex + 1) % p->tcp.addresses.size());
}

bool bOpen(RtuNode* p) {
    if (p->iHandle >= 0) return true;
    if (p->tcp.addresses.empty()) {
        vVxDiagLog(uCode(p, DIAG_ERROR), "No UDP address for RTU %d", p->lAddress);
        return false;
    }
    if (p->wAddrIndex >= p->tcp.addresses.size()) p->wAddrIndex = 0;
    const saltrune::CirTcpAddress& a = p->tcp.addresses[p->wAddrIndex];
    const sockaddr_in sa = saltrune::net::xIpv4(a.ip, static_cast<uint16_t>(a.port & 0xFFFF));
    saltrune::net::UdpOptions opt;
    opt.pPeer = &sa;
    saltrune::net::UdpStep eFailed = saltrune::net::UdpStep::None;
    const int s = saltrune::net::iUdpOpen(opt, &eFailed);
    if (s < 0 && eFailed == saltrune::net::UdpStep::Socket) {
        vVxDiagLog(uCode(p, DIAG_ERROR), "Unable to create UDP socket for RTU %d: %m", p->lAddress);
        return false;
    }
    if (s < 0) {
        vVxDiagLog(uCode(p, DIAG_ERROR), "UDP peer %d.%d.%d.%d:%u of RTU %d: %m", a.ip[0], a.ip[1], a.ip[2], a.ip[3],
                   static_cast<unsigned>(a.port & 0xFFFF), p->lAddress);
        return false;
    }
    p->iHandle = s;
    p->health.wAddrIndex = p->wAddrIndex;
    vVxDiagLog(uCode(p, DIAG_DISPLAY), "UDP[%d] to RTU %d @ %d.%d.%d.%d : %u", p->wAddrIndex, p->lAddress, a.ip[0],
               a.ip[1], a.ip[2], a.ip[3], static_cast<unsigned>(a.port & 0xFFFF));
    return true;
}

int iUdpSend(RtuNode* p, int iLen) {
    if (iLen < 0 || static_cast<size_t>(iLen) > _uFrameSize || !bOpen(p)) return -1;
    // Late answers of earlier requests would pass for this one's.
    uint8_t ab[64];
    for (int i = 0; i < kDatagramsMax && ::recv(p->iHandle, ab, sizeof ab, MSG_DONTWAIT) >= 0; ++i) {
    }
    const ssize_t k = ::send(p->iHandle, _pBfr, static_cast<size_t>(iLen), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k != iLen) {
        vNoteFault(p, LinkFault::NotSent, errno);
        vVxDiagLog(uCode(p, DIAG_STATUS), "UDP send to RTU %d failed: %m", p->lAddress);
        vUdpClose(p);
        return -1;
    }
    return 0;
}

long long llMsSince(const timespec& t0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) - t0.tv_sec) * 1000LL + (now.tv_nsec - t0.tv_nsec) / 1000000L;
}

// One datagram into p within what is left of the time-out: its length, 0
// when none came, -1 for a failed socket (closed).
ssize_t lDatagram(RtuNode* pRtu, const timespec& t0, uint8_t* p, size_t n) {
    const long long llLeft = pRtu->params.lTimeout - llMsSince(t0);
    if (llLeft <= 0) return 0;
    const int w = xLineIo(pRtu).iWait(pRtu->iHandle, static_cast<int>(llLeft));
    if (w == 0) return 0;
    const ssize_t k = w > 0 ? ::recv(pRtu->iHandle, p, n, MSG_DONTWAIT) : -1;
    if (k >= 0) return k;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    // ECONNREFUSED: nothing listens on the peer's port.
    vNoteFault(pRtu, errno == ECONNREFUSED ? LinkFault::Refused : LinkFault::SocketError, errno);
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Failed reading from RTU %d: %m", pRtu->lAddress);
    vUdpClose(pRtu);
    return -1;
}

int iUdpRecvPass(RtuNode* p) {
    if (p->iHandle < 0) return RECV_ERROR;
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const ssize_t k = lDatagram(p, t0, _pBfr, FRAME_SIZE);
    return k > 0 ? static_cast<int>(k) : k == 0 ? RECV_NO_REPLY : RECV_ERROR;
}

}  // namespace

int iModRecvUdp(RtuNode* pRtu) {
    if (pRtu->iHandle < 0) return RECV_ERROR;
    const Expected& e = xState(pRtu).expect;
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < kDatagramsMax; ++i) {
        const ssize_t k = lDatagram(pRtu, t0, _pBfr, _uFrameSize);
        if (k < 0) return RECV_ERROR;
        if (k == 0) break;
        const Scan s = xScan(_pBfr, static_cast<size_t>(k), e, _uFrameSize);
        if (s.eState == Scan::Whole && s.uDrop == 0) return static_cast<int>(s.uTotal);
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Datagram of %zd bytes from RTU %d is not the answer", k, pRtu->lAddress);
    }
    vNoteFault(pRtu, LinkFault::NoAnswer, pRtu->params.lTimeout);
    return RECV_NO_REPLY;
}

const LinkOps kUdpLink = {iUdpSend, iModRecvUdp, iUdpRecvPass, vUdpClose};

}  // namespace master::mc
