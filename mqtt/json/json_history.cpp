// History replay from the store-and-forward CSV files.
#include "json_docs.hpp"

namespace jsondocs {

bool bParseCsvLine(std::string_view, bool, CsvRecord&) { return false; }
std::string sSnfCsvPath(uint16_t, uint16_t, std::string_view, std::string_view, int64_t) { return {}; }
std::string sRtuCsvTimePath(uint16_t, uint16_t) { return {}; }
bool bReadCsvTime(const std::string&, uint32_t&) { return false; }
bool bWriteCsvTime(const std::string&, uint32_t, bool) { return false; }
int16_t wLookForCSVs(HistoryState&, int16_t, int64_t) { return 0; }
HistoryDocument xHistoryDocument(HistoryState&, std::string_view, int64_t) { return {}; }
std::string sHistoryWorkPath(std::string_view, int, std::string_view, std::string_view, std::string_view) { return {}; }

}  // namespace jsondocs
