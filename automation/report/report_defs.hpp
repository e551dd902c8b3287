// The loaded report definitions: one ReportRecord per report number, kept
// in load order for the module's whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <vector>

#include "saltrune/files/automation_config.hpp"

namespace saltrune::automation {

// Bytes of the definition header as it stands in the file, table size word included.
inline constexpr size_t REPORT_TOP_HEADER = ReportDefinitionHead::SIZE + 4;
// Table sizes from 1 to this are loaded; others leave the record without fields.
inline constexpr uint32_t REPORT_TABLE_MAX = 999999;

// The file's field words read the way the writers take them: the offset
// unsigned, the count and the text-file line and word signed.
inline uint32_t uFieldOffset(const ReportField& f) { return static_cast<uint32_t>(f.lOffset); }
// A field's point: its offset plus an element index or the row's data offset,
// summed wide, so that a file's offset near the top cannot wrap.
inline int64_t lFieldPoint(const ReportField& f, int64_t lPlus = 0) {
    return int64_t{static_cast<int32_t>(uFieldOffset(f))} + lPlus;
}
inline int16_t iFieldCount(const ReportField& f) { return static_cast<int16_t>(f.wCount); }
inline int16_t iFieldLine(const ReportField& f) { return static_cast<int16_t>(f.wLine); }
inline int16_t iFieldWord(const ReportField& f) { return static_cast<int16_t>(f.wIndex); }

struct ReportRecord {
    uint16_t wIndex = 0;
    int32_t lOutputQueue = -1;
    uint32_t uOutputSlot = 0;
    uint32_t uInbound = 0;
    ReportDefinitionHead head;
    uint32_t uTableSize = 0;
    std::vector<ReportField> table;
};

// Fills rec from the bytes of a definition file. A short file leaves the
// rest zero; a table size of 0 or above REPORT_TABLE_MAX loads no fields.
// False when the table size was refused that way.
bool bParseReportDefinition(std::span<const uint8_t> bytes, ReportRecord& rec);

// "<dir>/preport%03d".
std::string sReportFilePath(const std::string& sDir, uint16_t wReport);

class ReportList {
public:
    // sDir: the configuration folder (the system's under SALTRUNE_ROOT by default).
    explicit ReportList(std::string sDir = {});

    // Makes sure the record of the report is loaded and makes it the
    // current one; the current one stays as it was when the file does not
    // open. iRow (from 1) picks the diagnostic category of the messages.
    void vFindOpenReports(uint16_t wReport, int iRow);

    ReportRecord* pLastReport() const { return pLast_; }
    ReportRecord* pFind(uint16_t wReport);
    size_t uNumReports() const { return records_.size(); }
    const std::list<ReportRecord>& records() const { return records_; }

private:
    std::string sDir_;
    std::list<ReportRecord> records_;  // addresses stay put as it grows
    ReportRecord* pLast_ = nullptr;
};

}  // namespace saltrune::automation
