// Downloaded images through the binding: the user-function and block
// tables bound against a few registrars, then every bound routine called
// and its text result stored.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "kernel.hpp"
#include "kernel_errors.hpp"

using namespace saltrune::plc;

namespace {

uint8_t g_counted[8] = {1, 0, 3, 'x', 'y', 'z', 'w', 0};

void USP_abc(ArgWord* f) { std::strcpy(reinterpret_cast<char*>(f[0]), "abc"); }
void USP_counted(ArgWord* f) { f[0] = reinterpret_cast<ArgWord>(g_counted + 3); }
UspRoutine uspdef_abc(char* p) { return std::strcpy(p, "ABC"), USP_abc; }
UspRoutine uspdef_counted(char* p) { return std::strcpy(p, "COUNTED"), USP_counted; }

uint32_t FBINIT_five(uint16_t i) { return 5u + i; }
void FBACT_five(uint16_t, uint8_t* pData, const void*) { ++pData[0]; }
void FBREAD_five(uint16_t, uint8_t* pData, uint16_t, ArgWord* pResult) { *pResult = pData[0]; }
FblAction fbldef_five(char* p, FblInit* pInit, FblRead* pRead) {
    std::strcpy(p, "FIVE");
    *pInit = FBINIT_five;
    *pRead = FBREAD_five;
    return FBACT_five;
}
FblAction fbldef_stdb(char* p, FblInit* pInit, FblRead*) {
    std::strcpy(p, "STDB");
    *pInit = [](uint16_t) { return 4u; };
    return [](uint16_t, uint8_t* pData, const void*) { pData[3] = 1; };
}

const UspRegistrar USP[] = {uspdef_abc, uspdef_counted, nullptr};
const FblRegistrar STD[] = {fbldef_stdb, nullptr};
const FblRegistrar DEF[] = {fbldef_five, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
    Kernel k;
    k.binding.vSetRegistrars(USP, STD, DEF);
    if (k.uInstall(std::span<const uint8_t>(pData, uSize)) != 0) return 0;
    sys_init_err(0);
    const uint16_t num[] = {1, 1, 1, 1, 1};
    const uint8_t typ[] = {PT_BOOL, PT_DINT, PT_TIME, PT_STRING, PT_REAL, 0};
    for (uint16_t n = 0; n < USF_SLOTS; ++n) {
        if (!k.binding.xRoutine(n)) continue;
        // The routines here take no parameters: their result word is word 0.
        k.binding.vStoreText(1, k.binding.usf_mic(n, num, typ + 5));
    }
    for (uint16_t n = 0; n < FBL_SLOTS; ++n) {
        for (uint16_t i = 0; i <= 3; ++i) {
            k.binding.fbl_active(n, i, num, typ);
            k.binding.fbl_std(n, i, num);
            k.binding.vStoreText(1, k.binding.fbl_readpa(n, i, 0));
        }
    }
    return 0;
}
