// Pod functions: maths, conversion and bits.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddMathsFunctions(PodFunction*) {}

}  // namespace saltrune::pod
