// Log files a program appends to for as long as it runs: past their bound
// they start anew, so no lasting condition grows them without end.
#pragma once

#include <string>
#include <string_view>

namespace saltrune {

// Appends sText to sPath (made 0644 when missing; a link at its name is not
// followed). A file that already holds more than lBound bytes is first
// emptied and, when sRestart is given, starts with that line. 0, or -1 with
// errno set.
int iAppendBounded(const std::string& sPath, std::string_view sText, long lBound, const char* sRestart = nullptr);

// For a log that another writer (a shell's ">>") appends to: a file holding
// more than lBound bytes is emptied. True when it was.
bool bRestartIfOver(const std::string& sPath, long lBound);

// The unit's own problem logs under /home/saltrune (Problem.txt,
// Zombie.log), which outlive reboots: a reboot loop must not fill the disk.
inline constexpr long HOME_LOG_BOUND = 65536;

}  // namespace saltrune
