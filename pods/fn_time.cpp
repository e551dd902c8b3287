// Pod functions: time.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddTimeFunctions(PodFunction*) {}

}  // namespace saltrune::pod
