// Writes, freezes and pulses carried to the RTUs a virtual RTU stands for.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

int32_t VirtCmd(PodRtu*) { return -1; }
int32_t FreezeCmd(PodRtu*) { return -1; }
int32_t PulseCmd(PodRtu*) { return -1; }

}  // namespace saltrune::pod
