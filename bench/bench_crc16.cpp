// Throughput of the frame CRC. 8 bytes is a short Modbus request, 256 a
// full RTU frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "saltrune/crc16.hpp"

namespace {

void BM_Crc16(benchmark::State& state) {
    const auto uLen = static_cast<uint16_t>(state.range(0));
    // Mixed bytes, so the loop walks the whole table rather than one slot.
    std::vector<uint8_t> frame(uLen);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 131 + 7);
    uint8_t abCrc[2];

    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        uint16_t uCrc = uVxCrc16(abCrc, frame.data(), uLen, 0xFFFF);
        benchmark::DoNotOptimize(uCrc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * uLen);
}
BENCHMARK(BM_Crc16)->Arg(8)->Arg(256);

}  // namespace
