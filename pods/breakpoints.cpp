// Breakpoints and the console's pod runs and stack dumps.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vConsolePodRun(ModuleMessage*, size_t, long, int32_t) {}
void vConsoleBreakpoint(ModuleMessage*, size_t, long, int32_t) {}
void vConsoleDump(ModuleMessage*, size_t, long, int32_t) {}
void vInitBreakpoints() {}

}  // namespace saltrune::pod
