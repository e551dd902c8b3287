// The directory-services menu: listings, transfers over the console line,
// housekeeping in the download folder, logs, the compiler by hand, PLC
// application files and the store-and-forward history.
#pragma once

#include <cstdint>
#include <string>


void vDirectoryServ();

// A name typed for a fixed folder: no '/', not "." or "..", not empty.
bool bPlainName(const char* s);
// The Kalvet file names the root may remove: is*, ls*, st0*, st1*.
bool bKalvetName(const char* s);
// The pager line for a file: less in secure mode (no shell, no editor).
std::string sPagerLine(const std::string& sPath);
// The new time of a last-reported-time edit by fDays days.
uint32_t uShiftedTime(uint32_t uOld, const char* sDays);
