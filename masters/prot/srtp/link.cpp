// The SRTP connection: a fixed local port per channel, rotation over the
// RTU's addresses, a time-to-live renewed by every reply; the receiver that
// assembles one reply of the expected length; the serial receiver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/net_socket.hpp"
#include "srtp.hpp"

namespace srtp {

namespace {

// The RTU's down line names the reason once; the lines here are per try.
void vNoteConnectFault(RtuNode* p, int iErr) {
    master::vNoteFault(p, iErr == ECONNREFUSED ? master::LinkFault::Refused : master::LinkFault::ConnectFailed, iErr);
}

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

constexpr int kBindTries = 64;      // ports above the channel's base tried before giving up
constexpr int kBindPauseMs = 50;
constexpr size_t kDrainMax = 4 * AREA;  // stale bytes discarded before a send, at most

// Returns as poll does: positive when ready, 0 on time-out, negative on error. A negative time
// becomes 0, since poll would take it as waiting without end, and a signal restarts the wait at
// its full length.
int iWaitFd(int fd, short ev, int iMs) {
    pollfd f{fd, ev, 0};
    int r;
    do r = ::poll(&f, 1, iMs < 0 ? 0 : iMs);
    while (r < 0 && errno == EINTR);
    return r;
}

// nanosleep writes the time left back into t, so a signal does not cut the pause short: 1500
// becomes 1 s and 500000000 ns.
void vSleepMs(int iMs) {
    timespec t{iMs / 1000, static_cast<long>(iMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// One connection attempt to one address entry: the socket, or -1.
int iConnectEntry(RtuNode* p, size_t i) {
    const saltrune::CirTcpAddress& a = p->tcp.addresses[i];
    const int s = saltrune::net::iTcpSocket();
    if (s < 0) {
        vVxDiagLog(uCat(p, DIAG_ERROR), "Unable to open connection to RTU %d", p->lAddress);
        // Differs from -1 because without a socket the next address would fare no better;
        // iModSendTcp stops its loop on it.
        return -2;
    }
    // vStarted stores ten times the channel's number, so the base ports of neighbouring channels
    // lie ten apart.
    int iPort = LOCAL_PORT_BASE + _lMyChanNumb;
    int k = 0;
    for (;; ++k, ++iPort) {
        if (saltrune::net::bBindLocalPort(s, static_cast<uint16_t>(iPort))) break;
        // The second test stops the search before the cast to 16 bits would wrap the port round to
        // 0.
        if (k + 1 >= kBindTries || iPort >= 65535) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Bind failed on ports %d to %d", LOCAL_PORT_BASE + _lMyChanNumb, iPort);
            ::close(s);
            return -1;
        }
        vVxDiagLog(DIAG_DISPLAY, "Bind failed, trying Port %d", iPort + 1);
        vSleepMs(kBindPauseMs);
    }
    uint32_t uIp = 0;
    std::memcpy(&uIp, a.ip, 4);
    const uint16_t wPort = static_cast<uint16_t>(a.port & 0xFFFF);
    vVxDiagLog(DIAG_DISPLAY, "IP=0x%X Port=%d", uIp, wPort);
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Connect %d to RTU %d @ %d.%d.%d.%d:%d", static_cast<int>(i), p->lAddress,
               a.ip[0], a.ip[1], a.ip[2], a.ip[3], wPort);
    using saltrune::net::ConnectEnd;
    const saltrune::net::ConnectHook hook{[](void*) { vVxDiagLog(DIAG_DISPLAY, "TCP connection in progress..."); },
                                          nullptr};
    const int iWait = 2 * std::max(p->params.lTimeout, 1);
    const saltrune::net::ConnectOutcome o =
        saltrune::net::xConnectWithin(s, saltrune::net::xIpv4(a.ip, wPort), iWait, &hook);
    // The lines below print %m, which takes its text from errno, so the connect's own error is put
    // back first.
    errno = o.iErrno;
    if (o.bOk() && !o.bInProgress) saltrune::vDiagLogEach(DIAG_STATUS, "That's funny, it opened immediately");
    if (o.eEnd == ConnectEnd::WaitFailed) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Select() call failed on TCP connect: %m");
    } else if (o.eEnd == ConnectEnd::TimedOut) {
        vVxDiagLog(DIAG_DISPLAY, "Timeout connection to RTU :%m");
        master::vNoteFault(p, master::LinkFault::ConnectTimeout, iWait);
    } else if (o.eEnd == ConnectEnd::Failed) {
        // A refused connection is no connection: the next entry is tried now.
        vVxDiagLog(DIAG_DISPLAY, "TCP connect call failed with...%m");
        vNoteConnectFault(p, o.iErrno);
    }
    // The socket passes to the caller only on success; each failing path closes it here.
    if (!o.bOk()) {
        ::close(s);
        return -1;
    }
    return s;
}

}  // namespace

// The handle ends at -1 in any case, which tells the next send to connect again; a second call
// finds nothing to close.
void vTcpShut(RtuNode* p) {
    if (p->iHandle >= 0) {
        ::shutdown(p->iHandle, SHUT_RDWR);
        ::close(p->iHandle);
    }
    p->iHandle = -1;
}

// Charges the time since the last send at T against the seconds left in R, and returns true once R
// falls below 0. With 60 left and 30 s gone, R becomes 30. T moves to now on each call, so the
// same stretch is not charged twice, and a clock set back charges nothing.
bool bTtlExpired(int32_t L, int32_t now, int32_t& T, int32_t& R) {
    if (T < now) {
        // A gap longer than L costs just a third of it: with L = 60 and 100 s gone, T moves to now
        // - 20 and R loses 20.
        if (now - T > L) T = now - L / 3;
        R = R + T - now;
    }
    T = now;
    if (R < 0) {
        R = 0;
        return true;
    }
    return false;
}

// Begins one entry past the last start, so repeated failures do not keep favouring the same
// address. With three entries and index 2 it starts at 0; the next time it starts at 1, and the
// caller tries 1 and 2 without coming round to 0.
size_t uAttemptStart(uint16_t& wAddrIndex, size_t n) {
    if (n == 0) return 0;
    size_t i = static_cast<size_t>(wAddrIndex) + 1;
    if (i >= n) i = 0;
    wAddrIndex = static_cast<uint16_t>(i);
    return i;
}

int iModSendTcp(RtuNode* p, const uint8_t* pFrame, size_t n) {
    SrtpRtu& st = xSrtp(p);
    const int32_t L = static_cast<int32_t>(p->tcp.idle);
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    // The countdown stands left of the && so that it is kept up to date even with no socket open.
    if (bTtlExpired(L, now, st.lLastSend, st.lTtlLeft) && p->iHandle >= 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Socket TTL is Negative (%d)", st.lTtlLeft);
        st.bClose = true;
    }
    // A connection that failed is replaced before the send, so the request
    // that follows a failure is not lost with it.
    if (st.bClose || st.bReconnect) {
        st.bClose = false;
        st.bReconnect = false;
        vTcpShut(p);
    }
    if (p->iHandle == 0) vVxDiagLog(DIAG_DISPLAY, "Port was ZERO");
    if (p->iHandle > 20) vVxDiagLog(DIAG_DISPLAY, "Port Handle was %d", p->iHandle);
    if (p->iHandle < 0) {
        vVxDiagLog(DIAG_DISPLAY, "Port was not OPEN %d", p->iHandle);
        const size_t nEntries = p->tcp.addresses.size();
        for (size_t i = uAttemptStart(st.wAddrIndex, nEntries); i < nEntries; ++i) {
            const int s = iConnectEntry(p, i);
            if (s == -2) return -1;
            if (s >= 0) {
                p->iHandle = s;
                // iRecvMsgTcp renews the connection's time from this countdown, so it is set for a
                // new connection and again on each send over an old one.
                p->pCircuit->lSemOrCountdown = L;
                st.lTtlLeft = L;
                vVxDiagLog(DIAG_DISPLAY, "NewTTL=%d/%d/%d", st.lLastSend, now, st.lTtlLeft);
                break;
            }
            vVxDiagLog(DIAG_DISPLAY, "Failed connection loop=%d", static_cast<int>(i));
        }
        if (p->iHandle < 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Connection to RTU %d failed", p->lAddress);
            return -1;
        }
    } else {
        p->pCircuit->lSemOrCountdown = L;
    }
    int r = 0;
    // Bytes of an earlier, abandoned exchange are not taken for this reply.
    for (size_t k = 0; k < kDrainMax; ++k) {
        uint8_t b;
        const ssize_t got = ::recv(p->iHandle, &b, 1, MSG_DONTWAIT);
        if (got == 1) continue;
        // A real socket error skips the send and leads to the close below; an empty queue is the
        // normal end of the drain.
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) r = -99;
        break;
    }
    if (r == 0) {
        // The send neither waits nor raises SIGPIPE. A part sent counts as failure, because the
        // rest would not follow and the device would take the next frame for it.
        const ssize_t sent = ::send(p->iHandle, pFrame, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent != static_cast<ssize_t>(n)) r = sent < 0 ? -1 : -3;
    }
    // The handler only sets this flag; reporting and clearing it is left to normal code here.
    if (lUsedSignal) {
        lUsedSignal = 0;
        saltrune::vDiagLogEach(DIAG_STATUS, "Detected SIGPIPE");
    }
    if (r < 0) {
        vVxDiagLog(DIAG_DISPLAY, "Closing socket %d", p->iHandle);
        vTcpShut(p);
    }
    return r;
}

// Collects the reply announced by _xSession.wExpect and has iCheckReply judge it. lReplyLen stays
// 0 unless the result is good, so callers cannot take a rejected reply for data.
int iRecvMsgTcp(ProtControlBlock& c, RtuNode* p) {
    SrtpRtu& st = xSrtp(p);
    if (p->iHandle < 0) {
        vVxDiagLog(uCat(p, DIAG_ERROR), "Receive requested on closed connection to RTU %d", p->lAddress);
        return -1;
    }
    // The limit keeps each read below within the receive area, whatever length the session
    // expects.
    const size_t uExpect = std::min<size_t>(_xSession.wExpect, AREA);
    const int iTimeout = std::max(p->params.lTimeout, 1);
    size_t uHeld = 0;
    c.lReplyLen = 0;
    // A peer that trickles bytes cannot hold the receive beyond two time-outs.
    const time_t tEnd = std::time(nullptr) + 2 * (iTimeout / 1000 + 1);
    for (;;) {
        // Seconds are rounded up before doubling: a time-out of 3000 ms gives 2 * (3 + 1) = 8 s.
        if (std::time(nullptr) > tEnd) return prot::STEP_TIMEOUT;
        const int w = iWaitFd(p->iHandle, POLLIN, iTimeout);
        if (w == 0) return prot::STEP_TIMEOUT;
        if (w < 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Setting CloseSocket flag");
            // Only marks the socket for the next send to replace; the read below is still tried.
            st.bClose = true;
        }
        const ssize_t k = ::recv(p->iHandle, c.abRecv + uHeld, uExpect - uHeld, MSG_DONTWAIT);
        if (k == 0) {
            vVxDiagLog(DIAG_DISPLAY, "SRTP Peer Closed Socket");
            master::vNoteFault(p, master::LinkFault::Closed);
            vTcpShut(p);
            return STEP_CLOSED;
        }
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                // With nothing held the receive gives up; with part of a header it goes on waiting
                // for the rest.
                if (uHeld == 0) return -1;
                continue;
            }
            vVxDiagLog(uCat(p, DIAG_ERROR), "Failed reading from RTU %d, closing connection", p->lAddress);
            vTcpShut(p);
            // The protocol session ends with the socket, so the next poll has to begin with the
            // connect frame.
            st.link = Link::Down;
            return prot::STEP_TIMEOUT;
        }
        uHeld += static_cast<size_t>(k);
        if (uHeld < HEADER) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Short Response of %d bytes, retry receive", static_cast<int>(uHeld));
            vVxDiagHex(uCat(p, DIAG_DUMP), c.abRecv, static_cast<uint16_t>(uHeld));
            continue;
        }
        while (uHeld < uExpect) {
            // Once a header is in, the rest should be close behind: 3000 ms shrinks to 300 + 500 =
            // 800 ms for each wait.
            const int iMore = iTimeout / 10 + 500;
            vVxDiagLog(DIAG_DISPLAY, "Waiting %d msec for %d more bytes", iTimeout / 10,
                       static_cast<int>(uExpect - uHeld));
            const int w2 = iWaitFd(p->iHandle, POLLIN, iMore);
            if (w2 == 0) {
                saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Did not read extra %d bytes past 56",
                           static_cast<int>(uExpect - uHeld));
                // Goes on to iCheckReply and does not fail here: an exception to a long poll comes
                // as a bare header and must still be recognised. Other short replies fail its
                // length test.
                break;
            }
            if (w2 < 0) {
                st.bClose = true;
                break;
            }
            vVxDiagLog(DIAG_DISPLAY, "More bytes are available");
            const ssize_t k2 = ::recv(p->iHandle, c.abRecv + uHeld, uExpect - uHeld, MSG_DONTWAIT);
            if (k2 <= 0) break;
            uHeld += static_cast<size_t>(k2);
        }
        // Any answer keeps the connection alive for the full idle time, and for 15 s at least.
        st.lTtlLeft = std::max<int32_t>(p->pCircuit->lSemOrCountdown, 15);
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Received %d bytes, expect %d (%d)", static_cast<int>(uHeld),
                   static_cast<int>(uExpect), st.lTtlLeft);
        const int r = iCheckReply(c.abRecv, uHeld, st.link, _xSession, p->wDiagCategory);
        if (r != prot::STEP_GOOD) return r;
        c.lReplyLen = static_cast<int32_t>(uHeld);
        // bDecodeReply reads its data behind the header, so the six bytes a short reply carries
        // inside it are copied there. A connect reply has no data to copy.
        if (st.link == Link::Up && uHeld == HEADER) std::memcpy(c.abRecv + HEADER, c.abRecv + 44, 6);
        return prot::STEP_GOOD;
    }
}

// Feeds single bytes to SerialRx until a whole frame passes its CRCs, the line falls silent or the
// byte limit is reached.
int iRecvMsgCom(ProtControlBlock& c, RtuNode* p) {
    const size_t uSize = std::min<size_t>(_xSession.wExpect, AREA);
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Start Recv %d bytes, Timeout %d", static_cast<int>(uSize), p->params.lTimeout);
    const master::LineIo& io = master::xLineIo(p);
    SerialRx rx;
    int r = prot::STEP_TIMEOUT;
    size_t uBytes = 0;
    // Every byte shifts the window by at most one: a bound on a noisy line.
    const size_t uMaxBytes = 4 * AREA;
    while (p->iHandle >= 0 && uBytes < uMaxBytes) {
        // The device gets the full time-out to begin its answer; after the first byte, a gap of
        // 110 ms ends the receive.
        const int w = io.iWait(p->iHandle, rx.uPos == 0 && uBytes == 0 ? p->params.lTimeout : 110);
        if (w < 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Invalid 1");
            r = -1;
            break;
        }
        if (w == 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Timeout 1");
            r = prot::STEP_TIMEOUT;
            break;
        }
        uint8_t b = 0;
        const ssize_t k = io.lRead(p->iHandle, &b, 1);
        // Tried again without counting towards uMaxBytes, as no byte was taken.
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (k <= 0) {
            r = -1;
            break;
        }
        ++uBytes;
        if (rx.iFeed(c.abRecv, uSize, b, p->wDiagCategory) == 1) {
            c.lReplyLen = static_cast<int32_t>(uSize);
            r = prot::STEP_GOOD;
            break;
        }
    }
    // Each way out of the loop is a break or its condition, so this runs after good and failed
    // receives alike.
    if (p->pCircuit) prot::vRelRes(p->pCircuit->lSemOrCountdown);
    return r;
}

}  // namespace srtp
