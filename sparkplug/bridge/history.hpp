// History replay from the store-and-forward CSV files.
#pragma once

#include <cstddef>
#include <string>

#include "bridge.hpp"

namespace spbridge {

// Searches the RTU's daily files (603, and the continuation with maxDays 0);
// 0 nothing to replay, 1 or 2 found, 10 found in a millisecond file.
int wLookForCSVs(Bridge& b, size_t rtu, int maxDays);
// One historical message for the RTU the history cursor took last.
void publish_arch_message(Bridge& b);
// A 601 path for this RTU: checked and opened as its history file.
bool bOpenHistoryFile(Bridge& b, size_t rtu, const std::string& path);
// The start-up time files of every RTU.
void vLoadCsvTimes(Bridge& b);

}  // namespace spbridge
