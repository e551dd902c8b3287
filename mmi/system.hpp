// The system-services menu: restarts, the clock, channel and RTU scan
// controls, single polls and the calculator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "saltrune/clients/scan_records.hpp"

void vSystemServ();
// The menu loop alone, on globals already set.
void vSystemMenu(bool bModem, bool bQuectel = false);

// The date command's argument from a clock entry: MMDDhhmmYYYY or
// MMDDhhmmYYYY.ss only; false for anything else.
bool bClockArgument(const char* sEntry, std::string& sOut);

// The scan records of a channel's SCAN.1.cfg image; false when it is cut.
bool bScanRecords(const std::vector<uint8_t>& image, std::vector<saltrune::scan::ScanRecord>& out);
