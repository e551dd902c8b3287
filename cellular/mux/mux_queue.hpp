// Octets on their way to one descriptor. A write that the descriptor does
// not take whole leaves the rest here, in order, until select says it is
// writable again; the pump reads no more of what would feed a queue
// without room, so a slow reader slows its writer and nothing is dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace saltrune::mux {

class OutQueue {
public:
    // The modem line's queue.
    static constexpr size_t LINE_SIZE = 16384;
    // A local port's may grow to this: once its reader falls behind the
    // modem is asked to hold the DLCI, and what is already on its way then
    // (the modem's transmit queue and the line's buffers, over 100 KB on a
    // busy pty line) must still fit, so that one slow reader never stops
    // the line for the others. Past it the line waits, as for a full queue.
    static constexpr size_t PORT_SIZE = 1 << 20;

    // Room for size octets at most; LINE_SIZE of it taken at once, the
    // rest only while needed.
    explicit OutQueue(size_t size = LINE_SIZE) : limit_(size) { buf_.resize(std::min(size, LINE_SIZE)); }

    size_t uFree() const { return limit_ - n_; }
    size_t uHeld() const { return n_; }
    bool bEmpty() const { return n_ == 0; }
    void vClear() {
        off_ = n_ = 0;
        vShrink();
    }
    // Writes what the descriptor takes now and keeps the rest (all of it
    // behind octets already waiting). The count kept; -1 when the write
    // failed otherwise than for a full descriptor (nothing is kept then),
    // -2 when the rest does not fit (the caller keeps to uFree()).
    int iPut(int fd, const uint8_t* p, size_t n);
    // Writes what waits as far as the descriptor takes it: the count still
    // waiting, or -1 on a write error (the waiting octets are dropped).
    int iFlush(int fd);

private:
    void vShrink();

    std::vector<uint8_t> buf_;
    size_t limit_;
    size_t off_ = 0;  // the waiting octets are buf_[off_, off_ + n_)
    size_t n_ = 0;
};

}  // namespace saltrune::mux
