// One chart evolution cycle against the size of the chart: a ring of N
// steps (chart_images.py) with one step active in every cycle, so the
// active set, the valid and cleared lists and the queued actions stay the
// same whatever N. The cycle time should not grow with N.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kernel.hpp"
#include "kernel_errors.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using namespace saltrune::plc;

void BM_ChartCycleRing(benchmark::State& state) {
    std::string sPath = std::string(CHART_BENCH_DIR) + "/chart_ring_" + std::to_string(state.range(0)) + ".img";
    std::ifstream f(sPath, std::ios::binary);
    std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    auto k = std::make_unique<Kernel>();
    if (image.empty() || k->uInstall(image) != 0) {
        state.SkipWithError(("no bench image " + sPath).c_str());
        return;
    }
    sys_init_err(0);  // no error lines in the figures
    k->evo_cycle();   // the initial step
    for (auto _ : state) {
        k->evo_cycle();
        benchmark::ClobberMemory();
    }
    if (k->lAna(2) != int32_t(state.iterations() + 1)) state.SkipWithError("a repeat action went missing");
    state.counters["steps"] = double(k->image.NB_STEP);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChartCycleRing)->Arg(8)->Arg(64)->Arg(512)->Arg(2048);

}  // namespace
