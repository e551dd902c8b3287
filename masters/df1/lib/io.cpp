/*
 * Moves bytes to and from an RTU within a time limit, measured on the monotonic clock so that
 * setting the system time cannot stretch or cut a wait. Writes work on a bare descriptor, while
 * reads go through the RTU's LineIo. Both read functions share the loop in lRead and differ in
 * whether a short end is noted as a fault of the RTU.
 */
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
    // One deadline covers all n bytes, so partial writes do not extend it. It is looked at only
    // once a write makes no progress, so even iMs 0 gets one attempt.
    const int64_t lEnd = lNowMs() + (iMs < 0 ? 0 : iMs);
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        // send works on sockets only; a serial port's descriptor fails with ENOTSOCK and is
        // written with write instead.
        if (k < 0 && errno == ENOTSOCK) k = ::write(fd, p + done, n - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Reached when the descriptor takes nothing more for now; poll waits for room within the
        // time left.
        const int64_t lLeft = lEnd - lNowMs();
        if (lLeft <= 0) return false;
        struct pollfd pf{fd, POLLOUT, 0};
        if (::poll(&pf, 1, static_cast<int>(lLeft)) < 0 && errno != EINTR) return false;
    }
    return true;
}

namespace {

// bNote: the RTU's state learns why the read ended short.
ssize_t lRead(RtuNode* pRtu, uint8_t* p, size_t n, int iMs, bool bNote) {
    const master::LineIo& lio = master::xLineIo(pRtu);
    const int64_t lEnd = lNowMs() + (iMs < 0 ? 0 : iMs);
    size_t got = 0;
    auto timedOut = [&] {
        // A wait for the rest of a reply window is its time-out's, so the
        // reason stays the same from poll to poll.
        const int32_t lWindow = pRtu->params.lTimeout > iMs ? pRtu->params.lTimeout : iMs;
        // Silence and a reply cut short are different faults: 0 of 28 bytes notes NoAnswer, 10 of
        // 28 notes Framing and returns 10.
        if (bNote && got == 0) master::vNoteFault(pRtu, master::LinkFault::NoAnswer, lWindow);
        if (bNote && got > 0) master::vNoteFault(pRtu, master::LinkFault::Framing);
        return static_cast<ssize_t>(got);
    };
    auto failed = [&](int iErr) {
        if (bNote)
            master::vNoteFault(pRtu, iErr == ECONNRESET ? master::LinkFault::Closed : master::LinkFault::SocketError,
                               iErr);
        return ssize_t{-1};
    };
    while (got < n) {
        const int64_t lLeft = lEnd - lNowMs();
        if (lLeft <= 0) return timedOut();
        const int w = lio.iWait(pRtu->iHandle, static_cast<int>(lLeft));
        if (w < 0) return failed(errno);
        if (w == 0) return timedOut();
        const ssize_t k = lio.lRead(pRtu->iHandle, p + got, n - got);
        // A close returns 0 even when part of the data was already read, so those bytes are lost
        // to the caller.
        if (k == 0) {
            if (bNote) master::vNoteFault(pRtu, master::LinkFault::Closed);
            return 0;
        }
        if (k < 0) {
            // A wake-up without data goes back to the wait under the same deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return failed(errno);
        }
        got += static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t lReadExact(RtuNode* pRtu, uint8_t* p, size_t n, int iMs) { return lRead(pRtu, p, n, iMs, true); }

void vDrain(RtuNode* pRtu, size_t n, int iMs) {
    uint8_t ab[512];
    while (n > 0 && pRtu->iHandle >= 0) {
        // Reads in blocks, each with its own iMs: 1200 bytes go as 512, 512 and 176. The first
        // short block ends the drain.
        const size_t k = n < sizeof ab ? n : sizeof ab;
        // What is read away ends quietly: the try failed for the reason before it.
        const ssize_t r = lRead(pRtu, ab, k, iMs, false);
        if (r <= 0 || static_cast<size_t>(r) < k) return;
        n -= k;
    }
}

void vSleepMs(RtuNode* pRtu, int iMs) { master::xLineIo(pRtu).vPause(iMs); }

}  // namespace df1fam::io
