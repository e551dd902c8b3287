/*
 * Runs one command and reply at a time over a serial line to a modem. A caller opens the line and
 * puts a command into the shared buffer; wGetReply sends it and then reuses the same buffer for
 * the answer, so the command text is gone once the reply is collected. bCommand_ tells the two
 * uses apart: vPut sets it for non-empty text and vClear drops it.
 */
#include "modem_line.hpp"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "saltrune/serial/start_comm.hpp"

namespace modem_rate {

namespace {

// The rates the tool offers the modem.
constexpr int kRates[] = {9600, 19200, 38400, 57600, 115200, 230400};

}  // namespace

void vSleepMs(long ms) {
    // nanosleep writes the unslept time back into t, so a retry after a signal waits only for the
    // rest.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool bModemRate(int iRate) {
    for (const int r : kRates)
        if (r == (iRate & ~1)) return true;
    return false;
}

speed_t xRateSpeed(int iRate) {
    speed_t s = B1200;
    saltrune::bModemLineSpeed(iRate & ~1, &s);
    return s;
}

bool ModemLine::bOpen(const std::string& sDevice, int iRate) {
    saltrune::TtyLine line;
    line.speed = xRateSpeed(iRate);
    // Bit 0 is a flag, not part of the rate: 115201 opens at 115200 with bLocal false.
    line.bLocal = (iRate & 1) == 0;
    const int fd = saltrune::iTtyOpen(sDevice.c_str(), line, &old_);
    if (fd < 1) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void ModemLine::vClose() {
    saltrune::endcomm(fd_, old_);
    fd_ = -1;
}

void ModemLine::vPut(const char* sText) {
    vClear();
    std::snprintf(buf_, sizeof buf_, "%s", sText);
    bCommand_ = buf_[0] != 0;
}

void ModemLine::vClear() {
    std::memset(buf_, 0, sizeof buf_);
    bCommand_ = false;
}

bool ModemLine::bWriteRaw(const uint8_t* p, size_t n) { return saltrune::vxblktx(fd_, p, n) == static_cast<int>(n); }

int16_t ModemLine::wGetReply(int iWindowMs) {
    const bool bSend = bCommand_;
    if (bSend) {
        std::printf("TX: %s\n", buf_);
        saltrune::vxblktx(fd_, reinterpret_cast<const uint8_t*>(buf_), std::strlen(buf_));
        std::fflush(stdout);
    }
    vClear();
    vSleepMs(bSend ? 166 : 40);
    size_t n = 0;
    while (REPLY_MAX - n >= 6) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd_, &rd);
        timeval tv{iWindowMs / 1000, (iWindowMs % 1000) * 1000};
        const int r = select(fd_ + 1, &rd, nullptr, nullptr, &tv);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            std::printf("Select(jS=%d) Timed out @ %d sec\n", r, iWindowMs / 1000);
            return 0;
        }
        if (r == 0) break;
        // The read is bounded by REPLY_MAX, so n reaches at most 4795 and the terminator below
        // fits in the 4800 bytes.
        const ssize_t got = ::read(fd_, buf_ + n, REPLY_MAX - n);
        if (got <= 0) break;  // a hung-up line brings nothing more
        n += static_cast<size_t>(got);
    }
    buf_[n] = 0;
    if (n > 0) std::printf("RX(%d): <%s>\n\r", static_cast<int>(n), buf_);
    return static_cast<int16_t>(n);
}

}  // namespace modem_rate
