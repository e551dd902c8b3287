// The control commands of the RBE publisher, served by the runtime's
// control service with the publisher's own answers as hooks.
#pragma once

#include "publisher.hpp"
#include "saltrune/control.hpp"

namespace rbepub {

saltrune::ControlHooks xControlHooks(RbePublisher& p);

}  // namespace rbepub
