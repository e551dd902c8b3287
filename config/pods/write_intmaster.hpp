// The RTU files of PodMaster: the internal master with the channel's pods
// and the unit's serial ports (990 to 992), and the null master (996 to 998).
#pragma once

#include "rtu/write_rtu.hpp"

namespace uff {

// Writes the RTU's file and launch record; false when the protocol is neither.
bool bWritePodMasterRtu(RtuWriteCtx& c);

}  // namespace uff
