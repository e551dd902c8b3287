// Writers of the automation family; each takes its output directory and the debug log.
#pragma once

#include <cstdio>
#include <string>

namespace uff {

void vWriteReports(const std::string& dir, std::FILE* log);
void vWriteBashes(const std::string& dir, std::FILE* log);
void vWriteMeasurementPublisher(const std::string& dir, std::FILE* log);
void vWriteRP_Report(const std::string& dir, std::FILE* log);
void vWriteRP_Processes(const std::string& dir, std::FILE* log);
void vWriteMtrGrp(const std::string& dir, std::FILE* log);

// A script line as bash.NNN carries it: the tilde escapes translated unless
// the unit's scripts use the tilde themselves (BASH_USES_TILDE).
std::string sTranslateScriptLine(const std::string& line);

}  // namespace uff
