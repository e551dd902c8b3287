// Pod functions: RTU and channel control.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddRtuControlFunctions(PodFunction*) {}

}  // namespace saltrune::pod
