// Pod functions: point-database blocks.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddBlockFunctions(PodFunction*) {}

}  // namespace saltrune::pod
