// The control thread's hooks (message type 4000): terminate with the guard,
// the statistics answer to CMD_MOD_STAT and the library's diagnostic codes.
#pragma once

#include "saltrune/control.hpp"
#include "spb_publisher.hpp"

namespace spbpub {

saltrune::ControlHooks xControlHooks(SparkplugPublisher& p);

}  // namespace spbpub
