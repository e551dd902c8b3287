/*
 * Measures how fast payloads of three sizes are compressed and expanded, counting throughput in
 * uncompressed bytes for both directions.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "saltrune/diag.hpp"
#include "saltrune/payload_codec.hpp"

namespace {

// A Modbus-like answer: small values, many zero bytes.
std::vector<uint8_t> payload(size_t n) {
    // The fixed seed gives the same bytes in each run, so timings can be compared.
    std::mt19937 rng(1);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 64 : 0);
    return b;
}

void BM_Compress(benchmark::State& st) {
    const auto in = payload(static_cast<size_t>(st.range(0)));
    std::vector<uint8_t> b(in.size() + 64);
    for (auto _ : st) {
        // Compression overwrites the buffer and the length, so both are restored in each pass; the
        // copy is part of the measured time.
        std::copy(in.begin(), in.end(), b.begin());
        uint16_t n = static_cast<uint16_t>(in.size());
        benchmark::DoNotOptimize(saltrune::uVexilCompress(b.data(), &n));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void BM_Decompress(benchmark::State& st) {
    const auto in = payload(static_cast<size_t>(st.range(0)));
    std::vector<uint8_t> c(in.size() + 64);
    std::copy(in.begin(), in.end(), c.begin());
    uint16_t n = static_cast<uint16_t>(in.size());
    // Compressed once outside the timed loop; n and m then describe the stream that each pass
    // expands.
    const uint8_t m = saltrune::uVexilCompress(c.data(), &n);
    std::vector<uint8_t> b(c.size());
    for (auto _ : st) {
        std::copy(c.begin(), c.begin() + n, b.begin());
        benchmark::DoNotOptimize(saltrune::wVexilDecompress(b.data(), n, static_cast<uint16_t>(b.size()), m));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

}  // namespace

// 64 and 240 lie below the 250-byte limit for trying the packed form, 1100 above it.
BENCHMARK(BM_Compress)->Arg(64)->Arg(240)->Arg(1100);
BENCHMARK(BM_Decompress)->Arg(64)->Arg(240)->Arg(1100);
