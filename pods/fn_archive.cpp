// Archive files.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddArchiveFunctions(PodFunction*) {}

}  // namespace saltrune::pod
