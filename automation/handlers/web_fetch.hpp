// The web archive rows: type 64 fetches the day's archives of a flow
// computer over HTTP just after midnight, type 65 those of a date set in
// registers on request. Four command lines, built from nine text points
// of the RTU, each run as a program with its words as arguments.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr int32_t WEB_DAILY_TYPE = 64;
inline constexpr int32_t WEB_GAP_TYPE = 65;
inline constexpr size_t WEB_TEXTS = 9;
inline constexpr size_t WEB_TEXT_LEN = 32;
// The programs a command line may name, one absolute path a line.
inline constexpr char WEB_PROGRAMS_FILE[] = "/usr/saltrune/config/ZaruduWeb.programs";
// Without that file: the fetch client and the processing program.
inline constexpr const char* WEB_DEFAULT_PROGRAMS[] = {"/usr/saltrune/bin/wget", "/usr/saltrune/bin/ZaruduArchive"};
// The main loop waits for each program: one still running after this
// long is stopped (with what it started) and the next line is run.
inline constexpr int32_t WEB_PROGRAM_LIMIT_MS = 120000;
extern int32_t _lWebProgramLimitMs;
// Years up to this one are no request.
inline constexpr int32_t WEB_YEAR_MIN = 2016;

// A text point's text: up to its first NUL, at most 32 characters.
std::string sPointText(const uint8_t* p);

// The date part of the URL: "2024/03/05%2013:00:00".
std::string sUrlDate(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond);
// Whether six register values make a date the URL can carry: digits only,
// each field in its range.
bool bValidDate(const int32_t (&alDate)[6]);

// The words of a command line: split at blanks, a stretch in double
// quotes one word without its quotes; no other character means anything.
std::vector<std::string> asSplitCommand(std::string_view sLine);

// The nine texts T0 .. T8 of a row, and command line k (0 to 3) built
// from them with the date part D.
using WebTexts = std::array<std::string, WEB_TEXTS>;
std::string sFetchLine(size_t uLine, const WebTexts& t, const std::string& sDate);

// The allowed programs: the option file's lines (blank lines and "#"
// comments left out), the defaults when the file is missing.
std::vector<std::string> asAllowedPrograms();
// The whole paths an option file's text lists.
std::vector<std::string> asParsePrograms(std::string_view sFile);
// The program a first word stands for: the allowed path it names in full,
// or whose last part a bare name equals; empty when it names none.
std::string sAllowedProgram(std::string_view sWord, const std::vector<std::string>& asAllowed);

// The handler: the row in pRow, its state in pState.
void vZarudu_Web(AutomationContext& ctx);

}  // namespace saltrune::automation
