// The Sparkplug payload helper on a device birth certificate of 600 points
// (every point type the bridge publishes): building it, encoding it into
// the bridge's buffer and decoding it as an inbound payload.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sparkplug_b.hpp"
#include "spb_samples.hpp"

namespace {

// Measures the three payload steps apart, on the same sample birth. The build loop creates and
// frees a payload in each pass, the encode loop reuses one payload and one buffer, and the decode
// loop reads bytes encoded once beforehand. Payloads, built or decoded, are released with
// free_payload.
constexpr int kPoints = 600;

void BM_SpbBuildDbirth600(benchmark::State& state) {
    for (auto _ : state) {
        SpbPayload p;
        spb_samples::vDeviceBirth(&p, kPoints);
        benchmark::DoNotOptimize(p.metrics);
        free_payload(&p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
}
BENCHMARK(BM_SpbBuildDbirth600);

void BM_SpbEncodeDbirth600(benchmark::State& state) {
    SpbPayload p;
    spb_samples::vDeviceBirth(&p, kPoints);
    // The buffer is sized from this very payload, so its capacity follows the sample if kPoints
    // changes.
    std::vector<uint8_t> buf(static_cast<size_t>(encoded_payload_size(&p)));
    int n = 0;
    for (auto _ : state) {
        n = encode_payload(buf.data(), buf.size(), &p);
        benchmark::DoNotOptimize(n);
        // Makes the bytes written to buf count as used, so the compiler cannot drop the stores.
        benchmark::ClobberMemory();
    }
    if (n < 0) state.SkipWithError("encoding failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (n > 0 ? n : 0));
    state.counters["bytes"] = n;
    free_payload(&p);
}
BENCHMARK(BM_SpbEncodeDbirth600);

void BM_SpbDecodeDbirth600(benchmark::State& state) {
    SpbPayload p;
    spb_samples::vDeviceBirth(&p, kPoints);
    std::vector<uint8_t> buf = spb_samples::encoded(p);
    free_payload(&p);
    bool ok = true;
    for (auto _ : state) {
        SpbPayload d;
        // The count is looked at only after a successful decode; a result with other than 600
        // metrics also counts as failed.
        ok = decode_payload(&d, buf.data(), buf.size()) && d.metrics_count == kPoints;
        benchmark::DoNotOptimize(d.metrics);
        free_payload(&d);
    }
    if (!ok) state.SkipWithError("decoding failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_SpbDecodeDbirth600);

}  // namespace
