// The usage screen of gwtool.
#pragma once

#include <cstdio>

namespace gwtool {

inline constexpr char VERSION_TEXT[] = "$Revision: 1.15 $";

// The usage text, every %s the tool's path.
void vPrintUsage(std::FILE* out, const char* sPath);

}  // namespace gwtool
