// Downloaded charts: an accepted image's chart tables built, evolved for a
// few cycles, controlled and patched by breakpoints as the workbench would,
// evolved again and the breakpoints cleared, with a bound on backward
// jumps and calls so that no action loops. The last 8 bytes of the input
// pick the controlled chart, the step, the transition and the operations.
#include <cstddef>
#include <cstdint>
#include <span>

#include "charts.hpp"
#include "kernel.hpp"
#include "kernel_errors.hpp"

using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
    if (uSize < 8) return 0;
    const uint8_t* pPick = pData + uSize - 8;
    static Kernel* k = new Kernel();  // lives as long as the fuzzer
    if (k->uInstall(std::span<const uint8_t>(pData, uSize - 8)) != 0) return 0;
    sys_init_err(0);
    k->interp.vSetBudget(64);
    uint16_t uStep = uint16_t(pPick[1] | pPick[2] << 8), uTrans = uint16_t(pPick[3] | pPick[4] << 8);
    for (int i = 0; i < 3; ++i) {
        k->LAST_DATE += 1000;
        k->evo_cycle();
    }
    k->breakpoints.bkp_set(uint16_t(0x7000 | (uStep & 0x0FFF)), uint8_t(1 + pPick[5] % 3));
    k->breakpoints.bkp_set(uint16_t(0x8000 | (uTrans & 0x0FFF)), 3);
    k->charts.uControl(pPick[6] & 3, pPick[0]);
    k->charts.evo_trs_cc(uTrans);
    if (pPick[7] & 1) k->charts.evo_trs_ucc(uTrans);
    for (int i = 0; i < 3; ++i) {
        k->LAST_DATE += 1000;
        k->evo_cycle();
        k->charts.ste_readtim(uStep);
    }
    k->charts.uControl(pPick[7] >> 1 & 3, pPick[0]);
    k->breakpoints.bkp_del(0);
    k->evo_cycle();
    sys_init_err(0);
    return 0;
}
