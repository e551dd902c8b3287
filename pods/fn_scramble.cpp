// Pod functions: hex scrambling.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddScrambleFunctions(PodFunction*) {}

}  // namespace saltrune::pod
