#include "char_layer.hpp"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "debug_log.hpp"
#include "saltrune/serial/start_comm.hpp"

namespace xfer {

volatile std::sig_atomic_t gbStopRequested = 0;

namespace {

constexpr int kAttemptMs = 100;
constexpr int kPurgeMaxMs = 3000;  // a peer that never pauses cannot hold the purge
constexpr int kWriteStallMs = 5000;

}  // namespace

void XferLine::wVxTxFlush() { vVxDiagLog(0, true, "wVxTxFlush"); }

FdLine::FdLine(int iIn, int iOut) : iIn_(iIn), iOut_(iOut), bTty_(::isatty(iIn) == 1) {}

// Waits up to iWaitMs for input; true when a byte is buffered.
bool FdLine::bFill(int iWaitMs) {
    if (uHead_ < uTail_) return true;
    if (gbStopRequested || bGone_) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    pollfd p{iIn_, POLLIN, 0};
    const int r = ::poll(&p, 1, iWaitMs);
    if (r <= 0) return false;
    const ssize_t n = ::read(iIn_, ab_, sizeof ab_);
    if (n > 0) {
        uHead_ = 0;
        uTail_ = static_cast<size_t>(n);
        return true;
    }
    // A tty read of 0 is only "nothing yet" (VTIME); a hang-up says so.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) || (n == 0 && !bTty_) ||
        (n < 0 && errno != EAGAIN && errno != EINTR))
        bGone_ = true;
    // End of input or a hung-up line answers at once; keep the attempt's
    // length so silence is timed as on a live line.
    const auto left = std::chrono::milliseconds(iWaitMs) - (Clock::now() - start);
    if (left > Clock::duration::zero() && !gbStopRequested) std::this_thread::sleep_for(left);
    return false;
}

int FdLine::wVxGetc() { return bFill(0) ? ab_[uHead_++] : -1; }

int FdLine::wVxGetcTimed(int iTicks) {
    const int iAttempts = iTicks / 10 > 0 ? iTicks / 10 : 1;
    for (int k = 0; k < iAttempts; ++k) {
        if (bFill(kAttemptMs)) return ab_[uHead_++];
        if (gbStopRequested || bGone_) break;
    }
    return -1;
}

int FdLine::wVxPutc(uint8_t b) { return wVxBlkTx(&b, 1) == 1 ? b : -1; }

int FdLine::wVxBlkTx(const uint8_t* p, size_t n) {
    // A line that takes nothing for seconds is as good as gone.
    return saltrune::vxblktx(
        iOut_, p, n, [](const char* sLine) { vVxDiagLog(1, true, "%s", sLine + 1); },
        [] { return gbStopRequested != 0; }, kWriteStallMs);
}

void FdLine::vDrop() {
    for (size_t i = uHead_; i < uTail_; ++i) {
        if (ab_[i] == CAN && bPrevDropped_ == CAN) bCancelDropped_ = true;
        bPrevDropped_ = ab_[i];
    }
    uHead_ = uTail_ = 0;
}

bool FdLine::wVxRxFlush() {
    bPrevDropped_ = 0;
    bCancelDropped_ = false;
    vDrop();
    for (;;) {
        pollfd p{iIn_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        const ssize_t n = ::read(iIn_, ab_, 4);
        if (n <= 0) break;
        vVxDiagLog(0, true, "wVxFlush read %d bytes", static_cast<int>(n));
        uTail_ = static_cast<size_t>(n);
        vDrop();
    }
    return bCancelDropped_;
}

bool FdLine::bRxPurge() {
    bPrevDropped_ = 0;
    bCancelDropped_ = false;
    vDrop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPurgeMaxMs);
    while (std::chrono::steady_clock::now() < deadline && bFill(kAttemptMs)) {
        vVxDiagLog(0, true, "wVxFlush read %d bytes", static_cast<int>(uTail_ - uHead_));
        vDrop();
    }
    return bCancelDropped_;
}

// The pause is for a UART still shifting the block out; a line whose
// output queue is already empty (a pty, a socket) has sent it all.
void FdLine::wVxAllSent() {
    int iQueued = 0;
    if (::ioctl(iOut_, TIOCOUTQ, &iQueued) == 0 && iQueued == 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(600));
}

}  // namespace xfer
