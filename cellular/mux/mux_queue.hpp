// Octets on their way to one descriptor. A write that the descriptor does
// not take whole leaves the rest here, in order, until select says it is
// writable again; the pump reads no more of what would feed a queue
// without room, so a slow reader slows its writer and nothing is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace saltrune::mux {

class OutQueue {
public:
    static constexpr size_t SIZE = 16384;

    size_t uFree() const { return SIZE - n_; }
    size_t uHeld() const { return n_; }
    bool bEmpty() const { return n_ == 0; }
    void vClear() { off_ = n_ = 0; }
    // Writes what the descriptor takes now and keeps the rest (all of it
    // behind octets already waiting). The count kept; -1 when the write
    // failed otherwise than for a full descriptor (nothing is kept then),
    // -2 when the rest does not fit (the caller keeps to uFree()).
    int iPut(int fd, const uint8_t* p, size_t n);
    // Writes what waits as far as the descriptor takes it: the count still
    // waiting, or -1 on a write error (the waiting octets are dropped).
    int iFlush(int fd);

private:
    uint8_t buf_[SIZE] = {};
    size_t off_ = 0;  // the waiting octets are buf_[off_, off_ + n_)
    size_t n_ = 0;
};

}  // namespace saltrune::mux
