// Pod functions: reports and stack dumps.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddReportFunctions(PodFunction*) {}

}  // namespace saltrune::pod
