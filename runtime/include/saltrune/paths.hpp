// Fixed paths of the unit and the one way the system runs shell commands.
#pragma once

#include <string>
#include <string_view>

namespace saltrune {

// Every absolute path the system uses (/usr/saltrune/..., /tmp/saltrune,
// /home/saltrune, /dev/obncomm%d, /dev/watchdog, LED files) goes through
// here: with SALTRUNE_ROOT set it is placed under that directory, so whole
// systems run in a scratch folder. Relative paths are returned unchanged.
std::string sSysPath(std::string_view sAbsolute);

// The SALTRUNE_ROOT prefix in force ("" when unset).
std::string sSysRoot();

// Quotes one argument for /bin/sh, so outside text stays one word.
std::string sShellQuote(std::string_view s);

// Runs a command line through /bin/sh (system()). Returns the command's exit
// status, or -1 when the shell could not be run or the command died by a
// signal. Failures are logged at level 3.
int iRunShell(const std::string& sCommand);

}  // namespace saltrune
