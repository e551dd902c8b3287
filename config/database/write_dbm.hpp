// A channel's point-database configuration and tag files.
#pragma once

#include <cstdio>
#include <string>

#include "model/model.hpp"

namespace uff {

// The tag files of the channel's tag objects in dir (R/ChannelNN).
void vWriteChannelTags(int channel, const std::string& dir, std::FILE* log);
// Appends the RTU's node record to DBM.1.cfg; false when nothing was written.
bool bWriteDbmNode(std::FILE* dbm, RtuConfigNode& rtu, std::FILE* log);

}  // namespace uff
