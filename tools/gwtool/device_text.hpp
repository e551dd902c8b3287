// What DS prints: an RTU's status at the scan scheduler and its master's
// circuit, and the RTU files of every master (DS -1 -1). Pure apart from
// the listing's files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "saltrune/clients/master_status.hpp"
#include "saltrune/clients/scan_records.hpp"

namespace gwtool {

void vPrintScanStatus(std::FILE* out, const saltrune::scan::ScanRtuStatus& st, const std::string& sName);
void vPrintCircuit(std::FILE* out, const saltrune::MasterNodeStatus& st);

// The first run of at least four printable characters (tabs included) of a
// file's bytes, as the strings utility finds it, with every blank turned
// into '_' and runs of '_' squeezed to one; empty when there is none.
std::string sFirstString(std::span<const uint8_t> bytes);

// The program name of an RTU's master, the name the channel registers it
// under: the base name, less its last five characters (the RTU), of the
// first file "*RRRRR.1.cfg" of the channel folder in name order that is
// not the RTU's tag file; empty when there is none.
std::string sMasterOfRtu(const std::string& sChannelDir, uint16_t uRtu);

// The masters whose RTU files DS -1 -1 lists, in its order.
std::span<const char* const> aListedMasters();

}  // namespace gwtool
