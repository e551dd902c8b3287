// PodMaster's RTU files from the configuration's folder: any bytes read as
// one file configure an RTU or are refused, never read past the input.
#include <cstddef>
#include <cstdint>

#include "pod_master.hpp"
#include "saltrune/diag.hpp"

using namespace saltrune::pod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    static uint8_t mask[512];
    _pDiagMask = mask;
    _lDiagLevel = 0;
    _bInternalMaster = true;
    iConfigureRtuBytes(p, n, "fuzz");
    vFreePodTables();
    return 0;
}
