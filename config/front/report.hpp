// The object report: header line, field lines, masking, pause prompt.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The "ERROR:" lines of the run: every console text whose line begins
// (after blanks) with "ERROR:" counts, shown or suppressed by the print
// level, and so does every vErrorToStderr line. The console tap is
// vCountErrorLines; vResetErrorLines starts a run at 0 and has the next
// standard-error line look again whether that is a terminal.
void vCountErrorLines(const char* text, size_t n);
int iErrorLines();
void vResetErrorLines();
// An "ERROR: " line on standard error, seen at every print level.
void vErrorToStderr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A "WARNING: " line on standard error and in the debug log, seen at every
// print level: something left out that the run goes on without. Counted
// apart from the errors (vResetErrorLines clears both).
void vWarningToStderr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int iWarningLines();
// false: those standard-error lines are counted but not written (a fuzz run
// would otherwise bury its own report under them).
void vStderrLinesShown(bool shown);

// A number field of an object's name: width characters from `from`, the
// name's end at most. Digits only (or nothing) is a number; anything else is
// read only as far as its leading digits go, and the walk names the object
// in a WARNING line. Every reader of a name's numbers reports its field here.
void vNoteNameField(const char* name, size_t from, size_t width = SIZE_MAX);
// The walk's side: forget what was noted, and the first field noted since
// that was not a number (its place in the name and its text).
struct NameField {
    size_t from = 0;
    std::string text;
};
void vForgetNameFields();
bool bNameFieldMisread(NameField* field);

// A line to a report stream (tests may give none).
void vLogTo(std::FILE* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same line to the report stream and the console.
void vLogBoth(std::FILE* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same text to the report stream and the console as one cprintf text,
// without the console line's carriage-return handling of vLogBoth.
void vLogPlain(std::FILE* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A finished line on the console, with the carriage returns cprintf puts
// around its leading and trailing line feeds.
void vConsoleLine(const char* text);

// The start of an object body: marks the pause as skipped under the
// abbreviated report, and refuses an object shorter than its fixed record
// with the header (unless abbreviated) and an "ERROR:" line.
bool bBodyFits(UffObject& o, size_t need);
// The same with a family's own refusal line in place of the "ERROR:" line.
using BodyRefusal = void (*)(const UffObject& o, size_t need);
bool bBodyFits(UffObject& o, size_t need, BodyRefusal refuse);
// The opening of a body whose report starts with its header: the pause mark,
// the header unless abbreviated, then a short object refused by refuse.
bool bHeaderThenBodyFits(UffObject& o, size_t need, BodyRefusal refuse);

// Hex dump of an unknown object: 20 bytes a line.
void vHexDump(const uint8_t* p, size_t n);

// Copies a fixed-width text field up to its first NUL (never past width).
std::string sField(const uint8_t* p, size_t width);

}  // namespace uff
