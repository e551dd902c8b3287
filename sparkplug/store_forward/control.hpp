// The control answers of the store-and-forward module, served by the
// runtime's control service with the module's stop and put-back as hooks.
#pragma once

#include "saltrune/control.hpp"
#include "store_forward.hpp"

namespace snf {

saltrune::ControlHooks xControlHooks(StoreAndForward& s);

}  // namespace snf
