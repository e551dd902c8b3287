// Writes a ReportProc configuration of whole rows through the records'
// own writers:
//   write_handler_rows FILE PACE CH,RTU,TYP,COMS,RPT,DATA,MOD,TRGR,TRVAL,ADJ,TWRP,RUN,PARM1,PARM2[,INHBT] ...
// A first row argument --dir=PATH sets the report folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "saltrune/files/automation_config.hpp"

// Turns command-line rows into a binary configuration file: each argument is parsed into an
// AutomationRow, collected in one AutomationConfig and serialised by bWrite into a buffer sized
// with uSize. Exit status 2 means bad arguments, 1 a failure in serialising or writing, 0 success.
// A bad row ends the run before the output file is opened.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    AutomationConfig cfg;
    cfg.settings.uPacingMs = static_cast<uint32_t>(std::atoi(argv[2]));
    cfg.settings.wSysChan = 99;
    cfg.settings.wSysRtu = 9;
    int iFirst = 3;
    if (argc > 3 && std::strncmp(argv[3], "--dir=", 6) == 0) {
        std::snprintf(cfg.settings.acDirectory, sizeof cfg.settings.acDirectory, "%s", argv[3] + 6);
        iFirst = 4;
    }
    for (int i = iFirst; i < argc; ++i) {
        AutomationRow r;
        const int n = std::sscanf(argv[i], "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", &r.lChannel, &r.lRtu,
                                  &r.lType, &r.lComms, &r.lReport, &r.lData, &r.lMode, &r.lTrigReg, &r.lTrigVal,
                                  &r.lAdjust, &r.lTimeWrap, &r.lRun, &r.lParam1, &r.lParam2, &r.lInhibit);
        // Fourteen values leave lInhibit as the new row had it; thirteen are refused.
        if (n != 14 && n != 15) return 2;
        cfg.rows.push_back(r);
    }
    std::vector<uint8_t> b(cfg.uSize());
    saltrune::ByteWriter w(b.data(), b.size());
    if (!cfg.bWrite(w)) return 1;
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(b.data(), 1, w.uPos(), f) == w.uPos();
    // fclose runs even after a short write, and its own failure counts, because buffered bytes may
    // reach the file only then.
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
