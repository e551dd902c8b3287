// The control commands of the JSON publisher, served by the runtime's
// control service with the publisher's own answers as hooks.
#pragma once

#include "json_publisher.hpp"
#include "saltrune/control.hpp"

namespace jsonpub {

saltrune::ControlHooks xControlHooks(JsonPublisher& p);

}  // namespace jsonpub
