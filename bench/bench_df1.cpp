// DF1 frames: building one (DLE doubling, BCC or CRC-16) and taking one
// apart byte by byte, for a short poll reply and a full receive area. Every
// 16th byte is 0x10, so doubling is on the path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "df1.hpp"

// Times the frame builder, the byte-fed receiver and the CRC alone over the same generated
// messages of 17 and 500 bytes. Build and parse runs take a length and a flag that picks CRC-16
// over BCC. The parse run gets its input from the builder before timing starts, so both sides must
// be given the same flag.
uint8_t _fReconfigure = 0;

namespace {

std::vector<uint8_t> vMessage(size_t n) {
    std::vector<uint8_t> m(n);
    // The formula also lands on 0x10 at i = 131 and 387, so a 500-byte message has 31 + 2 = 33
    // bytes to double, a 17-byte one just index 15.
    for (size_t i = 0; i < n; ++i) m[i] = (i % 16 == 15) ? df1fam::DLE : static_cast<uint8_t>(i * 131 + 7);
    return m;
}

void BM_Df1Build(benchmark::State& state) {
    const bool bCrc = state.range(1) != 0;
    const auto m = vMessage(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(df1fam::uMaxFrame(m.size()));
    for (auto _ : state) {
        size_t n = df1fam::uBuildFrame(m, bCrc, true, 5, out);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Df1Build)->Args({17, 0})->Args({17, 1})->Args({500, 0})->Args({500, 1});

void BM_Df1Parse(benchmark::State& state) {
    const bool bCrc = state.range(1) != 0;
    const auto m = vMessage(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> frame(df1fam::uMaxFrame(m.size()));
    // Cuts the worst-case buffer to the built length, so the loop feeds nothing past the frame's
    // end.
    frame.resize(df1fam::uBuildFrame(m, bCrc, true, 5, frame));
    std::vector<uint8_t> area(df1fam::RECV_AREA);
    for (auto _ : state) {
        df1fam::FrameReceiver rx(area, bCrc, true);
        df1fam::FrameReceiver::Event e = df1fam::FrameReceiver::Event::None;
        for (uint8_t b : frame) e = rx.eFeed(b);
        // Only the last byte's event is kept, so the frame must complete exactly there.
        if (e != df1fam::FrameReceiver::Event::Frame) state.SkipWithError("frame not taken");
        benchmark::DoNotOptimize(rx.uCount());
    }
    // Counts frame bytes, doubled DLEs included, while the build run counts message bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_Df1Parse)->Args({17, 0})->Args({17, 1})->Args({500, 0})->Args({500, 1});

void BM_Df1Crc(benchmark::State& state) {
    const auto m = vMessage(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint16_t c = df1fam::wDf1Crc(m);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Df1Crc)->Arg(17)->Arg(500);

}  // namespace
