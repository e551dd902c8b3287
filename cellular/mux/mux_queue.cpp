/*
 * Sends octets straight to the descriptor while nothing waits, and stores whatever it does not
 * take for iFlush to send later. The waiting octets are one unbroken run in buf_: new ones join
 * its end, writes take from its front, and so order holds.
 */
#include "mux_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace saltrune::mux {

namespace {

// Octets written, 0 for a full descriptor, -1 for an error.
ssize_t iWriteSome(int fd, const uint8_t* p, size_t n) {
    for (;;) {
        const ssize_t w = ::write(fd, p, n);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace

int OutQueue::iPut(int fd, const uint8_t* p, size_t n) {
    if (n == 0) return static_cast<int>(n_);
    size_t done = 0;
    if (n_ == 0) {
        const ssize_t w = iWriteSome(fd, p, n);
        if (w < 0) return -1;
        done = static_cast<size_t>(w);
    }
    const size_t rest = n - done;
    if (rest == 0) return 0;
    if (rest > uFree()) return -2;
    // The run has reached the end of buf_, so it slides to the front, and buf_ grows only if that
    // is not enough. With 16384 octets of buffer, off_ 16000, n_ 300 and rest 200, the move alone
    // makes room.
    if (off_ + n_ + rest > buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + off_, n_);
        off_ = 0;
        if (n_ + rest > buf_.size()) buf_.resize(std::min(limit_, std::max(2 * buf_.size(), n_ + rest)));
    }
    std::memcpy(buf_.data() + off_ + n_, p + done, rest);
    n_ += rest;
    return static_cast<int>(rest);
}

int OutQueue::iFlush(int fd) {
    while (n_ > 0) {
        const ssize_t w = iWriteSome(fd, buf_.data() + off_, n_);
        if (w < 0) {
            vClear();
            return -1;
        }
        if (w == 0) break;
        off_ += static_cast<size_t>(w);
        n_ -= static_cast<size_t>(w);
    }
    if (n_ == 0) {
        off_ = 0;
        vShrink();
    }
    return static_cast<int>(n_);
}

// A queue grown for a burst gives its memory back once it is empty.
void OutQueue::vShrink() {
    const size_t base = std::min(limit_, LINE_SIZE);
    if (buf_.size() <= base) return;
    buf_.resize(base);
    buf_.shrink_to_fit();
}

}  // namespace saltrune::mux
