// Pod functions: diagnostics, shell, alarm and scaling.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddDiagFunctions(PodFunction*) {}

}  // namespace saltrune::pod
