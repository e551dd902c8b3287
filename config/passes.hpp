// Matching and linking passes of the build, run in the driver's order.
#pragma once

#include <cstdio>

namespace uff {

// Binds port-based circuits to their serial ports and keys.
void vMatchCiruitsToPorts(std::FILE* log);
// Copies master timings into the channel's RTUs, binds circuits and time stamps.
void vMatchMastersToRtus(std::FILE* log);
// Database linking: dead bands, tags, blocks and initial values into the
// field records, then each RTU takes its database and SOS table.
void vMatchRtdbsToDbnds(std::FILE* log);
void vMatchTagsToRtdbs(std::FILE* log);
void vMatchRtdbsToBlocks(std::FILE* log);
void vMatchRtdbsToInits(std::FILE* log);
void vMatchRtusToRtdbs(std::FILE* log);
void vMatchRtusToSos(std::FILE* log);

}  // namespace uff
