// A loaded text file of any bytes walked by the text-file and XML functions
// in any order, with any search texts, delimiters and tag registers; then
// every line of the input read as a report template's field piece.
//
// Input: u16 file length, the file; a byte n and n operation pairs
// (function selector, parameter); the rest texts split at '\n': the search
// or delimiter text of the operations, also the 15 tag registers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fn_report.hpp"
#include "fn_textfile.hpp"
#include "pod_test_port.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

using namespace pod_test;
using namespace saltrune::pod;

namespace {

std::string g_sRoot;
constexpr int32_t TAGS = 300, TEXT = 400, OUT = 500;

void vRemoveRoot() {
    std::error_code e;
    std::filesystem::remove_all(g_sRoot, e);
}

void vInit() {
    if (!g_sRoot.empty()) return;
    char tmpl[] = "/tmp/fuzzpodtextXXXXXX";
    g_sRoot = mkdtemp(tmpl);
    setenv("SALTRUNE_ROOT", g_sRoot.c_str(), 1);
    mkdir((g_sRoot + "/tmp").c_str(), 0755);
    std::atexit(vRemoveRoot);
    _lDiagLevel = 0;
}

constexpr uint8_t kOps[] = {32, 69, 72, 73, 74, 33, 31};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vInit();
    if (size < 3) return 0;
    const size_t uFile = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
    { std::ofstream(g_sRoot + "/tmp/f.txt", std::ios::binary).write(reinterpret_cast<const char*>(data + 2), uFile); }
    size_t at = 2 + uFile;
    const size_t nOps = at < size ? std::min<size_t>(data[at++], 24) : 0;
    std::vector<std::pair<uint8_t, uint8_t>> ops;
    for (size_t k = 0; k < nOps && at + 1 < size; ++k, at += 2) ops.emplace_back(data[at], data[at + 1]);
    std::vector<std::string> texts;
    std::string rest(reinterpret_cast<const char*>(data + at), size - at);
    for (size_t p = 0; p <= rest.size();) {
        const size_t e = std::min(rest.find('\n', p), rest.size());
        texts.push_back(rest.substr(p, e - p));
        p = e + 1;
    }

    PodTestPort port;
    vResetPodWorld(port);
    vFlushTextFile();
    for (int i = 0; i < 15; ++i)
        port.vSetText(TAGS + i, saltrune::dbm::PT_STRING32, i < static_cast<int>(texts.size()) ? texts[i] : "");
    for (int i = 0; i < 16; ++i) port.vSetText(OUT + i, saltrune::dbm::PT_STRING32, "");
    port.vSetText(TEXT, saltrune::dbm::PT_STRING256, "/tmp/f.txt");
    port.vSetText(TEXT + 1, saltrune::dbm::PT_STRING256, texts.empty() ? "" : texts[0]);
    port.vSetInt(TEXT + 2, saltrune::dbm::PT_SINT32, 1);

    std::vector<Row> rows{row(TEXT, 31, 0, 0)};
    for (const auto& [sel, param] : ops) {
        const uint8_t fn = kOps[sel % sizeof kOps];
        const bool bTextSource = fn == 32 || fn == 69 || fn == 74 || fn == 31;
        const int32_t lSrc = fn == 31 ? TEXT : bTextSource ? TEXT + 1 : TEXT + 2;
        const int32_t lParam = fn == 72 || fn == 73 ? TAGS : static_cast<int8_t>(param);
        rows.push_back(row(lSrc, fn, lParam, sel & 0x80 ? -(1 + param % 40) : OUT + param % 8,
                           saltrune::dbm::PT_STRING256));
    }
    addPod(1, rows);
    PodRtu rtu;
    rtu.lAddress = kRtu;
    ModuleMessage m{};
    vProcessPod(&rtu, 1, &m);
    vClearPods();
    vFlushTextFile();
    vSetPodPort(nullptr);

    std::string prev;
    for (const std::string& t : texts) {
        ReportField f;
        if (bSplitReportField(t, f)) (void)sLabelColumn(f.sLabel, prev);
        (void)sCleanTitle(t);
    }
    return 0;
}
