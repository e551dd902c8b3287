// TCP circuits: connections through the RTU's address table, shared among
// the RTUs of one address, the idle time-out, the send of a whole frame and
// the waits of a receive. A master's framing sits on top of these.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/net_socket.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

// A device away or talking out of turn repeats these at every poll: the
// first line, then a count per interval (the RTU's down line tells which).
saltrune::DiagRate g_xConnWait("master.connwait");
saltrune::DiagRate g_xConnTimeout("master.conntimeout");
saltrune::DiagRate g_xConnFailed("master.connfailed");
saltrune::DiagRate g_xNoSocket("master.nosocket");
saltrune::DiagRate g_xFlush("master.flush");
saltrune::DiagRate g_xFlushed("master.flushed");

constexpr int FLUSH_READS_MAX = 100;    // a peer that never stops talking cannot hold the send
constexpr int SEND_WAIT_MIN_MS = 1000;  // a send waits for room at least this long in all
constexpr int FLUSH_GAP_MS = 11;        // quiet this long after stale bytes: the rest is not coming

uint16_t uCat(const RtuNode* p) { return p->wDiagCategory; }

// Connections whose last exchange ended with a whole reply and nothing
// after it: no stale byte can wait there. Any other end (a time-out, a
// failed or cut reply, a request without one) leaves the flag clear, and
// the next send reads what came meanwhile first.
class CleanLinks {
public:
    bool bClean(int fd) const { return fd >= 0 && fd < kMax && ab_[fd]; }
    void vSet(int fd, bool b) {
        if (fd >= 0 && fd < kMax) ab_[fd] = b;
    }

private:
    static constexpr int kMax = 1024;
    bool ab_[kMax] = {};
};
CleanLinks g_clean;

// The connection each descriptor holds, numbered as they are made and
// closed: a new socket under an old descriptor number gets a new number.
class Connections {
public:
    uint32_t uOf(int fd) const { return fd >= 0 && static_cast<size_t>(fd) < v_.size() ? v_[fd] : 0; }
    void vNext(int fd) {
        if (fd < 0) return;
        if (static_cast<size_t>(fd) >= v_.size()) v_.resize(static_cast<size_t>(fd) + 1, 0);
        v_[fd] = ++uLast_;
    }

private:
    std::vector<uint32_t> v_;
    uint32_t uLast_ = 0;
};
Connections g_connections;

void vSleepMs(long lMs) {
    if (lMs <= 0) return;
    struct timespec ts{lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Sends all n bytes or fails: a short send is carried on when the socket
// has room again, within lWaitMs in all.
bool bSendAll(int s, const uint8_t* p, size_t n, int32_t lWaitMs) {
    struct timespec t0{};
    bool bTimed = false;  // the clock starts at the first wait for room
    size_t uDone = 0;
    while (uDone < n) {
        const ssize_t k = ::send(s, p + uDone, n - uDone, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) {
            uDone += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!bTimed) {
            t0 = now;
            bTimed = true;
        }
        const long long llUsed = (static_cast<long long>(now.tv_sec) - t0.tv_sec) * 1000LL +
                                 (now.tv_nsec - t0.tv_nsec) / 1000000L;
        if (llUsed >= lWaitMs) return false;
        struct pollfd pf{s, POLLOUT, 0};
        const int r = ::poll(&pf, 1, static_cast<int>(lWaitMs - llUsed));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
}

void vLogInProgress(void*) { vVxDiagLog(DIAG_DISPLAY, "TCP connection in progress..."); }

// One non-blocking connect, waited for twice the reply time-out.
bool bConnectOne(RtuNode* pRtu, int s, const uint8_t abAddr[4], int32_t lPort) {
    const int64_t lWait = 2LL * (pRtu->params.lTimeout > 0 ? pRtu->params.lTimeout : 0);
    const int iWait = lWait > INT32_MAX ? INT32_MAX : static_cast<int>(lWait);
    const saltrune::net::ConnectHook hook{vLogInProgress, nullptr};
    const sockaddr_in to = saltrune::net::xIpv4(abAddr, static_cast<uint16_t>(lPort & 0xFFFF));
    const saltrune::net::ConnectOutcome o = saltrune::net::xConnectWithin(s, to, iWait, &hook);
    using saltrune::net::ConnectEnd;
    errno = o.iErrno;
    if (o.bOk() && !o.bInProgress) vVxDiagLog(DIAG_STATUS, "That's funny, it opened immediately");
    if (o.eEnd == ConnectEnd::WaitFailed) saltrune::vDiagLogRated(g_xConnWait, DIAG_ERROR, "Select() call failed on TCP connect: %m");
    if (o.eEnd == ConnectEnd::TimedOut) {
        saltrune::vDiagLogRated(g_xConnTimeout, DIAG_STATUS, "Timeout connection to RTU :%m");
        vNoteFault(pRtu, LinkFault::ConnectTimeout, iWait);
        return false;
    }
    if (o.eEnd == ConnectEnd::Failed && !o.bInProgress)
        saltrune::vDiagLogRated(g_xConnFailed, DIAG_ERROR, "TCP connect call failed(%d) with...%m", o.iErrno);
    if (!o.bOk() && o.iErrno != 0)
        vNoteFault(pRtu, o.bRefused() ? LinkFault::Refused : LinkFault::ConnectFailed, o.iErrno);
    return o.bOk();
}

int iConnect(RtuNode* pRtu) {
    const saltrune::CirTcp& t = pRtu->tcp;
    const size_t uEntries = t.addresses.size();
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Opening Socket for RTU %d", pRtu->lAddress);
    int s = saltrune::net::iTcpSocket();
    if (s < 0) {
        saltrune::vDiagLogRated(g_xNoSocket, DIAG_ERROR, "Unable to open connection to RTU %d", pRtu->lAddress);
        return -1;
    }
    pRtu->wAddrIndex = static_cast<uint16_t>(pRtu->wAddrIndex + 1);
    if (pRtu->wAddrIndex >= uEntries) pRtu->wAddrIndex = 0;
    for (size_t i = pRtu->wAddrIndex; i < uEntries; ++i) {
        if (s < 0) {
            s = saltrune::net::iTcpSocket();
            if (s < 0) {
                const int e = errno;  // the pause must not change the reason shown
                vSleepMs(pRtu->params.lTimeout);
                errno = e;
                saltrune::vDiagLogRated(g_xNoSocket, DIAG_ERROR, "Unable to create iSocket. %m");
                continue;
            }
        }
        const saltrune::CirTcpAddress& a = t.addresses[i];
        const int32_t lPort = static_cast<int32_t>(a.port);
        pRtu->health.wAddrIndex = static_cast<uint16_t>(i);
        if (pRtu->pEngine && pRtu->pEngine->line.bProbeAddress && !pRtu->pEngine->line.bProbeAddress(pRtu, a.ip))
            continue;
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Connection[%d] to RTU %d @ %d.%d.%d.%d : %d",
                   static_cast<int>(i), pRtu->lAddress, a.ip[0], a.ip[1], a.ip[2], a.ip[3], lPort);
        if (bConnectOne(pRtu, s, a.ip, lPort)) {
            pRtu->iHandle = s;
            pRtu->lIdleLeft = static_cast<int32_t>(t.idle);
            pRtu->pCircuit->lSemOrCountdown = static_cast<int32_t>(t.idle);
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Successfully Connected, Socket=%d", s);
            vOpenSameCircuit(pRtu, static_cast<uint16_t>(i), a.ip, lPort);
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "vOpenSameCircuit() OK");
            return 0;
        }
        // Per try; the RTU's down line names the reason once.
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Failed connection loop=%d RTU-%d", static_cast<int>(i),
                   pRtu->lAddress);
        ::close(s);
        s = -1;
    }
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Connection to RTU %d failed", pRtu->lAddress);
    if (s >= 0) ::close(s);
    return -1;
}

// Whatever the peer sent since the last exchange; false when the
// connection is no longer usable.
bool bFlushStale(RtuNode* pRtu) {
    uint8_t ab[FRAME_SIZE];
    long lFlushed = 0;
    for (int i = 0; i < FLUSH_READS_MAX; ++i) {
        const ssize_t n = ::recv(pRtu->iHandle, ab, sizeof ab, MSG_DONTWAIT);
        if (n > 0) {
            lFlushed += n;
            // The rest of a late reply may be on its way: waited for, bounded.
            if (xLineIo(pRtu).iWait(pRtu->iHandle, FLUSH_GAP_MS) == 1) continue;
            break;
        }
        if (n == 0) {
            // A read of nothing sets no errno: the reason is the peer's close.
            vVxDiagLog(DIAG_DISPLAY, "Socket closed while flushing: closed by the peer");
            vNoteFault(pRtu, LinkFault::Closed);
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            vNoteFault(pRtu, errno == ECONNRESET ? LinkFault::Closed : LinkFault::SocketError, errno);
            saltrune::vDiagLogRated(g_xFlush, DIAG_STATUS, "Problem flushing socket: %m");
            return false;
        }
        break;
    }
    if (lFlushed > 1) saltrune::vDiagLogRated(g_xFlushed, DIAG_STATUS, "Flushed %ld bytes", lFlushed);
    return true;
}

void vFailSend(RtuNode* pRtu) {
    const int s = pRtu->iHandle;
    g_clean.vSet(s, false);
    g_connections.vNext(s);
    vCloseSameCircuit(pRtu);
    vVxDiagLog(DIAG_DISPLAY, "Closing socket %d", s);
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    vVxDiagLog(DIAG_DISPLAY, "Socket %d closed", s);
    pRtu->iHandle = -1;
}

}  // namespace

void vTcpClose(RtuNode* p) {
    if (p->iHandle < 0) return;
    const int s = p->iHandle;
    g_clean.vSet(s, false);
    g_connections.vNext(s);
    vCloseSameCircuit(p);
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    p->iHandle = -1;
}

void vTcpRearmIdle(RtuNode* p) {
    if (p->lCircuitType != CIRCUIT_TCP || !p->pCircuit) return;
    p->lIdleLeft = static_cast<int32_t>(p->tcp.idle);
    p->pCircuit->lSemOrCountdown = static_cast<int32_t>(p->tcp.idle);
}

int iTcpWait(const RtuNode* pRtu, int iMs) { return xLineIo(pRtu).iWait(pRtu->iHandle, iMs); }

int iTcpReady(RtuNode* pRtu) {
    if (pRtu->lCircuitType != CIRCUIT_TCP || !pRtu->pCircuit || pRtu->tcp.addresses.empty()) {
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_ERROR), "No TCP address for RTU %d", pRtu->lAddress);
        return -1;
    }
    const int32_t lNow = static_cast<int32_t>(time(nullptr));
    const int32_t lSince = lNow - pRtu->lLastSend;
    if (lSince >= 1 && lSince <= 3600) pRtu->lIdleLeft -= lSince;
    pRtu->lLastSend = lNow;
    if (pRtu->lIdleLeft < 0) {
        pRtu->lIdleLeft = 0;
        vTcpClose(pRtu);
    }
    const LinkOps* pLink = pRtu->pLink;
    if (pRtu->iHandle < 0) {
        if ((pLink && pLink->iOpen ? pLink->iOpen(pRtu) : iConnect(pRtu)) < 0) return -1;
        g_connections.vNext(pRtu->iHandle);
    } else if (!g_clean.bClean(pRtu->iHandle) &&
               !(pLink && pLink->iFlush ? pLink->iFlush(pRtu) == 0 : bFlushStale(pRtu))) {
        vFailSend(pRtu);
        return -1;
    }
    g_clean.vSet(pRtu->iHandle, false);  // an exchange is open until its reply is whole
    return 0;
}

void vTcpReplyWhole(RtuNode* pRtu) { g_clean.vSet(pRtu->iHandle, true); }

uint32_t uTcpConnection(const RtuNode* pRtu) { return g_connections.uOf(pRtu->iHandle); }

int iTcpSendAll(RtuNode* pRtu, const uint8_t* p, size_t n) {
    bool bFailed = _bUsedSigPipe != 0;
    _bUsedSigPipe = 0;
    // Half a frame on the wire would spoil the next one: all of it, or the
    // connection goes.
    if (!bFailed)
        bFailed = !bSendAll(pRtu->iHandle, p, n,
                            pRtu->params.lTimeout > SEND_WAIT_MIN_MS ? pRtu->params.lTimeout : SEND_WAIT_MIN_MS);
    if (bFailed) {
        vFailSend(pRtu);
        return -1;
    }
    return 0;
}

int iTcpReadFailed(RtuNode* pRtu, ssize_t n, int iErrno) {
    if (n < 0 && (iErrno == EAGAIN || iErrno == EWOULDBLOCK)) {
        vTcpRearmIdle(pRtu);
        return RECV_ERROR;
    }
    if (n == 0 || iErrno == ECONNRESET)
        vNoteFault(pRtu, LinkFault::Closed);
    else
        vNoteFault(pRtu, LinkFault::SocketError, iErrno);
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Failed reading from RTU %d, closing connection",
               pRtu->lAddress);
    vTcpClose(pRtu);
    return RECV_ERROR;
}

bool bTcpOpenForRecv(RtuNode* pRtu) {
    if (pRtu->iHandle >= 0) return true;
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_ERROR), "Receive requested on closed connection to RTU %d",
               pRtu->lAddress);
    return false;
}

bool bTcpFirstWait(RtuNode* pRtu, int iMs) {
    const int w = iTcpWait(pRtu, iMs);
    if (w == -2) {
        // poll() sets no errno for an exception: the socket's own error is the reason.
        int iErr = 0;
        socklen_t uLen = sizeof iErr;
        if (getsockopt(pRtu->iHandle, SOL_SOCKET, SO_ERROR, &iErr, &uLen) == 0 && iErr != 0) {
            vNoteFault(pRtu, iErr == ECONNRESET ? LinkFault::Closed : LinkFault::SocketError, iErr);
            errno = iErr;
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "ERROR on Socket %d: %m", pRtu->iHandle);
        } else {
            vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "ERROR on Socket %d", pRtu->iHandle);
        }
    }
    if (w == 0) {
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "No data available from socket");
        vNoteFault(pRtu, LinkFault::NoAnswer, iMs);
    }
    return w == 1;
}

int iTcpRecvPass(RtuNode* pRtu) {
    if (!bTcpOpenForRecv(pRtu)) return RECV_ERROR;
    if (!bTcpFirstWait(pRtu, pRtu->params.lTimeout)) return RECV_ERROR;
    const int32_t lTmo = pRtu->params.lTimeout > 0 ? pRtu->params.lTimeout : 0;
    const long lGapUs = static_cast<long>(lTmo / 5000) * 1000000L + static_cast<long>(lTmo % 5000) * 100 + 1;
    size_t uHave = 0;
    for (;;) {
        const ssize_t n = ::recv(pRtu->iHandle, _pBfr + uHave, FRAME_SIZE - uHave, MSG_DONTWAIT);
        if (n <= 0) {
            const int e = errno;
            if (n < 0 && e == EINTR) continue;
            // Bytes already held make a reply; a read of nothing after them ends it.
            if (uHave > 0 && n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) break;
            return iTcpReadFailed(pRtu, n, e);
        }
        uHave += static_cast<size_t>(n);
        if (uHave <= 6 || uHave >= FRAME_SIZE) break;
        struct pollfd pf{pRtu->iHandle, POLLIN, 0};
        struct timespec ts{lGapUs / 1000000L, (lGapUs % 1000000L) * 1000L};
        int r;
        do {
            r = ::ppoll(&pf, 1, &ts, nullptr);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) break;
    }
    vTcpRearmIdle(pRtu);
    return static_cast<int>(uHave);
}

}  // namespace master
