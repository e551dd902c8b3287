// Lines of the engine under test: bytes waiting per descriptor, bytes
// written per descriptor, and a clock that moves only with the engine's sleeps.
#pragma once

#include <deque>
#include <map>
#include <vector>

#include "mux.hpp"

namespace muxtest {

class FakeIo final : public mux::MuxIo {
public:
    std::map<int, std::deque<uint8_t>> in;
    std::map<int, std::vector<uint8_t>> out;
    int64_t lNow = 1000;

    int iWaiting(int fd) override { return static_cast<int>(in[fd].size()); }
    size_t uRead(int fd, uint8_t* p, size_t n) override {
        auto& q = in[fd];
        size_t k = 0;
        while (k < n && !q.empty()) {
            p[k++] = q.front();
            q.pop_front();
        }
        return k;
    }
    void vWrite(int fd, const uint8_t* p, size_t n) override { out[fd].insert(out[fd].end(), p, p + n); }
    void vAllSent(int) override {}
    void vSleepMs(int ms) override { lNow += ms; }
    int64_t lNowMs() override { return lNow; }

    void vFeed(int fd, const std::vector<uint8_t>& b) { in[fd].insert(in[fd].end(), b.begin(), b.end()); }
    std::vector<uint8_t> vTake(int fd) {
        std::vector<uint8_t> b;
        b.swap(out[fd]);
        return b;
    }
};

}  // namespace muxtest
