// Stand-in until the history replay lands: nothing to replay.
#include "history.hpp"

namespace spbridge {

__attribute__((weak)) int wLookForCSVs(Bridge&, size_t, int) { return 0; }
__attribute__((weak)) void publish_arch_message(Bridge&) {}
__attribute__((weak)) bool bOpenHistoryFile(Bridge&, size_t, const std::string&) { return false; }
__attribute__((weak)) void vLoadCsvTimes(Bridge&) {}

}  // namespace spbridge
