// Comparison, arithmetic and logic functions.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddCompareFunctions(PodFunction*) {}

}  // namespace saltrune::pod
