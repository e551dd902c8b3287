// The build driver: matching passes and writers in their fixed order.
#pragma once

#include <cstddef>
#include <string>

namespace uff {

// Builds the configuration tree under root R from the model.
void vBuildCfg(const std::string& R);
// Replaces the first occurrence of key in the NUL-terminated text (buffer of
// cap bytes); a result that would not fit leaves the text unchanged and
// returns false.
bool vReplaceString(char* text, size_t cap, const char* key, const char* repl);

}  // namespace uff
