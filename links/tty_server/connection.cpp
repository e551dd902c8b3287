// The connection loop: client message in, the send step to every port, the
// ports' answer back, until the client goes, TTL runs out or a stop comes.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "pic_port.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/serial/tty_lines.hpp"
#include "server.hpp"

namespace tserv {

// State of the single connection this process serves, shared by the loop, the send step and the
// collectors.
Conn g;
// Once set, iWaitClient stops retrying and the connection loop closes with EPIPE.
volatile sig_atomic_t lUsedSignal = 0;
volatile sig_atomic_t lUsedAlarm = 0;

void vSleepMs(long ms) {
    if (ms <= 0) return;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left back into t, so a signal does not shorten the sleep.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

namespace {

// A host connects, talks and leaves as often as it likes, each connection a
// process of its own: the kinds are shared by the daemon's processes.
saltrune::DiagRate g_xNotHeld("TtyServer.nothold", true);
saltrune::DiagRate g_xPipe("TtyServer.pipe", true);
saltrune::DiagRate g_xSemop("TtyServer.semop", true);
saltrune::DiagRate g_xSend("TtyServer.send", true);
saltrune::DiagRate g_xPeerClosed("TtyServer.peerclosed", true);
saltrune::DiagRate g_xClosing("TtyServer.closing", true);
saltrune::DiagRate g_xNoSem("TtyServer.nosem", true);
saltrune::DiagRate g_xClosed("TtyServer.closed", true);

void vAdvanceHeld() {
    // Stops at 254, because a count that wrapped round to 0 would read as ports not taken.
    if (g.fHaveSemaphore < 254) ++g.fHaveSemaphore;
}

void vSetRts(int fd, bool bOn) { wTtysWrite(TIOCM_RTS, fd, bOn ? 1 : 0); }

// The whole message onto a port within a bound, whatever the port's mode.
bool bWriteAll(int fd, const uint8_t* p, size_t n, uint32_t uBaud) {
    // A tty port reads blocking (VTIME); its writes must not block unbounded.
    const int iFl = fcntl(fd, F_GETFL);
    if (iFl >= 0 && !(iFl & O_NONBLOCK)) {
        fcntl(fd, F_SETFL, iFl | O_NONBLOCK);
        // Calls itself once with the port switched to non-blocking. The inner call finds the flag
        // set and does the writing, and the old mode is put back whether it succeeds or not.
        const bool bOk = bWriteAll(fd, p, n, uBaud);
        fcntl(fd, F_SETFL, iFl);
        return bOk;
    }
    // One second plus twice the line time at ten bits a byte: 100 bytes at 9600 baud get 1000 +
    // 208 = 1208 ms. Rates below 50, including an unset 0, count as 50.
    const int64_t lBudget = 1000 + static_cast<int64_t>(n) * 20000 / (uBaud >= 50 ? uBaud : 50);
    const int64_t lEnd = llMonoMs() + lBudget;
    size_t done = 0;
    while (done < n) {
        const ssize_t k = ::write(fd, p + done, n - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const int64_t lLeft = lEnd - llMonoMs();
        if (lLeft <= 0) return false;
        pollfd pf{fd, POLLOUT, 0};
        // Waits in slices of at most 10 ms and then tries the write again, never beyond the
        // budget.
        if (::poll(&pf, 1, static_cast<int>(lLeft < 10 ? lLeft : 10)) < 0 && errno != EINTR) return false;
    }
    return true;
}

// Clears input left from an earlier exchange, which the collector would otherwise take for the
// answer to the message about to go out. With DF1 set up, input on a driver port stays, as it may
// belong to the running exchange.
void vDiscardStale(Port& p) {
    if (g.bPic && &p == &g.aPorts[0]) {
        if (auto* h = pPicHandle()) saltrune::pic::iVxPicRxFlsh(h);
        return;
    }
    if (p.bTty) {
        if (g.df1.uWriteFromPeer) return;
        uint8_t ab[4];
        // Bounded: a line that never stops talking is not drained forever.
        for (int i = 0; i < 1024 && ::read(p.iFd, ab, sizeof ab) == 4; ++i) {
        }
        return;
    }
    if (g.setup.uDf1 == 0) iVxRxFlsh(p.iFd);
}

// The send step: the message (or its conversion) to every port in order.
void vSendStep(const uint8_t* pMsg, size_t n) {
    const uint32_t f = g.uFlags;
    for (int k = 0; k < g.iPorts; ++k) {
        Port& p = g.aPorts[k];
        // A print server writes without taking the port; in the other modes a port that cannot be
        // taken is passed over and the next one still gets the message.
        if (!(f & TTYSRV_PRINT_SERVER) && !bTakePort(k)) {
            // Writing a port another holds would cross its exchange.
            saltrune::vDiagLogRated(g_xNotHeld, DIAG_STATUS, "COM%d not held: %d bytes not sent", iShownCom(p.claim.lPort), static_cast<int>(n));
            continue;
        }
        vAdvanceHeld();
        if (!(f & TTYSRV_FULL_DUPLEX)) vDiscardStale(p);
        if (p.claim.lPort > 51) {
            // Counted at the first port only, so a message to several ports counts once. With
            // messages of 500 bytes the fifth reaches 2500 and triggers the flush. It comes before
            // the write, so it drops older output and not this message, and the last port resets
            // the count.
            if (k == 0) g.uHighPortBytes += static_cast<uint32_t>(n);
            if (g.uHighPortBytes > 2048) {
                if (!p.bTty) iVxTxFlsh(p.iFd);
                if (k == g.iPorts - 1) {
                    vVxDiagLog(DIAG_DISPLAY, "Flushed %d Ports after %d bytes", g.iPorts,
                               static_cast<int>(g.uHighPortBytes));
                    g.uHighPortBytes = 0;
                }
            }
        }
        long r;
        if (g.bPic && k == 0) {
            r = lPicSend(pMsg, n);
        } else {
            // Half-duplex keying uses the RTS line of the first port, whichever port the data goes
            // to.
            const bool bKeyed = p.bTty && (f & TTYSRV_COM3_HALF_DUPLEX);
            const Port& first = g.aPorts[0];
            if (bKeyed) vSetRts(first.iFd, true);
            const uint32_t d = g.setup.file.uDemark;
            // An odd uDemark below 200 also asks for a pause before the write: 15 waits 15 ms, 20
            // does not wait.
            if (d < 200 && (d & 1)) vSleepMs(static_cast<long>(d));
            r = bWriteAll(p.iFd, pMsg, n, p.claim.settings.baud) ? static_cast<long>(n) : -1;
            if (bKeyed) {
                const uint32_t uBaud = first.claim.settings.baud ? first.claim.settings.baud : 9600;
                // The write may return while bytes are still queued, and dropping RTS early would
                // cut them off. Ten bits a byte at 9600 baud make 1041 us, so 100 bytes hold RTS
                // for 104 ms.
                const uint64_t us = static_cast<uint64_t>(n) * (10000000ULL / uBaud);
                vSleepMs(static_cast<long>(us / 1000));
                if (f & TTYSRV_PRINT_SERVER) {
                    vSleepMs(10);
                    vSetRts(first.iFd, false);
                } else {
                    vSetRts(first.iFd, false);
                    int iEcho = 0;
                    uint8_t b;
                    // Reads back at most the n bytes just sent, in case the line echoes them; left
                    // there, they would arrive as the start of the answer.
                    for (size_t i = 0; i < n && ::read(first.iFd, &b, 1) == 1; ++i) ++iEcho;
                    if (iEcho) vVxDiagLog(DIAG_DISPLAY, "Flushed %d bytes", iEcho);
                }
            }
        }
        if (r < 0)
            vVxDiagLog(DIAG_DISPLAY, "Problem(%ld) Sending to COM%d %d bytes", r, iShownCom(p.claim.lPort),
                       static_cast<int>(n));
        else
            vVxDiagLog(DIAG_DISPLAY, "Sending to COM%d %d bytes", iShownCom(p.claim.lPort), static_cast<int>(n));
        g.lLastSend = r;
        // No answer is awaited in these cases, so the port goes back at once for other users.
        if ((f & TTYSRV_BROADCAST) || g.df1.uState == DF1_DONE) {
            vGivePort(k);
            g.fHaveSemaphore = 0;
        }
    }
}

// Takes the client's next message, but for a print server on driver ports only when every port has
// sent its output. Until then it returns 0 and leaves the data in the socket, which slows a fast
// client down to the line.
int iReceive() {
    const uint32_t f = g.uFlags;
    const size_t uSize = g.setup.uBufSize;
    uint8_t* pBuf = g.host.data();
    if ((f & TTYSRV_PRINT_SERVER) && !(f & TTYSRV_TTY_PORTS)) {
        for (int k = 0; k < g.iPorts; ++k) {
            lUsedAlarm = 0;
            if (iVxAllSentWait(g.aPorts[k].iFd, 50) != 0) {
                vSleepMs(50);
                return 0;
            }
        }
        // uIdlePasses is 1 only in the pass right after a message, so the line is logged at most
        // once for each message.
        if (g.bSentSinceIdle && g.uIdlePasses == 1) {
            vVxDiagLog(DIAG_DISPLAY, "AllSent");
            g.bSentSinceIdle = false;
        }
    }
    if (f & TTYSRV_OPEN_MODBUS) return iRecvOpenModbus(g.iSocket, uSize, pBuf);
    return iRecvMsg(g.iSocket, uSize, pBuf);
}

int iCollect() {
    const size_t uSize = g.setup.uBufSize;
    uint8_t* pBuf = g.host.data();
    // The tty flag is tested before the PIC, so with both set the tty collector runs.
    if (g.uFlags & TTYSRV_TTY_PORTS) return iGetTtysMsg(g.iSocket, uSize, pBuf);
    if (g.bPic) return iGetPicMsg(g.iSocket, uSize, pBuf);
    const int r = iGetCommMsg(g.iSocket, uSize, pBuf);
    if (r > 0 && g.setup.uDf1) g.df1.vSerialStep(g.setup.eConv == Conv::None ? pBuf : pBuf + 6, static_cast<size_t>(r));
    return r;
}

}  // namespace

// Never returns: each way out goes through vCloseConnection, which ends the process. A pass takes
// at most one client message, sends it, collects an answer where the mode asks for one, and then
// checks for send failure and idle time.
void vConnectionLoop() {
    const uint32_t f = g.uFlags;
    for (;;) {
        g.lLastSend = 0;
        ++g.uIdlePasses;
        if (_fReconfigure) {
            // After a reconfigure the process only sleeps: it takes no more messages, and nothing
            // in this loop wakes it again.
            for (;;) vSleepMs(35);
        }
        if (lUsedSignal) {
            saltrune::vDiagLogRated(g_xPipe, DIAG_STATUS, "Detected SIGPIPE");
            // vCloseConnection logs errno as the reason, so it is set before the call here and at
            // the idle limit.
            errno = EPIPE;
            vCloseConnection();
        }
        int n = iReceive();
        if (n < 0) vCloseConnection();
        bool bForwarded = false;
        if (n > 0) {
            g.uIdlePasses = 0;
            g.bSentSinceIdle = true;
            // With a conversion the message to send lies in g.abModbus, not in the buffer the
            // client's bytes came into.
            uint8_t* pMsg = g.setup.eConv != Conv::None ? g.abModbus : g.host.data();
            size_t uLen = static_cast<size_t>(n);
            // The DF1 step can change the length, so sending and dumping use uLen and not n.
            if (g.setup.uDf1) uLen = g.df1.uHostStep(pMsg, uLen, g.fHaveSemaphore);
            vSendStep(pMsg, uLen);
            vVxDiagHex(DIAG_DUMP, pMsg, static_cast<uint16_t>(uLen));
            bForwarded = true;
            if (g.df1.uState == DF1_DONE) {
                g.df1.uState = 0;
                vSleepMs(1);
                // The continue below skips the check at the end of the pass, so a failed send must
                // be caught here.
                if (g.lLastSend < 0) vCloseConnection();
                continue;
            }
        } else if (g.setup.uDf1 && g.fHaveSemaphore) {
            // Read before bReleaseStep, which can move the state on; a failed give is logged only
            // if the state was 3.
            const uint8_t uOldState = g.df1.uState;
            if (g.df1.bReleaseStep(g.fHaveSemaphore)) {
                for (int k = 0; k < g.iPorts; ++k) {
                    if (g.abHeld[k] && iGiveBackPort(k) != 0 && uOldState == 3)
                        saltrune::vDiagLogRated(g_xSemop, DIAG_STATUS, "Could not semop(%d) %m", g.aPorts[k].claim.lResourceKey);
                    g.abHeld[k] = false;
                }
            } else {
                vSleepMs(95);
            }
        }
        if ((f & TTYSRV_FULL_DUPLEX) || ((f & TTYSRV_HALF_DUPLEX) && bForwarded)) {
            const int r = iCollect();
            // The ports go back before the answer is sent, so a slow client does not keep other
            // connections off the line.
            if (!(f & TTYSRV_PRINT_SERVER) && g.df1.uState == 0 && g.fHaveSemaphore) vGiveAllPorts();
            if (r < 0) vCloseConnection();
            if (r > 0) {
                // MSG_NOSIGNAL makes a vanished client show up as an error result instead of a
                // SIGPIPE.
                const ssize_t s = ::send(g.iSocket, g.host.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
                if (s != r) {
                    saltrune::vDiagLogRated(g_xSend, DIAG_ERROR, "IP Send Error(%d)", errno);
                    // A short send is logged but the connection lives on; only an outright failure
                    // leads to the close below.
                    if (s < 0) g.lLastSend = -1;
                }
                if (s > 0) {
                    g.stats.uBytesOut += static_cast<uint32_t>(s);
                    ++g.stats.uMsgsOut;
                    g.stats.uLastOut = static_cast<uint32_t>(::time(nullptr));
                }
                if (g.setup.uDf1) vSleepMs(static_cast<long>(g.setup.file.uDemark));
            }
        } else if (!(f & TTYSRV_PRINT_SERVER) && g.df1.uState == 0 && g.fHaveSemaphore &&
                   !(f & TTYSRV_BROADCAST) && g.setup.uDf1 == 0) {
            // Nothing collects in this pass: the ports go back at once.
            vGiveAllPorts();
        }
        if (g.lLastSend < 0) vCloseConnection();
        const uint32_t uTtl = g.setup.file.uTtlSeconds;
        // Twenty passes without a message count as one second. With a TTL of 60 the close comes at
        // pass 1220, where 1220 / 20 = 61 first exceeds it; a TTL of 0 turns the limit off.
        if (uTtl && g.uIdlePasses / 20 > uTtl) {
            errno = ETIMEDOUT;
            vCloseConnection();
        }
    }
}

// Closes the socket first, then the serial side, and ends the process. Callers rely on it not
// returning and have no code for going on.
void vCloseConnection() {
    char sPeer[INET_ADDRSTRLEN] = "?";
    // inet_ntop may change errno, which the closing line still has to print.
    const int e = errno;
    inet_ntop(AF_INET, &g.stats.uPeerIp, sPeer, sizeof sPeer);
    errno = e;
    if (g.bPeerClosed)
        saltrune::vDiagLogRated(g_xPeerClosed, DIAG_DISPLAY, "Connection to %s closing: closed by the peer", sPeer);
    else
        saltrune::vDiagLogRated(g_xClosing, DIAG_ERROR, "Connection to %s closing: %m", sPeer);
    shutdown(g.iSocket, SHUT_RDWR);
    close(g.iSocket);
    const bool bTty = (g.uFlags & TTYSRV_TTY_PORTS) != 0;
    bool bAny = false;
    for (int k = 0; k < g.iPorts; ++k) bAny = bAny || g.abHeld[k];
    // Without a held port the output is not waited for, since what is still on the line may be
    // another connection's.
    if (!bAny) {
        saltrune::vDiagLogRated(g_xNoSem, DIAG_DISPLAY, "Don't have Semaphore");
        for (int k = 0; k < g.iPorts; ++k)
            if (g.aPorts[k].bTty) vEndComm(g.aPorts[k]);
    } else {
        if (!bTty && g.iPorts > 0 && !g.bPic) {
            iVxAllSentWait(g.aPorts[0].iFd, 5000);
        } else if (bTty && g.iPorts > 0) {
            lUsedAlarm = 0;
            // Bounds tcdrain, which could wait forever on a stopped line. The sum is odd and so
            // never 0, which would set no alarm: a TTL of 60 or 61 gives 61 seconds and 0 gives 1.
            alarm(((g.setup.file.uTtlSeconds / 2) * 2) + 1);
            tcdrain(g.aPorts[0].iFd);
            alarm(0);
            if (lUsedAlarm) vVxDiagLog(DIAG_DISPLAY, "Serial Port would not drain");
        }
        // The ttys are ended while the ports are still held, so the next holder does not meet a
        // port being shut down.
        for (int k = 0; k < g.iPorts; ++k)
            if (g.aPorts[k].bTty) vEndComm(g.aPorts[k]);
        vGiveAllPorts();
    }
    // A message queue outlives its process, so it has to be removed by hand.
    saltrune::iQueueRemove(_iMyMSQID);
    saltrune::vDiagLogRated(g_xClosed, DIAG_DISPLAY, "Everything closed");
    // _exit skips the usual flushing of stdio streams, so buffered output is written out here.
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace tserv
