// The object report: header line, field lines, masking, pause prompt.
#pragma once

#include <cstdio>
#include <string>

#include "front/uff_object.hpp"

namespace uff {

// "\n\n@@%s@@ %7ld bytes @ %ld" with the name as stored.
void vReportHeader(const UffObject& o);

// Eight asterisks for a non-empty secret, nothing for an empty one.
const char* sMask(const char* secret);
inline const char* sMask(const std::string& s) { return sMask(s.c_str()); }

// An "ERROR: " report line: to the console report and the debug log.
void vReportError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A line to a report stream (tests may give none).
void vLogTo(std::FILE* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same line to the report stream and the console.
void vLogBoth(std::FILE* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A finished line on the console, with the carriage returns cprintf puts
// around its leading and trailing line feeds.
void vConsoleLine(const char* text);

// The start of an object body: marks the pause as skipped under the
// abbreviated report, and refuses an object shorter than its fixed record
// with the header (unless abbreviated) and an "ERROR:" line.
bool bBodyFits(UffObject& o, size_t need);

// Hex dump of an unknown object: 20 bytes a line.
void vHexDump(const uint8_t* p, size_t n);

// Copies a fixed-width text field up to its first NUL (never past width).
std::string sField(const uint8_t* p, size_t width);

}  // namespace uff
