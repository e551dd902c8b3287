// Writes a ReportProc configuration through the record's own writer:
//   write_report_proc_cfg FILE PACE SYSCHAN SYSRTU [CH,RTU,TYP,RPT ...]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "saltrune/automation_config.hpp"

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    AutomationConfig cfg;
    cfg.settings.uPacingMs = static_cast<uint32_t>(std::atoi(argv[2]));
    cfg.settings.wSysChan = static_cast<uint16_t>(std::atoi(argv[3]));
    cfg.settings.wSysRtu = static_cast<uint16_t>(std::atoi(argv[4]));
    for (int i = 5; i < argc; ++i) {
        AutomationRow r;
        if (std::sscanf(argv[i], "%d,%d,%d,%d", &r.lChannel, &r.lRtu, &r.lType, &r.lReport) != 4) return 2;
        cfg.rows.push_back(r);
    }
    std::vector<uint8_t> b(cfg.uSize());
    saltrune::ByteWriter w(b.data(), b.size());
    if (!cfg.bWrite(w)) return 1;
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(b.data(), 1, w.uPos(), f) == w.uPos();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
