// Pod functions: quality and RBE control.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddQualityFunctions(PodFunction*) {}

}  // namespace saltrune::pod
