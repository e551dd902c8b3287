// What every program linking the runtime library defines.
#include <cstdint>

#include "saltrune/diag.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {
uint8_t g_abMask[DIAG_MASK_BYTES];
struct MaskSetter {
    MaskSetter() { _pDiagMask = g_abMask; }
} g_setMask;
}  // namespace
