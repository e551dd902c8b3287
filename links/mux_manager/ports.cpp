#include "ports.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/serial/serial.hpp"

namespace mux {

void vSleepMs(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int SerialIo::iWaiting(int fd) {
    if (fd < 0) return 0;
    const int n = iVxRxBst(fd);
    if (n < 0) return 0;
    // This build's serial driver always answers the bytes waiting; a unit
    // compiled without the newer-driver flag would otherwise see 4096 - n
    // bytes on every idle port.
    return n;
}

size_t SerialIo::uRead(int fd, uint8_t* p, size_t n) {
    if (fd < 0 || n == 0) return 0;
    const ssize_t r = fd == iTtyFd ? ::read(fd, p, n) : lVxRead(fd, p, n);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

void SerialIo::vWrite(int fd, const uint8_t* p, size_t n) {
    if (fd < 0) return;
    // The ports do not block: a full line gets a bounded wait, then the rest is lost.
    for (int iTries = 0; n > 0 && iTries < 50;) {
        const ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) break;
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, 20);
        ++iTries;
    }
    if (n > 0) vVxDiagLog(DIAG_ERROR, "Port write lost %d bytes: %m", static_cast<int>(n));
}

void SerialIo::vAllSent(int fd) { iVxAllSentWait(fd, 1000); }

void SerialIo::vSleepMs(int ms) { mux::vSleepMs(ms); }

int64_t SerialIo::lNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int lOpenSerial(int32_t lPort, const SerialSettings& s, const char* sName) {
    const int fd = iVxOpenCom(lPort);
    if (fd < 0) return -1;
    if (iVxObnConfig(fd, &s) != 0) vVxDiagLog(DIAG_STATUS, "%s COM%d settings not taken: %m", sName, iShownCom(lPort));
    if (s.mode == 0) {
        vVxDiagLog(DIAG_STATUS, "%s Setting manual handshake on COM%d", sName, iShownCom(lPort));
        if (iVxRts(fd, 1) < 0) vVxDiagLog(DIAG_STATUS, "%s Could not Raise RTS on COM%d", sName, iShownCom(lPort));
        if (iVxDtr(fd, 1) < 0) vVxDiagLog(DIAG_STATUS, "%s Could not Raise DTR on COM%d", sName, iShownCom(lPort));
    }
    return fd;
}

int lStartComm(int n, const SerialSettings& s) {
    // Hardware handshake keeps the modem lines in play.
    saltrune::TtyOptions o;
    o.bLocal = s.mode != 1;
    o.uLogLevel = DIAG_STATUS;
    const int fd = saltrune::iOpenTtyPort(saltrune::sTtyPath(n), s, o);
    if (fd >= 0 && n != 4) {
        const uint8_t b = '$';
        if (::write(fd, &b, 1) != 1) vVxDiagLog(DIAG_STATUS, "/dev/ttyS%d: first byte not written: %m", n);
    }
    return fd;
}

}  // namespace mux
