// Custom reports from the compiler's css.NNN templates, and the pod's
// scratch-pad dump. The pieces a test needs apart from a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace saltrune::pod {

// Its own message type: parameter block and field reads.
inline constexpr long MT_POD_REPORT = 2155;
// The report file could not be created.
inline constexpr int32_t RPT_NOT_CREATED = -14;

// One field line of a template, "{NNN}=" already behind it:
// [*][#]label<sep>kind<blank>chan:rtu:address[ flags].
struct ReportField {
    std::string sLabel;
    char cKind = 0;
    int32_t lAddress = 0;
    bool bContinue = false;  // a "c" after the second ':'
};
// False for a field text without its blank or its two ':' (skipped).
bool bSplitReportField(std::string_view sText, ReportField& f);

// The label column of a field; sPrevious holds the last one written and is
// kept for a label ".".
std::string sLabelColumn(const std::string& sLabel, std::string& sPrevious);

// Letters, digits and "_" of the title up to its first control character.
std::string sCleanTitle(std::string_view sTitle);

// The CRC cksum prints first in a file as 32 bits; false when none.
bool bFirstNumber(const std::string& sPath, int64_t& llValue);

}  // namespace saltrune::pod
