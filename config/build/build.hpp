// The build driver: matching passes and writers in their fixed order.
#pragma once

#include <cstddef>
#include <string>

#include "saltrune/text_edit.hpp"

namespace uff {

// Builds the configuration tree under root R from the model.
void vBuildCfg(const std::string& R);
// Replaces the first occurrence of key in the NUL-terminated text (buffer of
// cap bytes); a result that would not fit leaves the text unchanged and
// returns false.
using saltrune::vReplaceString;

}  // namespace uff
