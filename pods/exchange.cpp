// One request and its answer with a point database or an RTU task.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

int32_t PodMsgExchange(ModuleMessage*, int32_t, int32_t) { return -5; }
int16_t wGetRtdbType(int32_t, int32_t, const char**) { return 4; }
void vGetRtuName(ModuleMessage*, int32_t, int32_t, char (&s)[256], uint8_t*, int16_t) { s[0] = 0; }
int32_t lPendingMsgs(int32_t, uint32_t*) { return -8; }

}  // namespace saltrune::pod
