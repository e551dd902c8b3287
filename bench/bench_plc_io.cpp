// The PLC kernel's I/O scans and the link port's Modbus map on an assembled
// image (plc_io_images.py): an input scan over 64 converted analog inputs,
// an output scan over 128 referenced outputs, a read of 123 registers.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "kernel.hpp"
#include "kernel_errors.hpp"
#include "link_modbus.hpp"

// Times the kernel's input scan, output scan and Modbus answer on one kernel that is built at
// first use and shared by all three runs. Values and references set by one benchmark therefore
// stay in the kernel for the next. If the image can't be read or installed, the shared pointer is
// null and each benchmark reports an error instead of running.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using namespace saltrune::plc;

Kernel* pKernel() {
    static std::unique_ptr<Kernel> k = [] {
        auto p = std::make_unique<Kernel>();
        std::ifstream f(PLC_IO_BENCH_IMAGE, std::ios::binary);
        std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        // A file that won't open gives an empty vector rather than an exception, so the empty test
        // covers a missing image and skips the install.
        if (image.empty() || p->uInstall(image) != 0) p.reset();
        sys_init_err(0);
        return p;
    }();
    return k.get();
}

void BM_InputScan(benchmark::State& state) {
    Kernel* k = pKernel();
    if (!k) return state.SkipWithError("no bench image " PLC_IO_BENCH_IMAGE);
    int32_t v = 0;
    for (auto _ : state) {
        // Fresh raw values go in before every scan and are timed with it. Since v stays within 0
        // to 799, channel n moves between n * 50 and n * 50 + 799, which for channel 64 is 3200 to
        // 3999.
        for (uint16_t n = 1; n <= 64; ++n) k->vSetAna(n, uint32_t(v + n * 50));
        k->io.ios_input();
        v = (v + 7) % 800;
    }
    benchmark::DoNotOptimize(k->lAna(64));
    state.counters["channels/s"] = benchmark::Counter(64.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OutputScan(benchmark::State& state) {
    Kernel* k = pKernel();
    if (!k) return state.SkipWithError("no bench image " PLC_IO_BENCH_IMAGE);
    for (auto _ : state) {
        for (uint16_t n = 1; n <= 64; ++n) {
            // Analogs 65 to 128 and booleans 1 to 64 give the 128 channels counted below;
            // referencing them is inside the timed loop.
            k->memory.vOutputRef(KIND_ANA, uint16_t(64 + n));
            k->memory.vOutputRef(KIND_BOO, n);
        }
        k->io.ios_output();
    }
    state.counters["channels/s"] = benchmark::Counter(128.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ModbusRead123(benchmark::State& state) {
    Kernel* k = pKernel();
    if (!k) return state.SkipWithError("no bench image " PLC_IO_BENCH_IMAGE);
    // Unit 1, function 3, start 0x03E8 = 1000, count 123, without a CRC. The answer carries 123 *
    // 2 = 246 data bytes, which fits the 256-byte buffer.
    const std::array<uint8_t, 6> request{1, 3, 0x03, 0xE8, 0, 123};
    std::array<uint8_t, 256> answer{};
    for (auto _ : state) {
        size_t n = VxModbus(k->io, request, answer);
        benchmark::DoNotOptimize(n);
    }
}

BENCHMARK(BM_InputScan);
BENCHMARK(BM_OutputScan);
BENCHMARK(BM_ModbusRead123);

}  // namespace
