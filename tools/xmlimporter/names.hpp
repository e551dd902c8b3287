// Names that the export and the command line give to files and folders.
// They are refused unless they name one entry inside their folder: the work
// folder is removed with everything in it, so its name must never reach out.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace xmlimporter {

// Why the name cannot be used, or "" when it can.
std::string sNameFault(std::string_view sName, size_t uMaxLength);

// Prints "ERROR: <what> [<name>] refused: <why><tail>\n" and returns false
// when the name cannot be used.
bool bNameUsable(std::FILE* out, const char* sWhat, std::string_view sName, size_t uMaxLength,
                 const char* sTail = "");

}  // namespace xmlimporter
