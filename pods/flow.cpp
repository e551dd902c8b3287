// Flow control functions.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddFlowFunctions(PodFunction*) {}

}  // namespace saltrune::pod
