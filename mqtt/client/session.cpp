// The connection thread's sockets: a TCP connect bounded in time (the runtime's), sends
// and receives that never wait, and the system resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "connection.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/net_socket.hpp"
#include "saltrune/rtos.hpp"

namespace mqtt {

// If eventfd fails the descriptor is -1. The object remains usable, but vWake then does nothing
// and a waiting vIdle runs for its full time.
SocketIo::SocketIo() : iWakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SocketIo::~SocketIo() {
    if (iWakeFd_ >= 0) close(iWakeFd_);
}

// The write adds to a counter, so several wakes before the next vIdle merge into one.
void SocketIo::vWake() {
    const uint64_t one = 1;
    if (iWakeFd_ >= 0 && write(iWakeFd_, &one, sizeof one) < 0) {
        // Already signalled to its limit: the pass wakes anyway.
    }
}

// Waits until vWake is called, the socket has something to read or the time is up. A negative
// iSock leaves only the wake descriptor in the poll. Socket data is not read here.
void SocketIo::vIdle(int iSock, uint32_t ms) {
    pollfd p[2] = {{iWakeFd_, POLLIN, 0}, {iSock, POLLIN, 0}};
    const int n = poll(p, iSock >= 0 ? 2 : 1, static_cast<int>(ms));
    if (n > 0 && (p[0].revents & POLLIN)) {
        // Reading sets the counter back to zero; left as it is, it would make every later poll
        // return at once.
        uint64_t v = 0;
        if (read(iWakeFd_, &v, sizeof v) < 0) {
            // Taken by nobody else; nothing to do.
        }
    }
    if (n < 0 && iWakeFd_ < 0) vSleepMs(ms);
}

int32_t SocketIo::lNowMs() { return get_sys_time(); }

// Wall-clock seconds, which can jump when the system time is set.
uint32_t SocketIo::ulNowSec() { return static_cast<uint32_t>(time(nullptr)); }

void SocketIo::vSleepMs(uint32_t ms) {
    // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep leaves the remaining time in t, so a signal does not lengthen or shorten the total
    // sleep.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int SocketIo::iSocket() { return saltrune::net::iTcpSocket(); }

namespace {
// What the connect's in-progress step needs: the log line, the pause, and
// when the wait began.
struct ConnectStep {
    SocketIo* pIo;
    int iSock;
    timespec tWait{};
};
}  // namespace

// Does not close iSock itself on failure; that is left to the caller.
int SocketIo::lTimedConnect(int iSock, uint32_t ulTimeoutMs, const MqttHostRecord& host) {
    using saltrune::net::ConnectEnd;
    if (ulTimeoutMs < CONNECT_TIMEOUT_MIN_MS) ulTimeoutMs = CONNECT_TIMEOUT_MIN_MS;
    ConnectStep step{this, iSock};
    saltrune::net::ConnectHook hook;
    hook.pCtx = &step;
    hook.vInProgress = [](void* p) {
        auto& c = *static_cast<ConnectStep*>(p);
        c.pIo->vSleepMs(20);
        vVxDiagLog(DIAG_DISPLAY, "TCP connection in progress...%d %m", c.iSock);
        // Taken after the pause and the log line, so neither counts towards the connect time
        // measured below.
        clock_gettime(CLOCK_MONOTONIC, &c.tWait);
    };
    const saltrune::net::ConnectOutcome o =
        saltrune::net::xConnectWithin(iSock, saltrune::net::xIpv4(host.abAddress.data(), host.wPort),
                                      static_cast<int>(ulTimeoutMs), &hook);
    if (!o.bInProgress) {
        vSleepMs(20);
        if (o.bOk()) return CONNECT_OK;
        // Set after the sleep, which may change errno, because %m prints the text for it.
        errno = o.iErrno;
        vVxDiagLog(DIAG_ERROR, "TCP connect call failed with...%m");
        return CONNECT_FAILED;
    }
    errno = o.iErrno;
    if (o.eEnd == ConnectEnd::WaitFailed) {
        vVxDiagLog(DIAG_ERROR, "Select() call failed on TCP connect: %m");
        return CONNECT_FAILED;
    }
    if (o.eEnd == ConnectEnd::TimedOut) {
        vVxDiagLog(DIAG_STATUS, "Timeout connection to RTU :%m");
        return CONNECT_TIMEOUT;
    }
    // A connect that took more than a third of its time-out is too slow.
    timespec tEnd{};
    clock_gettime(CLOCK_MONOTONIC, &tEnd);
    // The nanosecond part may be negative and still come out right: from 1.9 s to 2.1 s gives 1000
    // - 800 = 200 ms.
    const int64_t tookMs = (tEnd.tv_sec - step.tWait.tv_sec) * 1000 + (tEnd.tv_nsec - step.tWait.tv_nsec) / 1000000;
    // With a time-out of 3000 ms, 1000 ms is still accepted and 1001 ms is not.
    if (tookMs * 3 > static_cast<int64_t>(ulTimeoutMs)) {
        vVxDiagLog(DIAG_STATUS, "ERROR: timeout on socket");
        return CONNECT_FAILED;
    }
    if (!o.bOk()) {
        errno = o.iErrno;
        return CONNECT_FAILED;
    }
    // Close without lingering; sends and receives never wait (MSG_DONTWAIT).
    linger l{0, 0};
    setsockopt(iSock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return CONNECT_OK;
}

// May take fewer than n bytes, and 0 means none for now, so the caller has to send the rest later.
// MSG_NOSIGNAL turns a broken pipe into an error code instead of a SIGPIPE, which by default ends
// the process.
int SocketIo::iSend(int iSock, const uint8_t* p, size_t n) {
    const ssize_t k = send(iSock, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k >= 0) return static_cast<int>(k);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return errno == EPIPE ? SEND_BROKEN_PIPE : -1;
}

// A time-out, an interrupted poll and a socket in error all give false, even if POLLOUT is set
// beside the error.
bool SocketIo::bWaitWritable(int iSock, uint32_t ms) {
    pollfd p{iSock, POLLOUT, 0};
    const int r = poll(&p, 1, static_cast<int>(ms));
    return r > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

// 0 means the peer has closed, so "no data yet" needs its own code. n must not be 0, because recv
// would then return 0 as well.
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

// Takes the first IPv4 address only, its bytes in network order. abAddress is unchanged on
// failure, and the call can block for as long as the system resolver takes.
bool SocketIo::bResolve(const std::string& sName, std::array<uint8_t, 4>& abAddress) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(sName.c_str(), nullptr, &hints, &res) != 0 || !res) {
        // getaddrinfo reports errors through its return value, so errno is given a defined value
        // for the caller.
        errno = ENOENT;
        return false;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    std::memcpy(abAddress.data(), &in->sin_addr.s_addr, 4);
    freeaddrinfo(res);
    return true;
}

}  // namespace mqtt
