// Fixed paths of the unit and the one way the system runs shell commands.
#pragma once

#include <string>
#include <string_view>

#include "saltrune/sys_path.hpp"

namespace saltrune {

// Quotes one argument for /bin/sh, so outside text stays one word.
std::string sShellQuote(std::string_view s);

// Runs a command line through /bin/sh (system()). Returns the command's exit
// status, or -1 when the shell could not be run or the command died by a
// signal. Failures are logged at level 3.
int iRunShell(const std::string& sCommand);

}  // namespace saltrune
