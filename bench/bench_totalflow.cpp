// TotalflowPoller's hot paths: a register-set request with its seeded CRCs,
// a 100-register reply into point-database blocks, and the receiver's CPU
// time per byte of a reply arriving on a pty (line rate 115200 baud).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "saltrune/crc16.hpp"
#include "tf_support.hpp"

uint8_t _fReconfigure = 0;

namespace {

using namespace tf_test;

Bytes block(const Bytes& data) {
    const uint16_t L = static_cast<uint16_t>(data.size());
    Bytes b = {static_cast<uint8_t>(L), static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(~L), static_cast<uint8_t>(~L >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    const uint16_t c = uVxCrc16(nullptr, b.data(), static_cast<uint16_t>(b.size()), 0);
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

// A register reply to "0.10.0" with n REAL32 registers.
Bytes reply(uint16_t n) {
    Bytes f = {0x01, 'W', 'E', 'L', 'L', '7', ' ', ' ', ' ', ' ', ' ', 'X', 0xFF};
    const uint16_t s = uVxCrc16(nullptr, f.data(), static_cast<uint16_t>(f.size()), 0);
    f.push_back(static_cast<uint8_t>(s >> 8));
    f.push_back(static_cast<uint8_t>(s));
    Bytes x = {0x03, 0x00, 0xFC, 0xFF, 0, 0, 1};
    const uint16_t c = uVxCrc16(nullptr, x.data(), 7, 0);
    x.push_back(static_cast<uint8_t>(c));
    x.push_back(static_cast<uint8_t>(c >> 8));
    f.insert(f.end(), x.begin(), x.end());
    Bytes d = {0, 2, 0, 10, 0, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0};
    for (uint16_t k = 0; k < n; ++k) {
        const float v = static_cast<float>(k);
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        d.insert(d.end(), b, b + 4);
    }
    const Bytes bl = block(d);
    f.insert(f.end(), bl.begin(), bl.end());
    return f;
}

void BM_BuildRegisterRequest(benchmark::State& st) {
    Rtu r({{0, 0, "0.10.0", 100, 500}, {255, 0, "0.9.0", 10, 0, 100}, {255, 0, "0.8.0", 8, 0, 100}});
    for (auto _ : st) benchmark::DoNotOptimize(tf::uBuildPoll(*r.c, &r.node, 0));
}
BENCHMARK(BM_BuildRegisterRequest);

void BM_Parse100Registers(benchmark::State& st) {
    Rtu r({{0, 0, "0.10.0", 100, 500}});
    const Bytes f = reply(100);
    std::memcpy(r.c->abRecv, f.data(), f.size());
    for (auto _ : st) {
        r.db.writes.clear();
        benchmark::DoNotOptimize(tf::wParseReply(*r.c, &r.node, 0, r.c->abRecv, static_cast<int32_t>(f.size())));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_Parse100Registers);

// The receiver reading a reply byte by byte from a pty; the CPU time is the
// receiving thread's (the 110 ms of silence that ends a frame costs none).
void BM_ReceivePty115200(benchmark::State& st) {
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
        st.SkipWithError("no pty");
        return;
    }
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(s, TCSANOW, &t);
    tcgetattr(m, &t);
    cfmakeraw(&t);
    tcsetattr(m, TCSANOW, &t);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    Rtu r({{0, 0, "0.10.0", 100, 500}});
    r.node.lCircuitType = master::CIRCUIT_SERIAL;
    r.node.iHandle = s;
    r.node.serial.settings.baud = 115200;
    r.node.circuitStore.lSemOrCountdown = -1;
    const Bytes f = reply(100);
    for (auto _ : st) {
        std::thread w([&] {
            // At the line's rate: 87 us a byte, in 64-byte pieces.
            for (size_t k = 0; k < f.size(); k += 64) {
                const size_t n = f.size() - k < 64 ? f.size() - k : 64;
                if (::write(m, f.data() + k, n) < 0) break;
                std::this_thread::sleep_for(std::chrono::microseconds(87 * 64));
            }
        });
        const int rc = tf::iRecvFrame(*r.c, &r.node, tf::RxForm::Register);
        w.join();
        if (rc != 0) st.SkipWithError("reply not received");
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(f.size()));
    r.node.iHandle = -1;
    ::close(m);
    ::close(s);
}
BENCHMARK(BM_ReceivePty115200)->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace
