// The object report: header line, field lines, masking, pause prompt.
#pragma once

#include <string>

#include "uff_object.hpp"

namespace uff {

// "\n\n@@%s@@ %7ld bytes @ %ld" with the name as stored.
void vReportHeader(const UffObject& o);

// Eight asterisks for a non-empty secret, nothing for an empty one.
const char* sMask(const char* secret);
inline const char* sMask(const std::string& s) { return sMask(s.c_str()); }

// An "ERROR: " report line: to the console report and the debug log.
void vReportError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Hex dump of an unknown object: 20 bytes a line.
void vHexDump(const uint8_t* p, size_t n);

// Copies a fixed-width text field up to its first NUL (never past width).
std::string sField(const uint8_t* p, size_t width);

}  // namespace uff
