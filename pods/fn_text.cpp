// Pod functions: text and strings.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddTextFunctions(PodFunction*) {}

}  // namespace saltrune::pod
