// RTU files of the master programs from outside the system (AmocamPoller,
// TankwayPoller, HartPoller and the rest).
#pragma once

#include "rtu/write_rtu.hpp"

namespace uff {

// Writes the RTU's file and launch record; false when no such program takes the protocol.
bool bWriteOtherMasterRtu(RtuWriteCtx& c);

}  // namespace uff
