// Store-and-forward file bytes through the history search and the replay:
// the input becomes today's daily file of an RTU (and, from its first byte,
// the resume time and the days searched), then the file is replayed to its
// end, and once more as a file named by a 601 request.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "history.hpp"
#include "saltrune/files/snf_csv.hpp"
#include "test_inbound_io.hpp"

namespace {

constexpr time_t NOW = 1796860800 + 12 * 3600;

spbtest::ScratchRoot& root() {
    static spbtest::ScratchRoot r;
    static bool once = [] {
        r.vWrite("/usr/saltrune/config/Channel01.1.cfg", std::string("\1\0\1\0Chan 1\0", 11));
        return true;
    }();
    (void)once;
    return r;
}

void vReplay(spbridge::Bridge& b) {
    for (int k = 0; k < 200 && b.rtus[0].pCsvFile; ++k) spbridge::publish_arch_message(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    root();
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string path = saltrune::snf::sCsvPath(1, 5, "Chan_1", "RTU 5", NOW);
    root().sFile(path.substr(root().sPath().size()));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

    spbtest::InboundIo io;
    io.tClock = NOW;
    io.bConnackSent = true;
    spbridge::Bridge b(io);
    spbtest::vSetUp(b, io, {{1, 5, "RTU 5", "40005,Level,10\n"}});
    b.uLastHist = 0;
    b.bOnlyTagnames = ctl & 0x80;
    // Resume times from before the file's day to after now.
    b.rtus[0].ulLastCsvTime = static_cast<uint32_t>(NOW - 86400 + (ctl & 0x3F) * 2000);
    spbridge::wLookForCSVs(b, 0, (ctl >> 6) & 1 ? 2 : 0);
    vReplay(b);
    b.rtus[0].ulLastCsvTime = 0;
    if (spbridge::bOpenHistoryFile(b, 0, path)) vReplay(b);
    return 0;
}
