/*
 * Loads numbered report definition files into memory and keeps track of the one in use. A lookup
 * searches the list by report number first; a miss builds the path, reads the file whole, parses
 * its header and field table into a record and appends that to the list. The last match or load
 * becomes the current record, and messages about the steps go to the diagnostic log under a
 * category derived from the row.
 */
#include "report_defs.hpp"

#include <algorithm>
#include <cstdio>

#include "saltrune/diag.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

// Row 2 passes 32 on and a row of 0 or less passes 0. The product is narrowed to 16 bits, so row
// 4096 would come out as 0 again.
uint16_t uRowCode(int iRow, uint16_t uLevel) {
    return uDiagCode(static_cast<uint16_t>(iRow > 0 ? 16 * iRow : 0), uLevel);
}

template <size_t N>
void vTerminate(char (&a)[N]) {
    a[N - 1] = '\0';
}

}  // namespace

bool bParseReportDefinition(std::span<const uint8_t> bytes, ReportRecord& rec) {
    // A short file reads as if zero-filled to its full length.
    std::vector<uint8_t> top(REPORT_TOP_HEADER, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), top.size()), top.begin());
    ByteReader r(top.data(), top.size());
    rec.head.bRead(r);
    rec.uTableSize = r.u32();
    // The texts are used as C strings: never without an end.
    vTerminate(rec.head.acName);
    vTerminate(rec.head.acPublisher);
    vTerminate(rec.head.acHeader);
    // Cleared ahead of the size check, so a reused record does not keep old fields when the size
    // is refused.
    rec.table.clear();
    if (rec.uTableSize == 0 || rec.uTableSize > REPORT_TABLE_MAX) return false;
    std::vector<uint8_t> tbl(rec.uTableSize, 0);
    // Without this test a shorter file would make the unsigned difference wrap and put the start
    // iterator past the end.
    if (bytes.size() > REPORT_TOP_HEADER)
        std::copy_n(bytes.begin() + REPORT_TOP_HEADER, std::min<size_t>(bytes.size() - REPORT_TOP_HEADER, tbl.size()),
                    tbl.begin());
    ByteReader t(tbl.data(), tbl.size());
    // The division drops a partial entry at the end; a size below one entry gives an empty table
    // and still returns true.
    rec.table.resize(rec.uTableSize / ReportField::SIZE);
    for (ReportField& f : rec.table) {
        f.bRead(t, rec.head.bTextForm());
        vTerminate(f.acName);
        vTerminate(f.acUnits);
    }
    return true;
}

std::string sReportFilePath(const std::string& sDir, uint16_t wReport) {
    return sNumberedFile(sDir, REPORT_FILE_STEM, 3, wReport);
}

ReportList::ReportList(std::string sDir) : sDir_(sDir.empty() ? sSysPath("/usr/saltrune/config") : std::move(sDir)) {}

ReportRecord* ReportList::pFind(uint16_t wReport) {
    for (ReportRecord& r : records_)
        if (r.wIndex == wReport) return &r;
    return nullptr;
}

void ReportList::vFindOpenReports(uint16_t wReport, int iRow) {
    const std::string sPath = sReportFilePath(sDir_, wReport);
    // Taken before the append, because the list is no longer empty when the later messages test
    // it.
    const bool bFirst = records_.empty();
    if (bFirst) {
        vVxDiagLog(uRowCode(iRow, DIAG_DISPLAY), "Opening %s Row=%d", sPath.c_str(), iRow);
    } else {
        vVxDiagLog(uRowCode(iRow, DIAG_DISPLAY), "Searching RptNdx=%d @%p Row=%d", wReport,
                   static_cast<void*>(&records_.front()), iRow);
        if (ReportRecord* p = pFind(wReport)) {
            pLast_ = p;
            vVxDiagLog(uRowCode(iRow, DIAG_DISPLAY), "Matched Report %d Row=%d", wReport, iRow);
            return;
        }
        vVxDiagLog(uRowCode(iRow, DIAG_DISPLAY), "Appending Report %s Row=%d", sPath.c_str(), iRow);
    }
    std::vector<uint8_t> bytes;
    if (!bReadFileBytes(sPath, bytes)) {
        vVxDiagLog(uRowCode(iRow, DIAG_STATUS), "ERROR: Could not open %s Row=%d", sPath.c_str(), iRow);
        // Nothing was appended, so a later call for this report tries the file again.
        return;
    }
    ReportRecord rec;
    rec.wIndex = wReport;
    if (bFirst) vVxDiagLog(uRowCode(iRow, DIAG_DISPLAY), "TopHdr=%d bytes Row=%d", static_cast<int>(REPORT_TOP_HEADER), iRow);
    // The result only picks the messages: a record whose table was refused is appended too, and
    // later calls match it without rereading the file.
    const bool bTable = bParseReportDefinition(bytes, rec);
    if (bFirst) {
        if (bTable) {
            vVxDiagLog(uRowCode(iRow, DIAG_STATUS), "Line 1509 malloc(%d) Row=%d", static_cast<int>(rec.uTableSize + 2), iRow);
            vVxDiagLog(uRowCode(iRow, DIAG_DISPLAY), "TblSize=%d Row=%d", static_cast<int>(rec.uTableSize), iRow);
        } else {
            vVxDiagLog(uRowCode(iRow, DIAG_STATUS), "ERROR: NumBytes=%d Row=%d", static_cast<int>(rec.uTableSize), iRow);
        }
    }
    records_.push_back(std::move(rec));
    pLast_ = &records_.back();
    if (bFirst)
        vVxDiagLog(uRowCode(iRow, DIAG_DISPLAY), "1st REPORT[%d] (%d)%s Row=%d", wReport, static_cast<int>(pLast_->uTableSize),
                   pLast_->head.acName, iRow);
    else
        vVxDiagLog(uRowCode(iRow, DIAG_DISPLAY), "%d REPORT[%d] (%d)%s Row=%d", static_cast<int>(records_.size()), wReport,
                   static_cast<int>(pLast_->uTableSize), pLast_->head.acName, iRow);
}

}  // namespace saltrune::automation
