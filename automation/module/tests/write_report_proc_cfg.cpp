// Writes a ReportProc configuration or a report definition without fields
// through the records' own writers:
//   write_report_proc_cfg FILE PACE SYSCHAN SYSRTU [CH,RTU,TYP,RPT ...]
//   write_report_proc_cfg --report FILE NAME MODE PUBLISHER
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "saltrune/files/automation_config.hpp"

namespace {

// Writes the first n bytes of b, so b may be larger than the file. The close stands left of the &&
// so that it runs even after a short write, and its result counts because buffered bytes may fail
// to reach the disk only then.
bool bSave(const char* sPath, const std::vector<uint8_t>& b, size_t n) {
    FILE* f = std::fopen(sPath, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--report") {
        ReportDefinitionHead h;
        std::snprintf(h.acName, sizeof h.acName, "%s", argv[3]);
        h.wOutputMode = static_cast<uint16_t>(std::atoi(argv[4]));
        std::snprintf(h.acPublisher, sizeof h.acPublisher, "%s", argv[5]);
        // Room for the head and for the four bytes of the zero word that follows it.
        std::vector<uint8_t> b(ReportDefinitionHead::SIZE + 4);
        saltrune::ByteWriter w(b.data(), b.size());
        if (!h.bWrite(w) || !w.u32(0)) return 1;
        return bSave(argv[2], b, w.uPos()) ? 0 : 1;
    }
    // Exit code 2 means unusable arguments, 1 a failed write.
    if (argc < 5) return 2;
    AutomationConfig cfg;
    cfg.settings.uPacingMs = static_cast<uint32_t>(std::atoi(argv[2]));
    cfg.settings.wSysChan = static_cast<uint16_t>(std::atoi(argv[3]));
    cfg.settings.wSysRtu = static_cast<uint16_t>(std::atoi(argv[4]));
    for (int i = 5; i < argc; ++i) {
        AutomationRow r;
        // A row needs four numbers: "1,2,3" converts three and ends the program before the output
        // file is opened.
        if (std::sscanf(argv[i], "%d,%d,%d,%d", &r.lChannel, &r.lRtu, &r.lType, &r.lReport) != 4) return 2;
        cfg.rows.push_back(r);
    }
    std::vector<uint8_t> b(cfg.uSize());
    saltrune::ByteWriter w(b.data(), b.size());
    if (!cfg.bWrite(w)) return 1;
    return bSave(argv[1], b, w.uPos()) ? 0 : 1;
}
