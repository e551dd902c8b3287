// GENRPT: a PLC program has one RTU's report made from an XML template.
//
//   GENRPT (template directory ending in "/", report directory or path
//           prefix, template name without ".xml", channel, RTU, device
//           name) -> 0 report produced (or nothing to produce), 1 failure
//
// The template's report element picks the style: style="Vornholt" gives
// the binary record report (report_vornholt.hpp), any other the namespaced
// XML report (report_pyke.hpp). The program names the unit's paths: they
// are found under SALTRUNE_ROOT when it is set, and logged as given.
//
// Texts are held to fixed lengths: a field attribute, a system.xml name or
// val and a report name to 31 characters, the expanded topic and a schema
// location to 255 (longer ones are cut, with a log line); a path longer
// than its limit fails the report, since a cut path names another file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archives.hpp"
#include "binding.hpp"

namespace saltrune::plc {

inline constexpr char GENRPT_NAME[] = "GENRPT";
inline constexpr uint16_t RPT_STYLE_PYKE = 100;
inline constexpr uint16_t RPT_STYLE_VORNHOLT = 101;
inline constexpr uint16_t RPT_STYLE_NO_FILE = 1;  // the template cannot be read
inline constexpr int32_t RPT_OK = 0, RPT_FAILED = 1;

// Texts of the contexts: the characters they hold (a NUL follows).
inline constexpr size_t RPT_ATTR_CHARS = 31;
inline constexpr size_t RPT_TOPIC_CHARS = 255;
inline constexpr size_t RPT_PATH_CHARS = 511;

// The frame of GENRPT: arguments 0 .. 5, the result word after them.
inline constexpr int GENRPT_ARGS = 6;

// The style of the template at sTemplate (as the program names it): 100,
// 101, 0 when it has no report element or fails before the choice, 1 when
// it cannot be read.
uint16_t uReportStyle(const char* sTemplate);

void USP_genreport(ArgWord* pFrame);
UspRoutine uspdef_genreport(char* pName);

// ---- what both styles share ----

// sValue into sField of uSize bytes, cut to uSize - 1 characters; false
// when it was cut.
bool bTakeText(char* sField, size_t uSize, const char* sValue);

// The template and the report files as the program names them, under the
// scratch root when one is set.
std::string sUnitPath(const std::string& sPath);

// lCount points of the channel's point database from lAddress on (one
// typed read, more only where the database cuts its answer): 0 with the
// points (fewer when the node has fewer), or the read's negative error.
int32_t lReportRead(int32_t lChannel, int32_t lRtu, int32_t lAddress, int32_t lCount, std::vector<ArcPoint>& points);

// Where the styles take their points (lReportRead unless a test or the
// fuzz target puts a stand-in here).
using ReportPointReader = int32_t (*)(int32_t, int32_t, int32_t, int32_t, std::vector<ArcPoint>&);
ReportPointReader& xReportReader();

// The stored word of a point, little-endian as the database answers.
uint32_t uPointWord(const ArcPoint& p);

}  // namespace saltrune::plc
