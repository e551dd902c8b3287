// Arbitrary bytes as a host JSON write (both routes, both document modes,
// every point type) and as a store-and-forward CSV file replayed through
// the search and the history documents, in a scratch root of its own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json_docs.hpp"

namespace {

constexpr int64_t DAY0 = 1796860800;  // the UTC day the file is stored under

char g_root[] = "/tmp/fuzz_json_docs_XXXXXX";

// The scratch root, made once and removed when the run ends.
const char* sRoot() {
    static const bool made = [] {
        if (!::mkdtemp(g_root)) std::abort();
        ::setenv("SALTRUNE_ROOT", g_root, 1);
        std::filesystem::create_directories(std::string(g_root) + "/tmp/sdcard1/SNF01_00007");
        std::filesystem::create_directories(std::string(g_root) + "/usr/saltrune/bin/zoneinfo");
        std::atexit([] { std::filesystem::remove_all(g_root); });
        return true;
    }();
    (void)made;
    return g_root;
}

void vWrites(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const uint8_t mode = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    jsondocs::WriteInput in;
    in.sText = text;
    in.eRoute = mode & 1 ? jsondocs::WriteRoute::Rtdb : jsondocs::WriteRoute::RtuTask;
    in.bWonderware = mode & 2;
    in.sTopicLevel = mode & 4 ? "Pump" : "40001";
    in.sTagNames = mode & 8 ? "00012,Pump1,1\n00013,Pump,11\n00014,Level,15\n" : "";
    in.sRtuName = "R";
    const uint16_t type = static_cast<uint16_t>((mode >> 3) % 18);
    in.fnType = [type](int32_t) { return type; };
    std::vector<jsondocs::JsonWrite> w;
    jsondocs::bParseJsonWrites(in, w);
    for (const auto& x : w) {
        if (jsondocs::vRtuTaskWriteBody(7, x).size() > 12 + 256) __builtin_trap();
    }
    // Every batch fits the 4044-byte payload of one request.
    for (const auto& b : jsondocs::vRtdbWriteBodies(7, w))
        if (b.size() > 4044) __builtin_trap();
    std::vector<std::string> levels;
    jsondocs::wTopicTokens(text, levels);
    if (levels.size() > jsondocs::TOPIC_LEVELS_MAX) __builtin_trap();
}

void vHistory(const uint8_t* data, size_t size) {
    const std::string path = std::string(sRoot()) + "/tmp/sdcard1/SNF01_00007/C~R~20261210.csv";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    jsondocs::HistoryState st;
    st.uChan = 1;
    st.uRtu = 7;
    st.sChanName = "C";
    st.sRtuName = "R";
    st.ulLastCsvTime = size ? static_cast<uint32_t>(DAY0 + data[0] * 16) : 0;
    const int64_t now = DAY0 + 86400 + 3600;
    jsondocs::wLookForCSVs(st, 2, now);
    for (int i = 0; st.pCsvFile && i < 4; ++i) {
        const jsondocs::HistoryDocument d = jsondocs::xHistoryDocument(st, "GW", now);
        if (d.lCount > jsondocs::HISTORY_RECORDS_MAX) __builtin_trap();
        if (d.lCount) jsondocs::bHistoryDelivered(st);
    }
    if (st.pCsvFile) std::fclose(st.pCsvFile);
    jsondocs::CsvRecord r;
    jsondocs::bParseCsvLine(std::string_view(reinterpret_cast<const char*>(data), size), size && (data[0] & 1), r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sRoot();
    vWrites(data, size);
    vHistory(data, size);
    return 0;
}
