// The tool's own debug log: one file, written when it is open and either
// debugging is on or the line's level is not 0.
#pragma once

#include <string>

namespace xfer {

// Opens (creating, mode 0666 before the umask) and empties the debug file;
// the descriptor, or -1.
int iDebugOpen(const std::string& sPath, bool bDebug);
void vDebugClose();
int iDebugHandle();

// Formats at most 511 characters. With bStamp the line is
// "\nXferTool1.0: MM/DD @ hh:mm:ss text" (at most 255 characters); without
// it the text goes out as it is, with no line end of its own.
void vVxDiagLog(int iLevel, bool bStamp, const char* pFormat, ...) __attribute__((format(printf, 3, 4)));

// Writes raw text to the debug file when it is open; async-signal-safe.
void vCommDbg(const char* pText, size_t uLen);

}  // namespace xfer
