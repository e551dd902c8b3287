// The value table as CellMonitor.conf gives it: the reply wait, the rows
// and their type codes, GPS rows rewritten to the family's GPS command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cellular/monitor/monitor_io.hpp"

namespace saltrune::cellmon {

enum TypeCode : uint8_t {
    TC_NONE = 0,
    TC_SINT16 = 1,
    TC_SINT32 = 2,
    TC_REAL32 = 3,
    TC_TEXT32 = 4,
    TC_TEXT256 = 5,
    TC_SKIP = 6,
    TC_GPSACP = 7,
    TC_GCLOCK = 8,
    TC_GDEGREE = 9,
    TC_GBOTH = 10,
};

struct AtPollRow {
    char sCmd[49] = {};
    char sType[8] = {};
    uint8_t uCode = TC_NONE;
    int32_t iChannel = 0;
    int32_t iRtu = 0;
    int32_t lAddress = 0;
    int32_t iCount = 0;
    uint8_t bReal64 = 0;

    bool bGps() const { return uCode >= TC_GPSACP && uCode <= TC_GBOTH; }
    bool bClockGps() const { return uCode == TC_GCLOCK || uCode == TC_GBOTH; }
    bool bDegrees() const { return uCode == TC_GDEGREE || uCode == TC_GBOTH; }
    // Takes further values from the reply of the row before it.
    bool bContinuation() const { return sCmd[0] == 'C'; }
};

// Substring tests in table order; the last one that matches decides.
uint8_t uTypeCode(std::string_view sWord);

// The family's GPS command, which GPS rows are sent as.
const char* sGpsCommand(Family eFamily);

struct TableFile {
    uint16_t uMsec = 500;
    uint16_t uRows = 0;
    // uRows + 1 rows; the last is all zero, so the row after the last one
    // never reads as a continuation row.
    std::vector<AtPollRow> rows;
};

// Reads the file text: line 1 the reply wait, line 2 the row count, then
// one row of six whitespace-separated fields each. Rows beyond what the
// text holds stay empty; words longer than their field are cut.
TableFile xReadTable(std::string_view sText, Family eFamily);

// The table as read: "Ms=%d Rows=%d\n", then "%s %d\n" per row.
std::string sMultiAts(const TableFile& t);

}  // namespace saltrune::cellmon
