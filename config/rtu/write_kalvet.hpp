// Kalvet%02d.1.cfg, the configuration of one PLC instance.
#pragma once

#include <cstdio>
#include <string>

#include "rtu/rtu_model.hpp"

namespace uff {

void vWriteKalvet(RtuConfigNode* rtu, const std::string& dir, std::FILE* log);

}  // namespace uff
