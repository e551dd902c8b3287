#include "io.hpp"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace df1fam::io {

int64_t lNowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool bWriteAll(int fd, const uint8_t* p, size_t n, int iMs) {
    const int64_t lEnd = lNowMs() + (iMs < 0 ? 0 : iMs);
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == ENOTSOCK) k = ::write(fd, p + done, n - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const int64_t lLeft = lEnd - lNowMs();
        if (lLeft <= 0) return false;
        struct pollfd pf{fd, POLLOUT, 0};
        if (::poll(&pf, 1, static_cast<int>(lLeft)) < 0 && errno != EINTR) return false;
    }
    return true;
}

ssize_t lReadExact(RtuNode* pRtu, uint8_t* p, size_t n, int iMs) {
    const master::LineIo& lio = master::xLineIo(pRtu);
    const int64_t lEnd = lNowMs() + (iMs < 0 ? 0 : iMs);
    size_t got = 0;
    while (got < n) {
        const int64_t lLeft = lEnd - lNowMs();
        if (lLeft <= 0) return static_cast<ssize_t>(got);
        const int w = lio.iWait(pRtu->iHandle, static_cast<int>(lLeft));
        if (w < 0) return -1;
        if (w == 0) return static_cast<ssize_t>(got);
        const ssize_t k = lio.lRead(pRtu->iHandle, p + got, n - got);
        if (k == 0) return 0;
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

void vDrain(RtuNode* pRtu, size_t n, int iMs) {
    uint8_t ab[512];
    while (n > 0 && pRtu->iHandle >= 0) {
        const size_t k = n < sizeof ab ? n : sizeof ab;
        const ssize_t r = lReadExact(pRtu, ab, k, iMs);
        if (r <= 0 || static_cast<size_t>(r) < k) return;
        n -= k;
    }
}

void vSleepMs(RtuNode* pRtu, int iMs) { master::xLineIo(pRtu).vPause(iMs); }

}  // namespace df1fam::io
