/*
 * Serial side of the client, over the one descriptor in g.iSerial. g.bTty chooses between two
 * routes, plain system calls for a tty and the iVx and lObn calls for a driver port, so it must
 * match the descriptor before anything here but lStartComm is called. Input goes through iWait and
 * then lRead one byte at a time, which lets a silent gap mark the end of a message. lStartComm
 * only returns the new descriptor; storing it in g is left to the caller.
 */
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/serial/tty_lines.hpp"

namespace ttycli {

namespace {

ssize_t lRead(uint8_t* p, size_t n) { return g.bTty ? ::read(g.iSerial, p, n) : lObnRead(g.iSerial, p, n); }

// 1 readable, 0 time passed, -1 failed. Bytes a driver peek holds count as readable.
int iWait(int ms) {
    // Bytes the driver already holds may not show in poll, so they are asked for first; otherwise
    // the wait could run out with input at hand.
    if (!g.bTty && iVxRxBst(g.iSerial) > 0) return 1;
    pollfd pf{g.iSerial, POLLIN, 0};
    const int r = poll(&pf, 1, ms);
    // A signal counts as time passed, so an interrupted wait looks like a silent line to the
    // callers.
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r;
}

}  // namespace

int lStartComm(int iDev) {
    // Every read below follows a bounded wait; the descriptor stays
    // non-blocking so that an idle line can never hold a read.
    saltrune::TtyOptions o;
    o.bNonBlocking = true;
    const int fd = saltrune::iOpenTtyPort(saltrune::sTtyPath(iDev), g.cfg.settings, o);
    if (fd >= 0 && iDev != 4 && ::write(fd, "START", 5) < 0) {
    }
    return fd;
}

// Gives the byte as 0 to 255, or -1 for no byte in time, -2 for a failed read and -3 for a failed
// wait. As b is unsigned, a received 0xFF comes back as 255 and cannot be taken for -1.
int lMyGetChar(int iMs) {
    const int w = iWait(iMs);
    if (w < 0) {
        vVxDiagLog(DIAG_DISPLAY, "Select Error %m");
        return -3;
    }
    if (w == 0) return -1;
    uint8_t b = 0;
    if (lRead(&b, 1) != 1) return -2;
    return b;
}

// Fills g.comm until the line is silent for lDemark ms or lBufferSize bytes are in, so g.comm must
// be at least that large. The first byte gets the same wait, and 0 means none came.
int iRecvMsg() {
    const size_t uMax = static_cast<size_t>(g.cfg.lBufferSize);
    const bool bPlus = !g.bTty && g.iCurrent >= 0 && (g.cfg.tables[g.iCurrent].uDropMode & KILL_PLUS);
    size_t n = 0;
    while (n < uMax) {
        // After a leading '+' the second and third bytes may take 330 ms each, so an escape typed
        // by hand stays in one message; from the third byte on lDemark applies again.
        const int ms = (bPlus && n > 0 && n < 3 && g.comm[0] == '+') ? 330 : g.cfg.lDemark;
        const int w = iWait(ms);
        if (w < 0) {
            vVxDiagLog(DIAG_DISPLAY, "Select Error %m");
            return -1;
        }
        if (w == 0) break;
        const ssize_t r = lRead(g.comm.data() + n, 1);
        if (r != 1) break;
        ++n;
    }
    return static_cast<int>(n);
}

// Gives up after 200 tries. A blocked try waits at most 10 ms, so a stuck line costs about 2
// seconds and the rest of the data is dropped without a report.
void vWriteSerial(const uint8_t* p, size_t n) {
    size_t done = 0;
    for (int tries = 0; done < n && tries < 200; ++tries) {
        const ssize_t w = ::write(g.iSerial, p + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return;  // serial write errors are not the network's business
        } else {
            pollfd pf{g.iSerial, POLLOUT, 0};
            poll(&pf, 1, 10);
        }
    }
}

// The tty route reads input away, at most 258 bytes with 1 ms of patience for each, so a talking
// line cannot hold the caller. The driver route asks for the count first, only to log it.
void vFlushSerial() {
    if (g.bTty) {
        int n = 0;
        uint8_t b = 0;
        while (n < 258 && iWait(1) > 0 && lRead(&b, 1) == 1) ++n;
        if (n) vVxDiagLog(DIAG_DISPLAY, "Flushed %d TTYS bytes", n);
        return;
    }
    const int n = iVxRxBst(g.iSerial);
    if (n > 0) vVxDiagLog(DIAG_DISPLAY, "Flushed %d bytes", n);
    iVxRxFlsh(g.iSerial);
}

bool bCarrier() {
    // A failed read of the modem lines gives -1, which counts as no carrier.
    if (g.bTty) return wTtysRead(TIOCM_CAR, g.iSerial) > 0;
    return iVxDcd(g.iSerial) == VX_DCD_ON;
}

void vSetDtr(bool bOn) {
    if (g.bTty) wTtysWrite(TIOCM_DTR, g.iSerial, bOn);
    else iVxDtr(g.iSerial, bOn ? 1 : 0);
}

void vSetRts(bool bOn) {
    if (g.bTty) wTtysWrite(TIOCM_RTS, g.iSerial, bOn);
    else iVxRts(g.iSerial, bOn ? 1 : 0);
}

}  // namespace ttycli
