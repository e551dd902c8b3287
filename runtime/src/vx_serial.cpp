// Serial ports for the modules: each call is one or two driver requests and
// hands back the driver's answer, with errno left for the caller's message.
#include "saltrune/serial/serial.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "saltrune/serial/line_speed.hpp"
#include "saltrune/paths.hpp"

namespace {

// The status record, or -1 with errno from the driver.
int iStatus(int fd, VxModemStatus& st) { return iObnIoctl(fd, OBN_GET_STATUS, &st); }

// Reads the old state first, so the caller learns what the line was; a port
// whose status cannot be read is left alone.
int iSwapLine(int fd, unsigned long uRequest, int32_t VxModemStatus::*pField, int32_t iState) {
    VxModemStatus st{};
    if (iStatus(fd, st) < 0) return -1;
    const int32_t iOld = st.*pField;
    if (iObnIoctl(fd, uRequest, &iState) < 0) return -1;
    return iOld;
}

}  // namespace

std::string sVxComPath(int iPort) {
    char s[32];
    std::snprintf(s, sizeof s, "/dev/obncomm%d", iPort);
    return saltrune::sSysPath(s);
}

int iVxOpenCom(int iPort) {
    if (iPort < 0) {
        errno = EINVAL;
        return -1;
    }
    // Close-on-exec: shell commands the module runs must not hold the port open.
    const int fd = ::open(sVxComPath(iPort).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    vObnAttach(fd, iPort);
    return fd;
}

int iVxCloseCom(int fd) {
    // Dropped before close: once closed, the number may belong to a new port.
    vObnDetach(fd);
    return ::close(fd);
}

int iVxObnConfig(int fd, const SerialSettings* pSettings) {
    return iObnIoctl(fd, OBN_CONFIG, const_cast<SerialSettings*>(pSettings));
}

int iVxAllSentWait(int fd, int32_t lTimeoutMs) {
    if (lTimeoutMs < 0) return iObnIoctl(fd, OBN_SENT_WAIT, nullptr);
    return iObnIoctl(fd, OBN_SENT_WAIT_TMO, &lTimeoutMs);
}

namespace {
int iLine(int fd, int32_t VxModemStatus::*pField) {
    VxModemStatus st{};
    return iStatus(fd, st) < 0 ? -1 : st.*pField;
}
}  // namespace

int iVxCts(int fd) { return iLine(fd, &VxModemStatus::cts); }
int iVxDcd(int fd) { return iLine(fd, &VxModemStatus::dcd); }
int iVxDsr(int fd) { return iLine(fd, &VxModemStatus::dsr); }
int iVxRi(int fd) { return iLine(fd, &VxModemStatus::ri); }

int iVxRts(int fd, int32_t iState) { return iSwapLine(fd, OBN_SET_RTS, &VxModemStatus::rts, iState); }

int iVxDtr(int fd, int32_t iState) { return iSwapLine(fd, OBN_SET_DTR, &VxModemStatus::dtr, iState); }

int iVxTxFlsh(int fd) { return iObnIoctl(fd, OBN_TX_FLUSH, nullptr); }

int iVxRxFlsh(int fd) { return iObnIoctl(fd, OBN_RX_FLUSH, nullptr); }

int iVxRxBst(int fd) {
    int32_t n = 0;
    return iObnIoctl(fd, OBN_RX_WAITING, &n) < 0 ? -1 : n;
}

int iVxRxPeek(int fd, void* pBuf, int32_t lSize) {
    // Checked before the request, so a bad call leaves no peek pending.
    if (lSize < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!pBuf && lSize > 0) {
        errno = EFAULT;
        return -1;
    }
    if (iObnIoctl(fd, OBN_RX_PEEK, nullptr) < 0) return -1;
    return static_cast<int>(lVxRead(fd, pBuf, static_cast<size_t>(lSize)));
}

ssize_t lVxRead(int fd, void* pBuf, size_t uSize) { return lObnRead(fd, pBuf, uSize); }

int iVxGetc(int fd) {
    uint8_t b = 0;
    return lVxRead(fd, &b, 1) == 1 ? b : -1;
}

int iVxPutc(int fd, uint8_t b) {
    ssize_t n;
    do {
        n = ::write(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? 0 : -1;
}

namespace saltrune {

TtyLine xTtyLine(const SerialSettings& s, speed_t speed, const TtyOptions& o) {
    TtyLine line;
    line.speed = speed;
    line.iParity = s.parenb == 1 ? (s.pareven ? 1 : 2) : 0;
    line.iBits = s.word;
    line.bLocal = o.bLocal;
    line.bNonBlocking = o.bNonBlocking;
    return line;
}

std::string sTtyPath(int n) { return sSysPath("/dev/ttyS" + std::to_string(n)); }

int iOpenTtyPort(const std::string& sDevice, const SerialSettings& s, const TtyOptions& o, termios* pOld) {
    const char* sDev = sDevice.c_str();
    speed_t speed{};
    if (!bPortSpeed(s.baud, sDev, speed)) return -1;
    vVxDiagLog(o.uLogLevel, "Opening %s", sDev);
    const int fd = iTtyOpen(sDev, xTtyLine(s, speed, o), pOld);
    if (fd == TTY_NOT_OPENED) {
        vVxDiagLog(DIAG_STATUS, "\nERROR: could not open %s %m", sDev);
        return -1;
    }
    if (fd == TTY_NOT_SET) {
        vVxDiagLog(DIAG_STATUS, "\nCould not alter %s paramters %m", sDev);
        return -1;
    }
    vVxDiagLog(o.uLogLevel, "Len=%d, Par=%d/%d, Baud=%d", s.word, s.parenb, s.pareven, static_cast<int>(s.baud));
    return fd;
}

}  // namespace saltrune
