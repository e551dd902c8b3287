// What DS prints: an RTU's status at the scan scheduler and its master's
// circuit, and the RTU files of every master (DS -1 -1). Pure apart from
// the listing's files.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "saltrune/master_status.hpp"
#include "saltrune/scan_records.hpp"

namespace gwtool {

void vPrintScanStatus(std::FILE* out, const saltrune::scan::ScanRtuStatus& st, const std::string& sName);
void vPrintCircuit(std::FILE* out, const saltrune::MasterNodeStatus& st);

// The first run of at least four printable characters (tabs included) of a
// file's bytes, as the strings utility finds it, with every blank turned
// into '_' and runs of '_' squeezed to one; empty when there is none.
std::string sFirstString(std::span<const uint8_t> bytes);

// The masters whose RTU files DS -1 -1 lists, in its order.
std::span<const char* const> aListedMasters();

}  // namespace gwtool
