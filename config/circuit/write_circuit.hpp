// The circuit section of an RTU file.
#pragma once

#include <cstdio>

#include "model/model.hpp"

namespace uff {

// Writes the RTU's extension block (when it has one and is no internal
// master), then the circuit record of its circuit kind.
void vWriteRtuCircuit(RtuConfigNode* rtu, std::FILE* fp, std::FILE* log);

}  // namespace uff
