// The serial side: the board-port, tty and PIC collectors, and the port
// resources they take.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "pic_port.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/modbus_ascii.hpp"
#include "saltrune/pic_modem.hpp"
#include "saltrune/serial/serial.hpp"
#include "server.hpp"

namespace tserv {

namespace {

// 1 readable (the client's next message goes first), 0 time-out, -1 wait
// error, -2 exception.
int iWaitClient(int iSock, int iMs) {
    // A hang-up alone is not among the exceptions below: it gives 1, and the next receive from the
    // client then meets the end of the connection.
    pollfd p{iSock, POLLIN | POLLPRI, 0};
    int r;
    do {
        // An interrupted wait starts over with the full iMs, unless lUsedSignal is set; then it
        // ends as -1 so that the connection can close.
        r = ::poll(&p, 1, iMs);
    } while (r < 0 && errno == EINTR && !lUsedSignal);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p.revents & (POLLPRI | POLLERR | POLLNVAL)) return -2;
    return 1;
}

// Brings the port number down for the log only: 14 shows as 2, 27 as 15, and 28 goes through 16 to
// 4.
int iCollectorCom(int iCom) {
    if (iCom > 12) iCom -= 12;
    if (iCom > 15) iCom -= 12;
    return iCom;
}

void vLogAnswer(int iCom, uint8_t* p, size_t n) {
    vVxDiagLog(DIAG_DISPLAY, "COM%d Received %d", iCom, static_cast<int>(n));
    uint8_t ab[MODBUS_BUF + 1];
    const size_t k = n < MODBUS_BUF ? n : MODBUS_BUF;
    std::memcpy(ab, p, k);
    if (saltrune::fIsAllAscii(ab, k))
        vVxDiagLog(DIAG_DUMP, "%s", reinterpret_cast<const char*>(ab));
    else
        vVxDiagHex(DIAG_DUMP, p, static_cast<uint16_t>(n));
}

void vMarkHeld() {
    // Leaves a count already advanced by the send step alone. The mark says that the take step was
    // done, not that each take succeeded; abHeld tells that port by port.
    if (g.fHaveSemaphore == 0) g.fHaveSemaphore = 1;
}

// Bytes the driver has waiting: this runtime's driver reports the count.
int iWaiting(int fd) { return iVxRxBst(fd); }

int64_t lLockWaitMs() {
    // Every other connection of the server holding the port for a whole
    // response time-out, and its write.
    return static_cast<int64_t>(CONNECTIONS_MAX) * (static_cast<int64_t>(g.setup.file.uTimeout) + 1000);
}

}  // namespace

// For the collectors, which read on even if the port was not obtained; bTakePort has logged the
// reason.
void vTakePort(int k) { (void)bTakePort(k); }

// True means the port may be used, which is wider than held: abHeld is set only when something was
// really taken, and only then does vGivePort give back. A second call for a held port returns at
// once, so a take is never doubled.
bool bTakePort(int k) {
    if (k < 0 || k >= g.iPorts) return false;
    if (g.abHeld[k]) return true;
    Port& p = g.aPorts[k];
    if (!bHasResource(p.claim.lResourceKey)) {
        // No set: the server's other connections still share the port.
        if (!p.lock.bOpen()) return true;  // no lock file either (logged at open)
        const int r = p.lock.iTake(lLockWaitMs());
        if (r == 0) {
            g.abHeld[k] = true;
            return true;
        }
        if (r == -3)
            vVxDiagLog(DIAG_STATUS, "COM%d still used by another connection after %ld ms", iShownCom(p.claim.lPort),
                       static_cast<long>(lLockWaitMs()));
        else
            vVxDiagLog(DIAG_STATUS, "COM%d lock not taken: %m", iShownCom(p.claim.lPort));
        return false;
    }
    // A result other than 0 and -1 lets the caller go on but leaves abHeld false, so no give
    // follows for it.
    const int r = wMyHandleRes(p.claim.lResourceKey, -1);
    if (r == 0) g.abHeld[k] = true;
    else if (r == -1) vVxDiagLog(DIAG_STATUS, "Could not semop(%d) %m", iShownCom(p.claim.lPort));
    return r != -1;
}

// Goes back the way bTakePort came: the file lock if it is held, else the semaphore. It leaves
// abHeld to the caller, which must clear it.
int iGiveBackPort(int k) {
    Port& p = g.aPorts[k];
    if (p.lock.bHeld()) return p.lock.iGive();
    return wMyHandleRes(p.claim.lResourceKey, +1);
}

void vGivePort(int k) {
    if (k < 0 || k >= g.iPorts || !g.abHeld[k]) return;
    // Only what this connection took goes back: a give to a port another
    // module holds would let a third one in beside it.
    if (iGiveBackPort(k) != 0) vVxDiagLog(DIAG_STATUS, "Could not semop(%d) %m", g.aPorts[k].claim.lResourceKey);
    // Cleared even after a failed give, so the give is not tried a second time.
    g.abHeld[k] = false;
}

void vGiveAllPorts() {
    for (int k = 0; k < g.iPorts; ++k) vGivePort(k);
    // Zero makes the next collector call take the ports again.
    g.fHaveSemaphore = 0;
}

// Finds the first port with input, then reads one answer from it. Gives the length in pBuf, 0 when
// there is no answer or the client has something to say, -1 on a wait error and -2 on an exception
// of the socket.
int iGetCommMsg(int iSock, size_t uSize, uint8_t* pBuf) {
    if (g.fHaveSemaphore == 0) {
        for (int k = 0; k < g.iPorts; ++k) vTakePort(k);
        vMarkHeld();
    }
    const Conv eConv = g.setup.eConv;
    // An answer to be converted is built in g.abModbus first, and only its TCP form goes to pBuf.
    uint8_t* pAns = eConv != Conv::None ? g.abModbus : pBuf;
    const size_t uRoom = eConv != Conv::None ? MODBUS_BUF : uSize;
    const long lTimeout = static_cast<long>(g.setup.file.uTimeout);
    long lElapsed = 0;
    int iChosen = -1;
    int iWait = 0;
    while (lElapsed < lTimeout) {
        // The lowest port with input wins; bytes on the others stay in the driver.
        for (int k = 0; k < g.iPorts && iChosen < 0; ++k) {
            iWait = iWaiting(g.aPorts[k].iFd);
            if (iWait > 0) iChosen = k;
        }
        if (iChosen >= 0) break;
        // Full duplex looks once and leaves, since the connection loop must get back to the
        // client's data.
        if (g.uFlags & TTYSRV_FULL_DUPLEX) return 0;
        lElapsed += 50;
        if (g.uFlags & TTYSRV_PRINT_SERVER) {
            vSleepMs(50);
        } else if (g.uFlags & TTYSRV_OPEN_MODBUS) {
            vSleepMs(20);
            // With the 50 added above, each pass counts 20 ms, the time really slept. The client
            // is not watched in this mode, so the wait ends only with an answer or the time-out.
            lElapsed -= 30;
        } else {
            const int w = iWaitClient(iSock, 50);
            if (w == -1) return -1;
            if (w == 1) return 0;
            if (w == -2) return -2;
        }
    }
    if (iChosen < 0) return 0;

    Port& port = g.aPorts[iChosen];
    const int fd = port.iFd;
    AnswerFramer framer(eConv, g.abTcpHeader, false, pAns);
    size_t n = 0;
    bool bDone = false;
    // A frame whose length is known is waited for up to the time-out; one
    // of open length ends when the line falls silent.
    const int64_t lDeadline = llMonoMs() + (lTimeout > lElapsed ? lTimeout - lElapsed : 0);
    while (!bDone) {
        if (iWait <= 0) {
            // Only a started frame of known length survives a pause, until the deadline. Raw data,
            // an open frame or no byte at all ends at the first silence.
            const bool bPartial = eConv != Conv::None && framer.uLength() > 0 && !framer.bOpen();
            if (!bPartial || llMonoMs() >= lDeadline) break;
            vSleepMs(5);
            iWait = iWaiting(fd);
            continue;
        }
        // Raw data uses up the room as n grows, so a full pBuf ends the answer and leaves the rest
        // in the driver.
        const size_t uLeft = eConv == Conv::None ? uRoom - n : uRoom;
        if (uLeft == 0) break;
        const bool bOnlyOne = iWait == 1;
        uint8_t b = 0;
        if (lVxRead(fd, &b, 1) == 1) {
            if (eConv == Conv::None) {
                pAns[n++] = b;
            } else {
                const AnswerFramer::Feed f = framer.eFeed(b);
                if (f == AnswerFramer::Feed::Done) bDone = true;
                if (f == AnswerFramer::Feed::Abandoned) {
                    n = 0;
                    break;
                }
            }
        }
        // The pause comes only after the last waiting byte, to give a following one time to
        // arrive. With 3 bytes waiting, two are read without delay and the third is followed by
        // uDemark ms.
        if (bOnlyOne) vSleepMs(static_cast<long>(g.setup.file.uDemark));
        iWait = iWaiting(fd);
    }
    if (eConv != Conv::None) n = framer.uLength();
    const int iCom = iCollectorCom(port.claim.lPort);
    if (n == 0) {
        if (iWait < 0) vVxDiagLog(DIAG_DISPLAY, "ERROR(%d) Receive on COM%d", errno, iCom);
        return 0;
    }
    vLogAnswer(iCom, pAns, n);
    if (eConv == Conv::None) return static_cast<int>(n);
    // The room given is that of g.host and not uSize, so pBuf must be the start of g.host, as
    // iCollect passes it.
    return static_cast<int>(uAnswerToTcp(eConv, pAns, n, g.abTcpHeader, pBuf, g.host.size()));
}

// Like iGetCommMsg, but without framing or conversion, and with a direct read in place of the
// driver's count. What the first successful read brings is already the start of the answer in
// pBuf.
int iGetTtysMsg(int iSock, size_t uSize, uint8_t* pBuf) {
    if (g.fHaveSemaphore == 0) {
        for (int k = 0; k < g.iPorts; ++k) vTakePort(k);
        vMarkHeld();
    }
    const long lTimeout = static_cast<long>(g.setup.file.uTimeout);
    long lElapsed = 0;
    int iChosen = -1;
    ssize_t k = 0;
    size_t n = 0;
    while (lElapsed < lTimeout) {
        for (int i = 0; i < g.iPorts && iChosen < 0; ++i) {
            k = ::read(g.aPorts[i].iFd, pBuf, uSize);
            if (k > 0) {
                iChosen = i;
                n = static_cast<size_t>(k);
            }
        }
        if (iChosen >= 0) break;
        if (g.uFlags & TTYSRV_FULL_DUPLEX) return 0;
        // Counts the client wait only. Time spent in the reads comes on top, so the real wait can
        // exceed uTimeout.
        lElapsed += 50;
        const int w = iWaitClient(iSock, 50);
        if (w == -1) return -1;
        if (w == 1) return 0;
        if (w == -2) return -2;
    }
    if (iChosen < 0) {
        if (k < 0) vVxDiagLog(DIAG_DISPLAY, "ERROR(%d) Receive on COM%d", errno, g.aPorts[0].claim.lPort);
        return 0;
    }
    const int fd = g.aPorts[iChosen].iFd;
    // The answer ends when a read after uDemark ms of rest brings nothing, or when pBuf is full. A
    // read error ends it too, and what came before is kept.
    while (n < uSize) {
        vSleepMs(static_cast<long>(g.setup.file.uDemark));
        k = ::read(fd, pBuf + n, uSize - n);
        if (k <= 0) break;
        n += static_cast<size_t>(k);
    }
    vLogAnswer(g.aPorts[iChosen].claim.lPort, pBuf, n);
    return static_cast<int>(n);
}

// Waits until the received count stops growing, then takes the bytes out 8 bits at a time. The PIC
// port is port 0, so only that one is taken.
int iGetPicMsg(int iSock, size_t uSize, uint8_t* pBuf) {
    using namespace saltrune::pic;
    PicPortHandle* h = pPicHandle();
    if (!h) return 0;
    if (g.fHaveSemaphore == 0) {
        vTakePort(0);
        vMarkHeld();
    }
    if (!bPicReady() && wPicReset(h) < PIC_READY) return 0;
    vPicSetState(PIC_READY, 0);
    const long lTimeout = static_cast<long>(g.setup.file.uTimeout);
    long lElapsed = 0;
    int iLast = 0;
    int iHave = 0;
    while (lElapsed < lTimeout) {
        const int r = wPicRead(h);
        if (r <= 0 && (g.uFlags & TTYSRV_FULL_DUPLEX)) return 0;
        if (r > iLast) {
            iLast = r;
            vPicSetState(PIC_RECEIVE, 9);
        } else if (r > 0 && r == iLast) {
            iHave = r;
            break;
        }
        lElapsed += 50;
        const int w = iWaitClient(iSock, 50);
        if (w == -1) return -1;
        if (w == 1) {
            // The client's new message replaces this exchange, so the half-received answer is
            // dropped before it can pass for the next one.
            iVxPicRxFlsh(h);
            return 0;
        }
        if (w == -2) return -2;
    }
    // When time runs out while the count still grows, the bytes seen so far are used.
    if (iHave == 0) iHave = iLast;
    if (iHave <= 0) return 0;

    const Conv eConv = g.setup.eConv;
    uint8_t* pAns = eConv != Conv::None ? g.abModbus : pBuf;
    const size_t uRoom = eConv != Conv::None ? MODBUS_BUF : uSize;
    AnswerFramer framer(eConv, g.abTcpHeader, true, pAns);
    size_t n = 0;
    for (int i = 0; i < iHave; ++i) {
        uint8_t b = 0;
        if (wPicGetBits(8, &b) != 8) break;
        if (eConv == Conv::None) {
            // Bytes beyond the room are still taken out of the port, but not stored.
            if (n < uRoom) pAns[n++] = b;
            continue;
        }
        const AnswerFramer::Feed f = framer.eFeed(b);
        if (f == AnswerFramer::Feed::Done) break;
        if (f == AnswerFramer::Feed::Abandoned) break;
    }
    if (eConv != Conv::None) n = framer.uLength();
    if (n == 0) return 0;
    vLogAnswer(iShownCom(g.aPorts[0].claim.lPort), pAns, n);
    if (eConv == Conv::None) return static_cast<int>(n);
    return static_cast<int>(uAnswerToTcp(eConv, pAns, n, g.abTcpHeader, pBuf, g.host.size(), true));
}

}  // namespace tserv
