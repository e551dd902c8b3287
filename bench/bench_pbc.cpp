// PBC instructions per second through the kernel's interpreter on an
// assembled image (pbc_images.py): integer adds, a compare-and-jump loop,
// sub-program calls with two parameters, message concatenation. Beside the
// first two, a minimal switch over the same code words on plain arrays (no
// checks, no kernel), as the upper bound of a switch dispatch.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "kernel.hpp"
#include "kernel_errors.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using namespace saltrune::plc;

enum Program : uint16_t { ADD = 1, LOOP = 2, CALLS = 3, CONCAT = 5 };

std::vector<uint8_t> xImage() {
    std::ifstream f(PBC_BENCH_IMAGE, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// One kernel with the bench image started, shared by the benchmarks.
Kernel* pKernel() {
    static std::unique_ptr<Kernel> k = [] {
        auto p = std::make_unique<Kernel>();
        std::vector<uint8_t> image = xImage();
        if (image.empty() || p->uInstall(image) != 0) p.reset();
        sys_init_err(0);  // no error lines in the figures
        return p;
    }();
    return k.get();
}

void vRun(benchmark::State& state, uint16_t uProgram) {
    Kernel* k = pKernel();
    if (k == nullptr) {
        state.SkipWithError("no bench image " PBC_BENCH_IMAGE);
        return;
    }
    uint32_t uCode = k->blocks.blk_seq(uProgram);
    uint64_t u0 = k->interp.uExecuted;
    for (auto _ : state) {
        int32_t r = k->interp.tic_dec(uCode);
        benchmark::DoNotOptimize(r);
    }
    if (k->SYST->uRunMode == RUN_HALTED) state.SkipWithError("the program halted");
    state.counters["instructions/s"] =
        benchmark::Counter(double(k->interp.uExecuted - u0), benchmark::Counter::kIsRate);
}

void BM_PbcIntAdd(benchmark::State& state) { vRun(state, ADD); }
void BM_PbcCompareJumpLoop(benchmark::State& state) { vRun(state, LOOP); }
void BM_PbcSubProgramCalls(benchmark::State& state) { vRun(state, CALLS); }
void BM_PbcMessageConcat(benchmark::State& state) { vRun(state, CONCAT); }
BENCHMARK(BM_PbcIntAdd);
BENCHMARK(BM_PbcCompareJumpLoop);
BENCHMARK(BM_PbcSubProgramCalls);
BENCHMARK(BM_PbcMessageConcat);

// The upper bound: the instructions the two first programs use, dispatched
// by one switch over the words, variables in plain arrays.
uint64_t uBareRun(const uint16_t* w, int32_t* ana, uint8_t* boo) {
    size_t ip = 0;
    uint64_t n = 0;
    for (;;) {
        ++n;
        switch (w[ip]) {
        case 8:
            ana[w[ip + 1]] = int32_t(uint32_t(ana[w[ip + 2]]) + uint32_t(ana[w[ip + 3]]));
            ip += 4;
            break;
        case 15:
            boo[w[ip + 1]] = ana[w[ip + 2]] < ana[w[ip + 3]];
            ip += 4;
            break;
        case 45:
            ana[w[ip + 1]] = ana[w[ip + 2]];
            ip += 3;
            break;
        case 65:
            ip += boo[w[ip + 1]] ? 3 + int16_t(w[ip + 2]) / 2 : 3;
            break;
        default: return n;  // the end (68)
        }
    }
}

void vBare(benchmark::State& state, uint16_t uProgram) {
    Kernel* k = pKernel();
    if (k == nullptr) {
        state.SkipWithError("no bench image " PBC_BENCH_IMAGE);
        return;
    }
    // The program's words from its start to the end of the image.
    auto img = k->image.xImage();
    uint32_t uCode = k->blocks.blk_seq(uProgram);
    std::vector<uint16_t> words((img.size() - uCode) / 2);
    std::memcpy(words.data(), img.data() + uCode, words.size() * 2);
    int32_t ana[16] = {0, 0, 1, 1000, 0};
    uint8_t boo[4] = {};
    uint64_t uTotal = 0;
    for (auto _ : state) {
        uTotal += uBareRun(words.data(), ana, boo);
        benchmark::DoNotOptimize(ana);
        benchmark::ClobberMemory();
    }
    state.counters["instructions/s"] = benchmark::Counter(double(uTotal), benchmark::Counter::kIsRate);
}

void BM_BareSwitchIntAdd(benchmark::State& state) { vBare(state, ADD); }
void BM_BareSwitchCompareJumpLoop(benchmark::State& state) { vBare(state, LOOP); }
BENCHMARK(BM_BareSwitchIntAdd);
BENCHMARK(BM_BareSwitchCompareJumpLoop);

}  // namespace
