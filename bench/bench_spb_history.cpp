// The bridge's history replay over a 10 MB daily store-and-forward file:
// the search for the first due record, then every historical message of
// at most 100 metrics (encode, publish to an in-memory broker, time file
// after each), as the main loop drives it. Records per second in the
// "records" counter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "history.hpp"
#include "saltrune/files/snf_csv.hpp"
#include "test_inbound_io.hpp"

namespace snf = saltrune::snf;

namespace {

constexpr time_t DAY_START = 1796860800;  // 2026-12-10 00:00 UTC
constexpr time_t NOW = DAY_START + 23 * 3600;
constexpr size_t FILE_BYTES = 10u << 20;

struct Site {
    spbtest::ScratchRoot root;
    spbtest::InboundIo io;
    size_t uRecords = 0;

    Site() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        io.tClock = NOW;
        io.bConnackSent = true;
        root.sFile("/usr/saltrune/bin/CoreMSQID");
        root.vWrite("/usr/saltrune/config/Channel01.1.cfg", std::string("\1\0\1\0Chan 1", 10) + std::string(10, '\0'));
        // Ten points stored together, every 2 s, UINT16 and REAL-64 values.
        const std::string path = snf::sCsvPath(1, 5, "Chan_1", "RTU 5", NOW);
        root.sFile(path.substr(root.sPath().size()));
        std::ofstream f(path, std::ios::binary);
        f << snf::CSV_HEADER_S << '\n';
        size_t bytes = 0;
        char line[96];
        for (time_t t = DAY_START; bytes < FILE_BYTES; t += 2) {
            for (int k = 0; k < 10 && bytes < FILE_BYTES; ++k) {
                const int n = k % 2 ? std::snprintf(line, sizeof line, "%ld,%05d,0,1,15,%.17g\n", static_cast<long>(t),
                                                    40001 + k, t * 0.001)
                                    : std::snprintf(line, sizeof line, "%ld,%05d,0,1,5,%d\n", static_cast<long>(t),
                                                    40001 + k, static_cast<int>(t % 65536));
                f.write(line, n);
                bytes += static_cast<size_t>(n);
                ++uRecords;
            }
        }
    }
};

void BM_ReplayTenMegabyteDay(benchmark::State& state) {
    static Site site;
    size_t messages = 0, records = 0;
    for (auto _ : state) {
        spbridge::Bridge b(site.io);
        spbtest::vSetUp(b, site.io, {{1, 5, "RTU 5", "40001,Flow,5\n"}});
        b.uLastHist = 0;
        b.rtus[0].ulLastCsvTime = static_cast<uint32_t>(DAY_START);
        if (spbridge::wLookForCSVs(b, 0, 2) <= 0) {
            state.SkipWithError("the day file was not found");
            break;
        }
        size_t sent = 0;
        while (b.rtus[0].pCsvFile) {
            site.io.published.clear();
            spbridge::publish_arch_message(b);
            sent += site.io.published.size();
        }
        if (sent != (site.uRecords + 99) / 100) {
            state.SkipWithError("the replay did not send every record in messages of 100");
            break;
        }
        messages += sent;
        records += site.uRecords;
    }
    state.counters["records"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplayTenMegabyteDay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
