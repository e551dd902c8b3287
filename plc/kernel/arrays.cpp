#include "arrays.hpp"

#include "kernel.hpp"
#include "kernel_errors.hpp"

namespace saltrune::plc {

int32_t KernelArrays::USP_arcreate(int32_t, int32_t) { return 0; }
int32_t KernelArrays::USP_arread(int32_t, int32_t) { return 0; }
int32_t KernelArrays::USP_arwrite(int32_t, int32_t, int32_t) { return 0; }
ArgWord KernelArrays::USP_day_time() { return 0; }
void KernelArrays::VxArrayCleanUp() {}
void KernelArrays::vFirstUse() {}

ArgWord usf_std(Kernel&, uint16_t uFunction, const uint16_t*, const uint8_t*) {
    sys_err(KER_STD_FUNCTION, uFunction);
    return 0;
}

}  // namespace saltrune::plc
