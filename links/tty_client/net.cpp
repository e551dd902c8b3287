// The TCP side: paths tried in rotation, one message in, bytes out, close.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/net_socket.hpp"

namespace ttycli {

// 2100 ms becomes 2 s and 100000000 ns. After a signal nanosleep leaves the remaining time in t,
// so the loop sleeps only the rest.
void vSleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

namespace {

// Every connection attempt while descriptors stay short.
saltrune::DiagRate g_xSocket("TtyClient.socket");

// The first table's value serves for all tables, and 0 stands in when there are none.
int iWaitSecs() { return g.cfg.tables.empty() ? 0 : static_cast<int>(g.cfg.tables[0].uAdaptorDelay); }

// One attempt on a fresh socket: the connected socket, or -1.
int iTryPath(const saltrune::TtyClientHost& h, int iPort) {
    const int s = saltrune::net::iTcpSocket();
    if (s < 0) {
        saltrune::vDiagLogRated(g_xSocket, DIAG_ERROR, "Unable to create iSocket");
        std::_Exit(4);
    }
    const saltrune::net::ConnectHook hook{[](void*) { vVxDiagLog(DIAG_DISPLAY, "TCP connection in progress..."); },
                                          nullptr};
    using saltrune::net::ConnectEnd;
    // The time limit is two seconds above the configured wait: 0 gives 2000 ms and 5 gives 7000
    // ms.
    const saltrune::net::ConnectOutcome o = saltrune::net::xConnectWithin(
        s, saltrune::net::xIpv4(h.abIp, static_cast<uint16_t>(iPort)), (iWaitSecs() + 2) * 1000, &hook);
    // The log texts below use %m, which prints errno, so the outcome's error is put back first.
    errno = o.iErrno;
    if (o.bOk()) {
        if (!o.bInProgress) vVxDiagLog(DIAG_STATUS, "That's funny, it opened immediately");
        return s;
    }
    if (!o.bInProgress)
        vVxDiagLog(DIAG_ERROR, "TCP connect call failed(%d) with...%m", o.iErrno);
    else if (o.eEnd == ConnectEnd::WaitFailed)
        vVxDiagLog(DIAG_ERROR, "Select() call failed on TCP connect: %m");
    else if (o.eEnd == ConnectEnd::TimedOut)
        vVxDiagLog(DIAG_STATUS, "Timeout connection to RTU :%m");
    // On success the descriptor belongs to the caller; on failure it is closed here, so repeated
    // attempts do not use up descriptors.
    close(s);
    return -1;
}

}  // namespace

// Tries each path of the current table at most once and stops at the first that connects.
// g.iSocket is 0 during the attempts and stays 0 when all fail, which the caller takes as failure.
void vClientConnect() {
    g.iSocket = 0;
    if (g.iCurrent < 0) return;
    auto& t = g.cfg.tables[static_cast<size_t>(g.iCurrent)];
    // Held to 1..8 so that the rotation index stays within the count even when the configured
    // number is out of range.
    const unsigned n = static_cast<unsigned>(t.lHostCount < 1 ? 1 : (t.lHostCount > 8 ? 8 : t.lHostCount));
    for (unsigned k = 0; k < n; ++k) {
        // The start value ~0u wraps to 0. With three paths and the last attempt on path 1, the
        // next call tries 2, 0, 1. The counter is shared by all tables, and an index too large for
        // this one restarts at 0.
        if (++g.uRotation >= n) g.uRotation = 0;
        auto& h = t.hosts[g.uRotation];
        if (!g.sMyHostsName.empty()) {
            vVxDiagLog(DIAG_DISPLAY, "gethostbyname(%s)", g.sMyHostsName.c_str());
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            // The name is looked up before each attempt, so a changed address is picked up; a
            // failed lookup leaves the address already stored. AF_INET makes the cast to
            // sockaddr_in valid.
            if (getaddrinfo(g.sMyHostsName.c_str(), nullptr, &hints, &res) == 0 && res) {
                std::memcpy(h.abIp, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
                freeaddrinfo(res);
            }
        }
        vVxDiagLog(DIAG_DISPLAY, "Connecting to %d.%d.%d.%d : %d on %s, wait %d seconds", h.abIp[0], h.abIp[1],
                   h.abIp[2], h.abIp[3], t.lHostPort & 0xFFFF, h.acAdaptor, iWaitSecs());
        const int s = iTryPath(h, t.lHostPort & 0xFFFF);
        if (s >= 0) {
            g.iSocket = s;
            vSleepMs(150);
            return;
        }
        vVxDiagLog(DIAG_DISPLAY, "Connect Failed");
        // The pause applies only when another attempt follows and its path names a different
        // adaptor.
        if (k + 1 < n) {
            const auto& next = t.hosts[(g.uRotation + 1) % n];
            if (strncmp(next.acAdaptor, h.acAdaptor, sizeof h.acAdaptor) != 0) {
                vVxDiagLog(DIAG_DISPLAY, "Changing Adaptors, delay %d Seconds", iWaitSecs());
                vSleepMs(1000L * g.iDelay);
            }
        }
    }
    vVxDiagLog(DIAG_ERROR, "Connection to Port %d failed, wait %d seconds", t.lHostPort & 0xFFFF, iWaitSecs());
    if (iWaitSecs()) vSleepMs(1000L * iWaitSecs());
}

// Collects one message into g.net, until iMost bytes are there or the line falls quiet. A positive
// result is the length, -1 means nothing arrived or the read failed, and 0 includes a close by the
// peer; callers look at g.iSocket to learn whether the connection still stands.
int wClientReceive(int iMost) {
    if (iMost <= 0) return -1;
    if (g.iSocket <= 0) {
        vVxDiagLog(DIAG_ERROR, "Receive requested on closed connection");
        return -1;
    }
    int n = 0, idle = 0;
    for (;;) {
        pollfd pf{g.iSocket, POLLIN, 0};
        const int r = poll(&pf, 1, 10);
        if (r > 0) {
            const ssize_t got = recv(g.iSocket, g.net.data() + n, static_cast<size_t>(iMost - n), MSG_DONTWAIT);
            if (got > 0) {
                n += static_cast<int>(got);
                idle = 0;
                if (n >= iMost) break;
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            if (got < 0) {
                vVxDiagLog(DIAG_ERROR, "Failed reading socket %d, %m", g.iSocket);
                close(g.iSocket);
                g.iSocket = CONN_LOST;
                // What came before the error still goes to the device.
                return n > 0 ? n : -1;
            }
            if (n == 0) {
                vVxDiagLog(DIAG_DISPLAY, "Server closed Socket");
                close(g.iSocket);
                g.iSocket = CONN_LOST;
                g.iTtlCount /= 2;
                return 0;
            }
            break;  // the close is seen on the next call
        }
        // Nothing within the first 10 ms: an idle connection costs the main loop only this one
        // wait.
        if (n == 0) return -1;
        // Quiet polls of 10 ms each are counted, and new data resets the count. With lDemark at 50
        // the sixth quiet poll in a row ends the message.
        if (++idle > g.cfg.lDemark / 10) break;
    }
    vVxDiagLog(DIAG_DISPLAY, "IP Rcv %d bytes", n);
    vVxDiagHex(DIAG_DUMP, g.net.data(), static_cast<uint16_t>(n));
    return n;
}

void vClientSend(const uint8_t* p, size_t n) {
    if (g.iSocket <= 0) return;
    // MSG_DONTWAIT keeps a slow peer from stalling the serial side, and MSG_NOSIGNAL turns a
    // broken connection into an error return instead of SIGPIPE.
    if (send(g.iSocket, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        close(g.iSocket);
        g.iSocket = CONN_LOST;
    }
}

void vClientClose() {
    vSleepMs(10);
    vVxDiagLog(DIAG_DISPLAY, "Closing Socket %d, wait %d seconds", g.iSocket, iWaitSecs());
    const int s = g.iSocket;
    g.iSocket = CONN_CLOSED;
    // The socket may already be gone; the wait and the flush below still take place.
    if (s > 0) {
        shutdown(s, SHUT_RDWR);
        close(s);
    }
    if (iWaitSecs()) vSleepMs(1000L * iWaitSecs());
    // In this mode waiting serial bytes trigger a connection, so leftovers from the old session
    // are flushed before the next pass looks for them.
    if (g.cfg.uMode & MODE_DATA_CONNECT) vFlushSerial();
}

}  // namespace ttycli
