// Log files a program appends to for as long as it runs: past their bound
// they start anew, so no lasting condition grows them without end.
#pragma once

#include <string>
#include <string_view>

namespace saltrune {

// Appends sText to sPath (made 0644 when missing). A file that already holds
// more than lBound bytes is first emptied and, when sRestart is given, starts
// with that line. 0, or -1 with errno set.
int iAppendBounded(const std::string& sPath, std::string_view sText, long lBound, const char* sRestart = nullptr);

}  // namespace saltrune
