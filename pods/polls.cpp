// Virtual polls: read-forward, triggered moves and pod runs.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

int32_t VirtPoll(PodRtu*) { return -1; }

}  // namespace saltrune::pod
