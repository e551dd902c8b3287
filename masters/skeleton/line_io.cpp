// The system's reads for the link layers' receivers: the serial driver's
// for serial ports, recv() without waiting for sockets (read() for a card
// device that is no socket), and poll() for the waits.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/serial/serial.hpp"

namespace master {

namespace {

int iWait(int fd, int iMs) {
    struct pollfd pf{fd, POLLIN | POLLPRI, 0};
    for (;;) {
        const int r = ::poll(&pf, 1, iMs < 0 ? 0 : iMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        if ((pf.revents & POLLPRI) && !(pf.revents & (POLLIN | POLLHUP | POLLERR))) return -2;
        return 1;
    }
}

ssize_t lSerialRead(int fd, uint8_t* p, size_t n) { return lVxRead(fd, p, n); }

ssize_t lSocketRead(int fd, uint8_t* p, size_t n) {
    const ssize_t k = ::recv(fd, p, n, MSG_DONTWAIT);
    if (k < 0 && errno == ENOTSOCK) return ::read(fd, p, n);
    return k;
}

void vPause(int iMs) {
    if (iMs <= 0) return;
    struct timespec ts{iMs / 1000, static_cast<long>(iMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

}  // namespace

const LineIo kSerialIo = {iWait, lSerialRead, vPause};
const LineIo kSocketIo = {iWait, lSocketRead, vPause};

}  // namespace master
