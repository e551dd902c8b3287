// A scripted connection under the network slave's receiver: pieces of the
// byte stream that become readable at given times on a clock of its own,
// then the peer's close (or silence). Waits move the clock, so splits of
// seconds run in no time.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "net_slave.hpp"

namespace mbtcp_test {

class FakeNetIo final : public mbtcp::NetIo {
public:
    struct Piece {
        int64_t llAtMs;
        std::vector<uint8_t> bytes;
    };

    // Bytes that become readable llAtMs after the start.
    void vAt(int64_t llAtMs, std::vector<uint8_t> b) {
        if (!b.empty()) pieces_.push_back({llAtMs, std::move(b)});
    }
    // After the last piece the peer closes instead of staying silent.
    void vCloseAtEnd() { bClose_ = true; }

    int iWait(int iMs) override {
        if (bReadable()) return 1;
        const int64_t llNext = pieces_.empty() ? INT64_MAX : pieces_.front().llAtMs;
        if (llNext <= llNow_ + iMs) {
            llNow_ = llNext;
            return 1;
        }
        llNow_ += iMs;
        return 0;
    }
    ssize_t lRecv(uint8_t* p, size_t n) override {
        if (!pieces_.empty() && pieces_.front().llAtMs <= llNow_) {
            Piece& f = pieces_.front();
            const size_t k = std::min(n, f.bytes.size());
            std::memcpy(p, f.bytes.data(), k);
            f.bytes.erase(f.bytes.begin(), f.bytes.begin() + static_cast<long>(k));
            if (f.bytes.empty()) pieces_.pop_front();
            return static_cast<ssize_t>(k);
        }
        if (pieces_.empty() && bClose_) return 0;
        errno = EAGAIN;
        return -1;
    }
    bool bSend(const uint8_t* p, size_t n) override {
        sent.insert(sent.end(), p, p + n);
        return true;
    }
    int64_t llNowMs() override { return llNow_; }
    void vPauseMs(int iMs) override { llNow_ += iMs; }

    std::vector<uint8_t> sent;

private:
    bool bReadable() const { return (!pieces_.empty() && pieces_.front().llAtMs <= llNow_) || (pieces_.empty() && bClose_); }

    std::deque<Piece> pieces_;
    bool bClose_ = false;
    int64_t llNow_ = 0;
};

}  // namespace mbtcp_test
