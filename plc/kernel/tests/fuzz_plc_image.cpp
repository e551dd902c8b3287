// Downloaded application images: the check, then every accessor and the
// kernel layout on whatever it accepts, then its begin and end programs on a
// kernel, with a bound on backward jumps and calls so that no image loops.
#include <cstddef>
#include <cstdint>
#include <span>

#include "image.hpp"
#include "kernel.hpp"
#include "kernel_errors.hpp"
#include "kernel_memory.hpp"
#include "spaces.hpp"

using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
    sys_init_err(0);
    ApplicationImage image;
    if (image.apl_def_init(std::span<const uint8_t>(pData, uSize)) != 0) return 0;
    char sName[16];
    image.apl_def_name(sName);
    uint32_t uIdent = 0;
    image.apl_def_version(&uIdent);
    for (uint16_t n = 0; n <= image.NB_PROG + 1u; ++n) {
        image.apl_sfc_code(n);
        image.apl_sfc_struct(n);
        image.apl_sfc_prio(n);
        image.uProgramCode(n);
    }
    for (uint32_t n = 0; n < 8; ++n) image.apl_def_resource(n);
    uint32_t uLastDate = 0;
    TimerTable timers(uLastDate);
    MessageTable messages{MessageServices{}};
    BlockTable blocks;
    CycleFigures cycle;
    KernelMemory ker(image, timers, messages, blocks, cycle);
    if (ker.ker_init(0) == 0) {
        ker.var_init();
        ker.var_refresh();
    }
    sys_del_spc(0, SPACE_KERNEL);

    static Kernel* k = new Kernel();  // lives as long as the fuzzer
    if (k->uInstall(std::span<const uint8_t>(pData, uSize)) == 0) {
        sys_init_err(0);
        k->interp.vSetBudget(64);
        k->evo_cycle();
    }
    return 0;
}
