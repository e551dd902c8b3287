// Names of the pod functions by code.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

const char* const PodFunctionNames[161] = {};

}  // namespace saltrune::pod
