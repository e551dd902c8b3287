// The network slave's request receive, MBAP and RTU over TCP, on a scripted
// connection: no socket, no engine, no queues. Input: one byte of mode (bit
// 0 MBAP, bits 1-2 the idle time-out: 0, 1, 5 or 30 s), then pieces of
// [delay in 10 ms steps][length][bytes]; the peer closes after the last.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fake_net_io.hpp"
#include "net_slave.hpp"

namespace {

void vCheck(bool b) {
    if (!b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t kIdle[] = {0, 1, 5, 30};
    mbtcp_test::FakeNetIo io;
    size_t k = 1;
    int64_t at = 0;
    size_t total = 0;
    while (k + 1 < size) {
        at += 10 * data[k++];
        const size_t n = data[k++];
        const size_t take = n < size - k ? n : size - k;
        io.vAt(at, std::vector<uint8_t>(data + k, data + k + take));
        k += take;
        total += take;
    }
    io.vCloseAtEnd();

    std::vector<SlaveAttach> atts(3);
    atts[0].lSlaveAddr = 1;
    atts[1].lSlaveAddr = 7;
    mbtcp::Link l;
    l.bMbap = (data[0] & 1) != 0;
    l.uIdleSeconds = kIdle[(data[0] >> 1) & 3];
    uint8_t buf[mbtcp::BUF_SIZE];
    // Every request takes at least one byte of the stream, so this ends.
    for (size_t round = 0; round <= total + 1; ++round) {
        const int n = mbtcp::iRecvMsg(l, io, atts.data(), buf);
        vCheck(n <= static_cast<int>(mbtcp::BUF_SIZE));
        vCheck(l.uInHead <= l.uInTail && l.uInTail <= sizeof l.abIn);
        if (n > 0) {
            // what goes to the engine names an attached unit or is a file request
            vCheck(n >= 2);
            if (l.bMbap) vCheck(n <= 256 && (buf[0] == 1 || buf[0] == 7));
            const std::vector<uint8_t> out = mbtcp::vFrameAnswer(l, buf, static_cast<size_t>(n));
            vCheck(!out.empty());
        }
        if (n < 0) return 0;
    }
    std::abort();  // a receive that took nothing from the stream
}
