// The board's serial driver requests, carried out on the kernel's termios.
//
// Real UARTs get their modem lines through TIOCMGET/TIOCMBIS; a pty has none,
// so its lines live in the side file beside the device (tty_lines.hpp). A tty cannot peek either:
// a peek moves bytes into a per-descriptor hold buffer that later reads
// serve first.
#include "saltrune/serial/serial.hpp"
#include "saltrune/serial/tty_lines.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// ---------------------------------------------------------------- per-descriptor state

struct ObnPort {
    std::mutex m;  // one reader of the line at a time, so held bytes keep their order
    int iPort = -1;
    std::vector<uint8_t> held;
    bool bPeekNext = false;  // the next read leaves what it delivers in held
};

struct ObnPortTable {
    std::mutex m;
    std::unordered_map<int, std::shared_ptr<ObnPort>> ports;
};

// Never destroyed: a module thread may still be on a port while exit runs.
ObnPortTable& portTable() {
    static ObnPortTable* t = new ObnPortTable;
    return *t;
}

std::shared_ptr<ObnPort> pFindPort(int fd) {
    ObnPortTable& t = portTable();
    std::lock_guard<std::mutex> lk(t.m);
    auto it = t.ports.find(fd);
    return it == t.ports.end() ? nullptr : it->second;
}

ssize_t lReadLine(int fd, void* p, size_t n) {
    ssize_t r;
    do {
        r = ::read(fd, p, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// ---------------------------------------------------------------- sent wait

int iSentWaitTimed(int fd, const int32_t* pMs) {
    if (!pMs) {
        errno = EFAULT;
        return -1;
    }
    if (*pMs < 0) {
        errno = EINVAL;
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(*pMs);
    for (;;) {
        int iQueued = 0;
        if (ioctl(fd, TIOCOUTQ, &iQueued) < 0) return -1;
        if (iQueued == 0) {
            // A UART still shifts out its last character after the queue is
            // empty; where the line status is known, wait for that too.
            unsigned int uLsr = 0;
            if (ioctl(fd, TIOCSERGETLSR, &uLsr) < 0 || (uLsr & TIOCSER_TEMT)) return 0;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(1)));
    }
}

// ---------------------------------------------------------------- modem lines

int iGetStatus(int fd, VxModemStatus* pStatus) {
    if (!pStatus) {
        errno = EFAULT;
        return -1;
    }
    // TIOCMGET, or the port's side file where the line has none.
    int bits = 0;
    if (saltrune::iTtyGetLines(fd, &bits) < 0) return -1;
    pStatus->rts = (bits & TIOCM_RTS) ? 1 : 0;
    pStatus->dtr = (bits & TIOCM_DTR) ? 1 : 0;
    pStatus->cts = (bits & TIOCM_CTS) ? 1 : 0;
    pStatus->dcd = (bits & TIOCM_CAR) ? VX_DCD_ON : 0;
    pStatus->dsr = (bits & TIOCM_DSR) ? 1 : 0;
    pStatus->ri = (bits & TIOCM_RNG) ? 1 : 0;
    return 0;
}

int iSetLine(int fd, const int32_t* pState, int iTiocm) {
    if (!pState) {
        errno = EFAULT;
        return -1;
    }
    return saltrune::iTtySetLines(fd, iTiocm, *pState != 0);
}

// ---------------------------------------------------------------- receive side

// A whole program runs against the older driver's figure when its
// environment says so (process tests of the modules that read it).
ObnRxFigure eFigureFromEnv() {
    const char* e = std::getenv("SALTRUNE_OBN_RX_FIGURE");
    return e && std::strcmp(e, "free") == 0 ? ObnRxFigure::FreeSpace : ObnRxFigure::Waiting;
}

std::atomic<ObnRxFigure> g_rxFigure{eFigureFromEnv()};

int iRxWaiting(int fd, int32_t* pCount) {
    if (!pCount) {
        errno = EFAULT;
        return -1;
    }
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0) return -1;
    if (std::shared_ptr<ObnPort> p = pFindPort(fd)) {
        std::lock_guard<std::mutex> lk(p->m);
        n += static_cast<int>(p->held.size());
    }
    if (g_rxFigure.load() == ObnRxFigure::FreeSpace) n = n < OBN_RX_BUFFER ? OBN_RX_BUFFER - n : 0;
    *pCount = n;
    return 0;
}

int iRxFlush(int fd) {
    std::shared_ptr<ObnPort> p = pFindPort(fd);
    if (!p) return tcflush(fd, TCIFLUSH);
    std::lock_guard<std::mutex> lk(p->m);
    if (tcflush(fd, TCIFLUSH) < 0) return -1;
    p->held.clear();
    p->bPeekNext = false;
    return 0;
}

int iRxPeek(int fd) {
    std::shared_ptr<ObnPort> p = pFindPort(fd);
    if (!p) {
        // Peeking needs the hold buffer of a descriptor opened as a port.
        if (fcntl(fd, F_GETFD) >= 0) errno = ENOTTY;
        return -1;
    }
    std::lock_guard<std::mutex> lk(p->m);
    p->bPeekNext = true;
    return 0;
}

}  // namespace

void vObnSetRxFigure(ObnRxFigure e) { g_rxFigure.store(e); }

std::string sVxLinesPath(int iPort) { return sVxComPath(iPort) + ".lines"; }

void vObnAttach(int fd, int iPort) {
    saltrune::vTtyLinesAttach(fd, sVxLinesPath(iPort));
    auto p = std::make_shared<ObnPort>();
    p->iPort = iPort;
    ObnPortTable& t = portTable();
    std::lock_guard<std::mutex> lk(t.m);
    t.ports[fd] = std::move(p);  // a reused descriptor number starts clean
}

void vObnDetach(int fd) {
    saltrune::vTtyLinesDetach(fd);
    ObnPortTable& t = portTable();
    std::lock_guard<std::mutex> lk(t.m);
    t.ports.erase(fd);
}

ssize_t lObnRead(int fd, void* pBuf, size_t uSize) {
    if (!pBuf && uSize) {
        errno = EFAULT;
        return -1;
    }
    std::shared_ptr<ObnPort> p = pFindPort(fd);
    if (!p) return lReadLine(fd, pBuf, uSize);

    uint8_t* out = static_cast<uint8_t*>(pBuf);
    std::lock_guard<std::mutex> lk(p->m);
    if (p->bPeekNext) {
        p->bPeekNext = false;
        ssize_t r = 0;
        if (p->held.size() < uSize) {
            const size_t have = p->held.size();
            p->held.resize(uSize);
            r = lReadLine(fd, p->held.data() + have, uSize - have);
            p->held.resize(have + (r > 0 ? static_cast<size_t>(r) : 0));
        }
        const size_t k = std::min(uSize, p->held.size());
        if (k == 0) return r;  // nothing held: the line's own answer (0, or -1 with EAGAIN)
        std::memcpy(out, p->held.data(), k);
        return static_cast<ssize_t>(k);
    }

    const size_t k = std::min(uSize, p->held.size());
    if (k) {
        std::memcpy(out, p->held.data(), k);
        p->held.erase(p->held.begin(), p->held.begin() + static_cast<std::ptrdiff_t>(k));
    }
    if (k == uSize) return static_cast<ssize_t>(k);
    ssize_t r = lReadLine(fd, out + k, uSize - k);
    if (r < 0) return k ? static_cast<ssize_t>(k) : -1;
    return static_cast<ssize_t>(k) + r;
}

int iObnIoctl(int fd, unsigned long uRequest, void* pArg) {
    switch (uRequest) {
    case OBN_CONFIG:
        return iObnConfigure(fd, static_cast<const SerialSettings*>(pArg));
    case OBN_SENT_WAIT:
        return tcdrain(fd);
    case OBN_SENT_WAIT_TMO:
        return iSentWaitTimed(fd, static_cast<const int32_t*>(pArg));
    case OBN_GET_STATUS:
        return iGetStatus(fd, static_cast<VxModemStatus*>(pArg));
    case OBN_SET_RTS:
        return iSetLine(fd, static_cast<const int32_t*>(pArg), TIOCM_RTS);
    case OBN_SET_DTR:
        return iSetLine(fd, static_cast<const int32_t*>(pArg), TIOCM_DTR);
    case OBN_TX_FLUSH:
        return tcflush(fd, TCOFLUSH);
    case OBN_RX_FLUSH:
        return iRxFlush(fd);
    case OBN_RX_WAITING:
        return iRxWaiting(fd, static_cast<int32_t*>(pArg));
    case OBN_RX_PEEK:
        return iRxPeek(fd);
    default:
        errno = EINVAL;
        return -1;
    }
}
