// The client side: the plain receiver and the Open Modbus receiver.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/modbus_ascii.hpp"
#include "server.hpp"

namespace tserv {

namespace {

// Once per connection a host opens and ends.
saltrune::DiagRate g_xSelect("TtyServer.select", true);
saltrune::DiagRate g_xEvent("TtyServer.event", true);
saltrune::DiagRate g_xRemote("TtyServer.remote", true);
saltrune::DiagRate g_xShutdown("TtyServer.shutdown", true);
saltrune::DiagRate g_xMbSelect("TtyServer.mbselect", true);

// 1 readable, 0 time-out, -1 wait error, -2 exception (urgent data or error).
int iWaitSocket(int iSock, int iMs, short* pEvents = nullptr) {
    pollfd p{iSock, POLLIN | POLLPRI, 0};
    int r;
    do {
        // A signal that did not set lUsedSignal restarts the wait with its full time; one that did
        // set it ends the wait as -1.
        r = ::poll(&p, 1, iMs);
    } while (r < 0 && errno == EINTR && !lUsedSignal);
    if (pEvents) *pEvents = p.revents;
    if (r < 0) return -1;
    if (r == 0) return 0;
    // A hang-up alone is not an exception here: it returns 1, and the caller's recv sees the close
    // as 0.
    if (p.revents & (POLLPRI | POLLERR | POLLNVAL)) return -2;
    return 1;
}

void vSendException(int iSock, const uint8_t* pReq) {
    uint8_t ab[EXCEPTION_ANSWER];
    vExceptionAnswer(pReq, ab);
    // One attempt without blocking; the statistics count the answer only when all of it was
    // accepted.
    if (::send(iSock, ab, sizeof ab, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ab)) {
        ++g.stats.uMsgsOut;
        g.stats.uBytesOut += sizeof ab;
    }
}

uint32_t uNowSeconds() { return static_cast<uint32_t>(::time(nullptr)); }

void vLogConverted(size_t n) {
    vVxDiagLog(DIAG_DISPLAY, "IP Received %d", static_cast<int>(n));
    if (g.setup.eConv == Conv::Rtu) {
        vVxDiagHex(DIAG_DUMP, g.abModbus, static_cast<uint16_t>(n));
    } else {
        // The extra byte holds the NUL, so n may be at most MODBUS_BUF.
        char s[MODBUS_BUF + 1];
        std::memcpy(s, g.abModbus, n);
        s[n] = 0;
        vVxDiagLog(DIAG_DUMP, "%s", s);
    }
}

// Puts the client's header into g.abTcpHeader and the converted request into g.abModbus, leaving p
// as it was. The log reads TCP_HEADER bytes from p, so the caller must have checked that many are
// there.
size_t uConvert(const uint8_t* p, size_t n) {
    vVxDiagLog(DIAG_DISPLAY, "Open Modbus 8 Byte Header");
    vVxDiagHex(DIAG_DUMP, p, TCP_HEADER);
    return uConvertRequest(g.setup.eConv, p, n, g.abTcpHeader, g.abModbus);
}

}  // namespace

int iAccept(int iSock, uint8_t* pBuf, size_t n);

// Fetches at most one message per call. 0 means there is nothing to pass on yet, a positive value
// is a length, and a negative one tells why receiving ended.
int iRecvMsg(int iSock, size_t uSize, uint8_t* pBuf) {
    // No recv happens on this path, so pBuf must be the buffer that already holds these bytes. The
    // count is cleared first so that they are delivered once.
    if (g.uPending) {
        // What the client sent behind its password is its first message.
        const size_t n = g.uPending;
        g.uPending = 0;
        return iAccept(iSock, pBuf, n);
    }
    short ev = 0;
    const int w = iWaitSocket(iSock, 50, &ev);
    if (w == 0) return 0;
    if (w == -1) {
        saltrune::vDiagLogRated(g_xSelect, DIAG_STATUS, "select() returned %d, err=%d", w, errno);
        return -2;
    }
    if (w == -2) {
        saltrune::vDiagLogRated(g_xEvent, DIAG_ERROR, "Event 0x%x detected in Socket %d", ev, iSock);
        return -2;
    }
    ssize_t k = ::recv(iSock, pBuf, uSize, MSG_DONTWAIT);
    if (k < 0) {
        // Readiness can be gone by the time of the read; that is no error, just no message.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        vVxDiagLog(DIAG_DISPLAY, "ERROR(%d) Receive on Socket", errno);
        return -4;
    }
    if (k == 0) {
        saltrune::vDiagLogRated(g_xRemote, DIAG_DISPLAY, "Socket %d closed by remote.", iSock);
        g.bPeerClosed = true;
        return -7;
    }
    size_t n = static_cast<size_t>(k);
    // Gives a message split by the network one chance to be joined: 5 bytes followed by 3 within
    // uDemark ms become one message of 8. If nothing more comes, the second recv fails and the
    // first piece goes on alone.
    if ((g.uFlags & TTYSRV_IP_DEMARK) && n < uSize) {
        const long ms = static_cast<long>(g.setup.file.uDemark);
        if (iWaitSocket(iSock, static_cast<int>(ms), &ev) == -1) {
            vVxDiagLog(DIAG_DISPLAY, "IP Demark timed out");
            return -3;
        }
        const ssize_t k2 = ::recv(iSock, pBuf + n, uSize - n, MSG_DONTWAIT);
        if (k2 == 0) {
            saltrune::vDiagLogRated(g_xShutdown, DIAG_STATUS, "Peer shutdown: %m");
            return -2;
        }
        if (k2 > 0) n += static_cast<size_t>(k2);
    }
    return iAccept(iSock, pBuf, n);
}

// Without conversion the message stays in pBuf and is counted here. Otherwise the returned length
// belongs to the request in g.abModbus, and pBuf still holds the client's bytes; a request that
// can't be used gives 0, after an exception answer where the verdict asks for one.
int iAccept(int iSock, uint8_t* pBuf, size_t n) {
    if (g.setup.eConv == Conv::None) {
        vVxDiagLog(DIAG_DISPLAY, "IP Received %d", static_cast<int>(n));
        if (saltrune::fIsAllAscii(pBuf, n))
            vVxDiagLog(DIAG_DUMP, "%s", reinterpret_cast<const char*>(pBuf));
        else
            vVxDiagHex(DIAG_DUMP, pBuf, static_cast<uint16_t>(n));
        g.stats.uBytesIn += static_cast<uint32_t>(n);
        ++g.stats.uMsgsIn;
        g.stats.uLastIn = uNowSeconds();
        return static_cast<int>(n);
    }
    switch (eClassifyMbap(pBuf, n)) {
    case MbapVerdict::Short:
        vVxDiagLog(DIAG_DISPLAY, "Short MBAP, %d bytes", static_cast<int>(n));
        vVxDiagHex(DIAG_DUMP, pBuf, static_cast<uint16_t>(n));
        return 0;
    case MbapVerdict::Convert: {
        const size_t c = uConvert(pBuf, n);
        return static_cast<int>(c);
    }
    case MbapVerdict::Exception:
        vVxDiagLog(DIAG_DISPLAY, "Open Modbus Too Short %d bytes", static_cast<int>(n));
        vVxDiagHex(DIAG_DUMP, pBuf, static_cast<uint16_t>(n));
        vSendException(iSock, pBuf);
        return 0;
    case MbapVerdict::Drop:
        return 0;
    }
    return 0;
}

// Collects bytes until one whole request is converted into g.abModbus, and returns its length. It
// leaves early on an expired TTL, a signal, a negative g.lLastSend, a socket error or the client's
// close.
int iRecvOpenModbus(int iSock, size_t uSize, uint8_t* pBuf) {
    const int iDemark = static_cast<int>(g.setup.uTcpDemark);
    // Widened before the multiplication so that it can't overflow 32 bits. A TTL of 0 switches the
    // limit off.
    const uint64_t uTtlMs = static_cast<uint64_t>(g.setup.file.uTtlSeconds) * 1000;
    uint64_t uElapsed = 0;
    int64_t lLast = llMonoMs();
    // A reference, so a partial request outlasts the call; the next call must bring the same pBuf.
    size_t& n = g.uOpenHeld;
    for (;;) {
        n = uResync(pBuf, n);
        const int64_t lNow = llMonoMs();
        // Time is added in steps, and a step backwards or of 15 seconds and more is left out: a
        // gap of 400 ms adds 400, one of 20000 adds nothing. A long stall therefore does not use
        // up the TTL.
        if (lNow >= lLast && lNow - lLast < 15000) uElapsed += static_cast<uint64_t>(lNow - lLast);
        lLast = lNow;
        if (uTtlMs && uElapsed > uTtlMs) {
            if (n) {
                vVxDiagLog(DIAG_STATUS, "TTL=%d with %d bytes recvd", static_cast<int>(g.setup.file.uTtlSeconds),
                           static_cast<int>(n));
                vVxDiagHex(DIAG_DUMP, pBuf, static_cast<uint16_t>(n));
            }
            return -1;
        }
        // Looked at on every round, so the wait for a client that sends nothing lasts at most
        // about one demark time before these are noticed.
        if (lUsedSignal || g.lLastSend < 0) return -2;
        short ev = 0;
        const int w = iWaitSocket(iSock, iDemark, &ev);
        if (w == 0) {
            n = 0;  // a pause ends what was buffered
            continue;
        }
        if (w == -1) {
            saltrune::vDiagLogRated(g_xMbSelect, DIAG_STATUS, "OpenModbus select() returned %d, %m", w);
            return -2;
        }
        if (w == -2) {
            saltrune::vDiagLogRated(g_xEvent, DIAG_ERROR, "Event 0x%x detected in Socket %d", ev, iSock);
            return -2;
        }
        // Also keeps the read length above 0: recv with no room would return 0, which the next
        // test takes for a close by the client.
        if (n >= uSize) n = 0;  // nothing plausible fits: start over
        const ssize_t k = ::recv(iSock, pBuf + n, uSize - n, MSG_DONTWAIT);
        if (k == 0) {
            saltrune::vDiagLogRated(g_xRemote, DIAG_DISPLAY, "Socket %d closed by remote.", iSock);
            g.bPeerClosed = true;
            return -7;
        }
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            vVxDiagLog(DIAG_DISPLAY, "ERROR(%m) Receive on Socket");
            return -4;
        }
        n += static_cast<size_t>(k);
        // A break leaves only the switch, and the loop goes on. The first three verdicts keep the
        // bytes, so uResync works on them at the top of the next round and new data is appended
        // behind them.
        switch (eClassifyOpen(pBuf, n)) {
        case OpenVerdict::Need8:
            vVxDiagLog(DIAG_DISPLAY, "Only %d bytes of 8 minimum", static_cast<int>(n));
            vVxDiagHex(DIAG_DUMP, pBuf, static_cast<uint16_t>(n));
            break;
        case OpenVerdict::NeedMore:
            // pBuf[5] is the low byte of the MBAP length, which counts the bytes after the first
            // six: with 6 there, the request is complete at 12 bytes.
            vVxDiagLog(DIAG_DISPLAY, "MBAP = %d, wRcv=%d", pBuf[5], static_cast<int>(n));
            vVxDiagHex(DIAG_DUMP, pBuf, static_cast<uint16_t>(n));
            break;
        case OpenVerdict::Improper:
            vVxDiagLog(DIAG_DISPLAY, "Improper MBAP");
            vVxDiagHex(DIAG_DUMP, pBuf, static_cast<uint16_t>(n));
            break;
        case OpenVerdict::Convert: {
            // A convertible request restarts the TTL; this matters when the conversion gives 0 and
            // the loop continues.
            uElapsed = 0;
            const size_t c = uConvert(pBuf, n);
            n = 0;
            if (c == 0) break;
            vLogConverted(c);
            return static_cast<int>(c);
        }
        case OpenVerdict::WrongLen:
            vVxDiagLog(DIAG_DISPLAY, "Open Modbus Wrong Len, %d bytes", static_cast<int>(n));
            vVxDiagHex(DIAG_DUMP, pBuf, static_cast<uint16_t>(n));
            // The answer is built from the request's own bytes, so it has to go out before the
            // buffer is emptied.
            vSendException(iSock, pBuf);
            n = 0;
            break;
        }
    }
}

}  // namespace tserv
