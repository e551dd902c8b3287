// Pod functions: names.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddNameFunctions(PodFunction*) {}

}  // namespace saltrune::pod
