// Writers of the configuration tree and their shared helpers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"

namespace uff {

// An IPv4 address as the service files write it, first byte first.
inline std::string sDotted(const uint8_t* a) {
    char b[16];
    std::snprintf(b, sizeof b, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return b;
}

// Creates an output file; on failure logs "ERROR: Could not create <path>: <reason>"
// to the debug log and standard error, counts the failure (the run then ends
// non-zero) and returns null.
std::FILE* pOpenOut(const std::string& path, const char* mode);
// The same for a file the writer gives a mode of its own (the umask aside);
// the tree's mode for its place comes first.
std::FILE* pOpenOutWithMode(const std::string& path, const char* how, unsigned fileMode);
extern int g_iWriteFailures;
// Writes bytes to an opened file (null: false) and closes it; a failed or
// short write is reported and counted.
bool bWriteAll(std::FILE* fp, const std::string& path, std::string_view bytes);
bool bWriteAll(std::FILE* fp, const std::string& path, const std::vector<uint8_t>& bytes);
// Appends printf output of any length to text.
void vAppendV(std::string& text, const char* fmt, va_list ap);

// A whole binary file; a failed or short write is reported and false.
bool bWriteBinaryFile(const std::string& path, const std::vector<uint8_t>& bytes);
// The same for files that hold passwords or keys: created 0600 from the start
// (an existing file is cut and set to 0600 too), so no other user ever reads them.
std::FILE* pOpenSecret(const std::string& path, const char* mode);
// openErr, when given, gets the reason a file could not be created (0 when it was).
bool bWriteSecretFile(const std::string& path, const std::vector<uint8_t>& bytes, int* openErr = nullptr);

// Whole file as bytes; false when it does not open.
bool bReadAll(const std::string& path, std::string& out);
// Creates path with text content through the common opener.
bool bWriteText(const std::string& path, const std::string& text);
// Every line (without its end) that does not contain needle, each ended by LF.
std::string sDropLines(const std::string& text, const std::string& needle);

void vWriteVersionInfo(std::FILE* fp, uint16_t version, uint16_t revision);
int16_t vSpaceToUScore(char* s);
int16_t vNoBadChars(char* s);
// A user script's name can be the name of its link in the bin directory:
// a plain file name, no "/", no "..", no leading ".", no control characters.
bool bSafeLinkName(const std::string& s);
// Finds the first ${NAME} of text in the global text; returns the key with
// braces (or null) and sets *value. Both point into scratch kept until the next call.
const char* pMatchGlobal(const char* text, const char** value, const char* global, std::FILE* log);

// The root Launch.conf, into an open stream.
int vWriteSystemLaunch(std::FILE* fp);
// Everything of one channel under dir (R/ChannelNN).
void vWriteMasters(MasterNode* node, const std::string& dir, std::FILE* log);
// R/Watchdog.1.cfg.
void vWriteWatchdog(const std::string& R, std::FILE* log);
// dir/syslog.conf from the syslog rules.
void vWriteSysLog(const std::string& dir, std::FILE* log);

}  // namespace uff
