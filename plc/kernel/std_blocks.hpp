// The kernel's twenty standard function blocks ("#SR" .. "#INTEGRAL"),
// registered through FBLSTD ahead of the gateway's blocks. Their actions get
// the parameters' variable numbers and read the inputs from the running
// kernel's variables themselves; every time they measure is taken from the
// cycle clock LAST_DATE, modulo one day.
#pragma once

#include <cstdint>

namespace saltrune::plc {

class Kernel;

inline constexpr int FBLSTD_COUNT = 20;

// The kernel whose variables the standard blocks read. A kernel names itself
// when made and forgets itself when it goes (only if it is still the one set).
void vStdBlocksKernel(Kernel* pKernel);
void vStdBlocksForget(const Kernel* pKernel);
// The kernel set now, null when none: the gateway library's routines reach
// the running kernel here too.
Kernel* pCurrentKernel();

}  // namespace saltrune::plc
