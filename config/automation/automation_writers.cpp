// Writers of the automation family, not written yet.
#include "automation/automation_writers.hpp"

namespace uff {

void vWriteReports(const std::string&, std::FILE*) {}
void vWriteBashes(const std::string&, std::FILE*) {}
void vWriteMeasurementPublisher(const std::string&, std::FILE*) {}
void vWriteRP_Report(const std::string&, std::FILE*) {}
void vWriteRP_Processes(const std::string&, std::FILE*) {}
void vWriteMtrGrp(const std::string&, std::FILE*) {}

}  // namespace uff
