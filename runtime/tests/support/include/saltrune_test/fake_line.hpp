// A byte line for link layers and framers under test: a socket pair whose
// one end the code reads and writes as its serial line or connection, the
// other end the test's, fed with scripted bytes and drained of what came.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "saltrune_test/hex.hpp"

namespace saltrune_test {

class FakeLine {
public:
    // bNonBlockingDevice: the code's end as a serial driver hands it out
    // (reads that find nothing return at once).
    explicit FakeLine(bool bNonBlockingDevice = false) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            iDevice_ = sv[0];
            iPeer_ = sv[1];
            fcntl(iPeer_, F_SETFL, O_NONBLOCK);
            if (bNonBlockingDevice) fcntl(iDevice_, F_SETFL, O_NONBLOCK);
        }
    }
    ~FakeLine() {
        vHangUp();
        if (iDevice_ >= 0 && !bDeviceTaken_) close(iDevice_);
    }
    FakeLine(const FakeLine&) = delete;
    FakeLine& operator=(const FakeLine&) = delete;

    // The end the code under test reads and writes.
    int iDevice() const { return iDevice_; }
    // The same end handed over to code that closes it itself (a link's
    // close, an idle time-out): the line no longer closes it.
    int iTakeDevice() {
        bDeviceTaken_ = true;
        return iDevice_;
    }
    // The test's end.
    int iPeer() const { return iPeer_; }
    bool bOpen() const { return iDevice_ >= 0; }

    // Bytes the peer sends down the line; false when not all went.
    bool bFeed(const uint8_t* p, size_t n) const { return iPeer_ >= 0 && write(iPeer_, p, n) == static_cast<ssize_t>(n); }
    bool bFeed(const Bytes& b) const { return bFeed(b.data(), b.size()); }
    bool bFeed(std::string_view s) const { return bFeed(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

    // Everything the code has written so far (never waits).
    Bytes sent() const {
        Bytes out;
        uint8_t buf[512];
        for (ssize_t n; iPeer_ >= 0 && (n = read(iPeer_, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
        return out;
    }

    // The peer goes away: the code's next read sees the end of the line.
    void vHangUp() {
        if (iPeer_ >= 0) close(iPeer_);
        iPeer_ = -1;
    }

private:
    int iDevice_ = -1;
    int iPeer_ = -1;
    bool bDeviceTaken_ = false;
};

}  // namespace saltrune_test
