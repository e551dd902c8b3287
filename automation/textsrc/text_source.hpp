// The text-file report source (output modes 1000 and up): the row's text
// file read whole, each field's value scanned out of it, converted by its
// format and written in the mode's form or stored in the point database;
// event loops, IF blocks, the unique-event file and the delivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "report_delivery.hpp"
#include "report_text.hpp"
#include "report_writer.hpp"

namespace saltrune::automation {

inline constexpr char TEXT_SOURCE_PATH[] = "/tmp/saltrune/%s_%02d_%05d";
inline constexpr char UNIQUE_EVENT_PATH[] = "/tmp/sdcard1/unique/%s_%02d_%05d.uniq";
inline constexpr char UNIQUE_MISSING[] = "zyxwabcd";
inline constexpr char UNIQUE_EMPTY[] = "ZERO_BYTES_IN_UNIQUE";
inline constexpr size_t UNIQUE_TEXT_MAX = 255;
// Above this many bytes a text is read only once its size holds still.
inline constexpr long TEXT_SETTLE_ABOVE = 4094;
inline constexpr int TEXT_EMPTY_TRIES = 3;
// A file that still grows after this many looks is given up.
inline constexpr int TEXT_SETTLE_TRIES = 10;
inline constexpr uint64_t TEXT_WAIT_US = 1500000;
// Mode 1008 stops once more than this many bytes are copied.
inline constexpr size_t TEXT_COPY_MAX = 131000;
inline constexpr size_t SCAN_LINE_MAX = 128;
inline constexpr size_t TEXT_VALUE_MAX = 256;
// Text reports: an MQTT client with more pending than this gets none.
inline constexpr int TEXT_DEPTH_MAX = 10;
inline constexpr uint64_t TEXT_PAUSE_US = 50000;

// The source text and the unique-event file of a row.
std::string sTextSourcePath(const RtuEntry& entry, int32_t lData);
std::string sUniqueEventPath(const RtuEntry& entry, int32_t lData);

// One report's walk over its field table, on a text already read.
struct TextWalkResult {
    bool bEventHeader = false;  // an EvntLOOP head was met
    int iNewEvents = 0;
    int iRounds = 0;  // loop-backs made
};

// Writes the fields of run.rec over sText into run.fp (header and trailer
// are the caller's). sUnique: the stored unique text; sUniqueFile: where a
// new first event line goes.
TextWalkResult xWalkTextFields(ReportRun& run, const std::string& sText, const std::string& sUnique,
                               const std::string& sUniqueFile);

// The whole text-file report: source read, header, walk, trailer, close,
// removal or delivery through the hooks' steps. Waits go through
// d.fnSleepUs.
void vTextFileReport(ReportRun& run, DeliveryHooks& d);

// The seven arguments of a text report's process script: program path,
// report path, header, TrVal, TWrp, Run, Parm1, Parm2.
std::vector<std::string> vTextScriptArgs(const std::string& sProgram, const ReportRun& run);

}  // namespace saltrune::automation
