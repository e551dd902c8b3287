// The connection thread's sockets: a TCP connect bounded by select, sends
// and receives that never wait, and the system resolver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "connection.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/rtos.hpp"

namespace mqtt {

SocketIo::SocketIo() : iWakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SocketIo::~SocketIo() {
    if (iWakeFd_ >= 0) close(iWakeFd_);
}

void SocketIo::vWake() {
    const uint64_t one = 1;
    if (iWakeFd_ >= 0 && write(iWakeFd_, &one, sizeof one) < 0) {
        // Already signalled to its limit: the pass wakes anyway.
    }
}

void SocketIo::vIdle(int iSock, uint32_t ms) {
    pollfd p[2] = {{iWakeFd_, POLLIN, 0}, {iSock, POLLIN, 0}};
    const int n = poll(p, iSock >= 0 ? 2 : 1, static_cast<int>(ms));
    if (n > 0 && (p[0].revents & POLLIN)) {
        uint64_t v = 0;
        if (read(iWakeFd_, &v, sizeof v) < 0) {
            // Taken by nobody else; nothing to do.
        }
    }
    if (n < 0 && iWakeFd_ < 0) vSleepMs(ms);
}

int32_t SocketIo::lNowMs() { return get_sys_time(); }

uint32_t SocketIo::ulNowSec() { return static_cast<uint32_t>(time(nullptr)); }

void SocketIo::vSleepMs(uint32_t ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int SocketIo::iSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int SocketIo::lTimedConnect(int iSock, uint32_t ulTimeoutMs, const MqttHostRecord& host) {
    const int flags = fcntl(iSock, F_GETFL, 0);
    fcntl(iSock, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(host.wPort);
    std::memcpy(&a.sin_addr.s_addr, host.abAddress.data(), 4);
    if (ulTimeoutMs < CONNECT_TIMEOUT_MIN_MS) ulTimeoutMs = CONNECT_TIMEOUT_MIN_MS;
    // select() cannot watch a descriptor past its set.
    if (iSock >= FD_SETSIZE) {
        vVxDiagLog(DIAG_ERROR, "Socket %d beyond select() range", iSock);
        return CONNECT_FAILED;
    }
    const int r = connect(iSock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int e = errno;  // the pause below may change it
    vSleepMs(20);
    if (r == 0) return CONNECT_OK;
    errno = e;
    if (e != EINPROGRESS) {
        vVxDiagLog(DIAG_ERROR, "TCP connect call failed with...%m");
        return CONNECT_FAILED;
    }
    vVxDiagLog(DIAG_DISPLAY, "TCP connection in progress...%d %m", iSock);
    vVxDiagLog(DIAG_DUMP, "Calling select()");
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(iSock, &wr);
    FD_SET(iSock, &ex);
    timeval tv{static_cast<time_t>(ulTimeoutMs / 1000), static_cast<suseconds_t>((ulTimeoutMs % 1000) * 1000)};
    const int s = select(iSock + 1, nullptr, &wr, &ex, &tv);
    vVxDiagLog(DIAG_DUMP, "Returned %d from select() with %ld/%ld %m", s, static_cast<long>(tv.tv_sec),
               static_cast<long>(tv.tv_usec));
    if (s < 0) {
        vVxDiagLog(DIAG_ERROR, "Select() call failed on TCP connect: %m");
        return CONNECT_FAILED;
    }
    if (s == 0) {
        vVxDiagLog(DIAG_STATUS, "Timeout connection to RTU :%m");
        return CONNECT_TIMEOUT;
    }
    if (FD_ISSET(iSock, &ex) || !FD_ISSET(iSock, &wr)) {
        vVxDiagLog(DIAG_STATUS, "ERROR on MQ Port %d: %m", host.wPort);
        return CONNECT_FAILED;
    }
    // A connect that took more than a third of its time-out is too slow.
    const uint64_t leftMs = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    if (leftMs * 3 < static_cast<uint64_t>(ulTimeoutMs) * 2) {
        vVxDiagLog(DIAG_STATUS, "ERROR: timeout on socket");
        return CONNECT_FAILED;
    }
    vVxDiagLog(DIAG_DUMP, "Socket Connection Passed. Put back into Block Mode");
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(iSock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        vVxDiagLog(DIAG_DISPLAY, "getsockopt() (SO_ERROR) failed: %m");
        return CONNECT_FAILED;
    }
    if (err != 0) {
        errno = err;
        return CONNECT_FAILED;
    }
    fcntl(iSock, F_SETFL, flags);
    // Close without lingering; sends and receives never wait (MSG_DONTWAIT).
    linger l{0, 0};
    setsockopt(iSock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return CONNECT_OK;
}

int SocketIo::iSend(int iSock, const uint8_t* p, size_t n) {
    const ssize_t k = send(iSock, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k >= 0) return static_cast<int>(k);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return errno == EPIPE ? SEND_BROKEN_PIPE : -1;
}

bool SocketIo::bWaitWritable(int iSock, uint32_t ms) {
    pollfd p{iSock, POLLOUT, 0};
    const int r = poll(&p, 1, static_cast<int>(ms));
    return r > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

int SocketIo::iRecv(int iSock, uint8_t* p, size_t n) {
    const ssize_t k = recv(iSock, p, n, MSG_DONTWAIT);
    if (k > 0) return static_cast<int>(k);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return RECV_NOTHING;
    return k == 0 ? 0 : -1;
}

int SocketIo::iClose(int iSock) {
    shutdown(iSock, SHUT_RDWR);
    return close(iSock);
}

bool SocketIo::bResolve(const std::string& sName, std::array<uint8_t, 4>& abAddress) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(sName.c_str(), nullptr, &hints, &res) != 0 || !res) {
        errno = ENOENT;
        return false;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    std::memcpy(abAddress.data(), &in->sin_addr.s_addr, 4);
    freeaddrinfo(res);
    return true;
}

}  // namespace mqtt
