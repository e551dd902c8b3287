/*
 * Opens IPv4 TCP and UDP sockets and reads the hardware address of a network interface.
 * iTcpConnect creates the socket, binds a local port if one is asked for, and leaves the timed
 * connect to xConnectWithin, which never closes the descriptor it is given. A descriptor returned
 * by iTcpConnect or iUdpOpen belongs to the caller; when either fails, it closes what it opened
 * and returns -1 with errno naming the cause.
 */
#include "saltrune/net_socket.hpp"

#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace saltrune::net {

// abIp is already in network byte order and is copied as it stands; only the port is swapped, so
// 0x1234 goes out as bytes 12 34.
sockaddr_in xIpv4(const uint8_t abIp[4], uint16_t wPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    std::memcpy(&a.sin_addr.s_addr, abIp, 4);
    return a;
}

ConnectOutcome xConnectWithin(int s, const sockaddr_in& to, int iTimeoutMs, const ConnectHook* pHook) {
    ConnectOutcome o;
    const int iFlags = ::fcntl(s, F_GETFL, 0);
    if (iFlags < 0) {
        o.iErrno = errno;
        return o;
    }
    ::fcntl(s, F_SETFL, iFlags | O_NONBLOCK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        o.eEnd = ConnectEnd::Connected;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        // An interrupted connect goes on in the background, like one under way.
        o.bInProgress = true;
        // Called before the wait starts, so time spent in the hook is not taken from iTimeoutMs. A
        // connect that succeeds or fails at once skips it.
        if (pHook && pHook->vInProgress) pHook->vInProgress(pHook->pCtx);
        struct pollfd pf{s, POLLOUT, 0};
        int r;
        do {
            // poll would wait forever on a negative timeout; turned into 0, it checks once and
            // returns.
            r = ::poll(&pf, 1, iTimeoutMs < 0 ? 0 : iTimeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            o.eEnd = ConnectEnd::WaitFailed;
            o.iErrno = errno;
        } else if (r == 0) {
            o.eEnd = ConnectEnd::TimedOut;
            o.iErrno = ETIMEDOUT;
        } else {
            int iErr = 0;
            socklen_t uLen = sizeof iErr;
            // A refused connect also wakes poll, so readiness alone proves nothing: SO_ERROR holds
            // the result, 0 for connected or a code such as ECONNREFUSED.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &iErr, &uLen) < 0) iErr = errno ? errno : EIO;
            o.eEnd = iErr == 0 ? ConnectEnd::Connected : ConnectEnd::Failed;
            o.iErrno = iErr;
        }
    } else {
        o.iErrno = errno;
    }
    ::fcntl(s, F_SETFL, iFlags);
    // Set last, because the fcntl that restores the flags may change errno.
    errno = o.iErrno;
    return o;
}

int iTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool bBindLocalPort(int s, uint16_t wPort, bool bReuse) {
    const int one = 1;
    if (bReuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    me.sin_port = htons(wPort);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) == 0;
}

int iTcpConnect(const sockaddr_in& to, int iTimeoutMs, ConnectOutcome& out, const TcpOptions& opt,
                const ConnectHook* pHook) {
    out = ConnectOutcome{};
    const int s = iTcpSocket();
    if (s < 0) {
        out.eEnd = ConnectEnd::NoSocket;
        out.iErrno = errno;
        return -1;
    }
    // Port 0 skips the bind, and the kernel picks a local port during connect.
    if (opt.wLocalPort != 0 && !bBindLocalPort(s, opt.wLocalPort)) {
        out.eEnd = ConnectEnd::NotBound;
        out.iErrno = errno;
        ::close(s);
        errno = out.iErrno;
        return -1;
    }
    out = xConnectWithin(s, to, iTimeoutMs, pHook);
    if (!out.bOk()) {
        ::close(s);
        errno = out.iErrno;
        return -1;
    }
    if (opt.bNoDelay) {
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return s;
}

int iUdpOpen(const UdpOptions& opt, UdpStep* pFailed) {
    // errno is saved first because close may overwrite it.
    auto fail = [pFailed](int fd, UdpStep e) {
        const int iErr = errno;
        if (fd >= 0) ::close(fd);
        if (pFailed) *pFailed = e;
        errno = iErr;
        return -1;
    };
    if (pFailed) *pFailed = UdpStep::None;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(-1, UdpStep::Socket);
    const int one = 1;
    if (opt.bReuseAddr) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (opt.bBroadcast) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (opt.bBind) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_ANY);
        me.sin_port = htons(opt.wLocalPort);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) return fail(fd, UdpStep::Bind);
    }
    // On a datagram socket connect sends nothing: it sets the default destination and limits
    // receiving to that peer.
    if (opt.pPeer && ::connect(fd, reinterpret_cast<const sockaddr*>(opt.pPeer), sizeof *opt.pPeer) != 0)
        return fail(fd, UdpStep::Connect);
    return fd;
}

bool bInterfaceMac(const char* sName, uint8_t abMac[6]) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // The zeroed struct keeps the last byte as terminator, so a longer name is cut to IFNAMSIZ - 1
    // characters.
    std::strncpy(ifr.ifr_name, sName, IFNAMSIZ - 1);
    const bool bOk = ::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    // abMac is written only on success; otherwise the caller's bytes stay as they were.
    if (bOk) std::memcpy(abMac, ifr.ifr_hwaddr.sa_data, 6);
    ::close(fd);
    return bOk;
}

}  // namespace saltrune::net
