// Queue-name look-ups on the program's own message type.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

int32_t iPodFindLocal(int32_t, const char*) { return -1; }
int32_t iPodFindRoot(const char*) { return -1; }
int32_t iPodFindChannel(int, const char*) { return -1; }

}  // namespace saltrune::pod
