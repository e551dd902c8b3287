// The pod interpreter: row loop, dispatch and store.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vProcessPod(PodRtu*, uint32_t, ModuleMessage*) {}
void vBuildPodDispatch() { vAddFlowFunctions(_apfnPod); vAddCompareFunctions(_apfnPod); vAddArchiveFunctions(_apfnPod); }

}  // namespace saltrune::pod
