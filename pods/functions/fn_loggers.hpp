// Data and DNP loggers: a run of registers appended to a daily log file,
// one register's value queued as a DNP event, and the DNP3 CRC of a run.
//
// Log file: <base>..YYYY-MM-DD_AAAAAxNNN_<TS|noTS>.<csv|bin>, A the first
// register, N the configured count (at most 125 are logged). A CSV record
// is a line feed, "h,m,s,ms," with the time stamp, one field and a comma
// per register, then "EOL"; format 2 puts the header line of tag names
// ("Hour,Minute,Second,mSec," with the time stamp, "EOL" and a line feed)
// before a new day's first record. A binary record is the time (u32
// seconds, u32 microseconds) with the time stamp, then the registers back
// to back, little-endian:
//
//   type                             CSV field        binary bytes
//   BOOLEAN, SINT8, UINT8            %d of 32 bits    1 (low byte)
//   SINT16, UINT16                   %d of low 16     2
//   SINT24, UINT24                   %d of low 24     4 (3 low bytes, 0)
//   SINT32, UINT32                   %d of 32 bits    4
//   REAL32                           %g               4
//   STRING-32, STRING-256            the text         32, 256
//   REAL-64                          %g               8
//   LONG-64 / ULONG-64               %lld / %llu      8
//   NULL, UTF-STRING, EVENTS         nothing          nothing
//
// Any other format: CSV fields with the binary time.
//
// State word (configuration register first + 6): bits 0-4 the hour of the
// last call outside the hour after midnight, bit 6 rotated today (cleared
// by the first call outside that hour), bit 7 directories made. 0 counts
// as the hour after midnight, so a new configuration rotates at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "fn_archive.hpp"
#include "saltrune/files/tag_names.hpp"

namespace saltrune::pod {

// The topic-form set-up's words (registers first + 1 .. first + 7).
enum LoggerWord : int { LW_FIRST = 0, LW_COUNT, LW_KEEP, LW_FORMAT, LW_TIME, LW_STATE };
inline constexpr int32_t LOG_REGS_MAX = 125;
inline constexpr int32_t LOG_STATE_REG = 6;  // first + 6
inline constexpr uint32_t LOG_STATE_HOUR = 0x1Fu;
inline constexpr uint32_t LOG_STATE_ROTATED = 1u << 6;
inline constexpr uint32_t LOG_STATE_DIRS = 1u << 7;
inline constexpr int32_t LOG_FORMAT_BIN = 0, LOG_FORMAT_CSV = 1, LOG_FORMAT_CSV_NAMES = 2;

// The day's file name; false when it does not fit in 255 characters.
bool bLoggerFileName(const char* sBase, const tm& t, int32_t lFirst, int32_t lCount, bool bTime, int32_t lFormat,
                     char (&sName)[256]);

// Whether a call at local hour iHour rotates; the state word after a call
// that did not (a rotation sets it itself).
bool bLoggerRotates(uint32_t uState, int iHour);
uint32_t uLoggerStateAfter(uint32_t uState, int iHour);

// The daily rotation of the files of sBase (a path as the pod names it,
// mapped under SALTRUNE_ROOT): the directories made unless the state says
// they are, the oldest files deleted down to lKeep, the first current
// file renamed to ".CSV" (".BIN" for format 0) and compressed beside it in
// the background (it keeps the ".CSV"); the state word then says rotated
// and directories made. 0, or -1 for a base path that does not begin
// with "/" (the state word untouched).
int32_t lRotateLogs(const char* sBase, int32_t lKeep, int32_t lFormat, uint32_t& uState);

// The header line of a run's tag names.
std::string sLoggerHeader(const ArcRun& run, bool bTime, const TagNames& names);

// Appends one record of the run to f and closes it: 0, or -2 after a
// write error.
int32_t PodLogger(FILE* f, int32_t lFormat, bool bTime, const timespec& now, const tm& t, const ArcRun& run,
                  int32_t lConfigured);

}  // namespace saltrune::pod
