// On-demand AT requests: a user's request file names one AT command and,
// optionally, where the reply's values go in a point database.
//
// ATREQ.txt
//     line 1                  the command (a CR is added unless it has one)
//     KEY=value lines         any order; a line counts for the first key of
//                             kTable that it holds, its value is read only
//                             when the line begins with "KEY="
// ATREP.txt                   the reply as received, "\n\r", then
//                             "%s %c %c %d\n\r": prefix, delimiters, MAXREGS
//
// The parse and the cutting are free of any port or queue, so tests and the
// fuzz target feed them text; vOnDemand_AT_Cmds does the file, port and
// database work around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cellular/monitor/monitor_io.hpp"

namespace saltrune::cellmon {

struct AtRequest {
    std::string sCommand;  // as sent, with its CR
    int32_t lTimeout = 2;  // reading passes
    int32_t lChannel = -1;
    int32_t lRtu = -1;
    int32_t lIntRegs = 0;
    int32_t lRealRegs = 0;
    int32_t lReal64Regs = 0;
    int32_t lText32Regs = 0;
    int32_t lText256Regs = 0;
    int32_t lResultReg = 0;
    int32_t lMaxRegs = 1;
    char cOpen = 0;  // 0: not set
    char cClose = 0;
    bool bUseCommas = true;  // read, never used
    bool bNoQuotes = false;
};

// Longest first line and option line, as the file has always been read.
inline constexpr size_t REQ_COMMAND_MAX = 127;
inline constexpr size_t REQ_LINE_MAX = 255;
// Reading passes are bounded so that a mistyped TIMEOUT cannot stall the
// monitor for days: 1000 passes are about 12 minutes.
inline constexpr int32_t REQ_PASSES_MAX = 1000;
// Values per register type.
inline constexpr int32_t REQ_TEXTS_MAX = 15;
inline constexpr int32_t REQ_NUMBERS_MAX = 150;

// false for a file without a first line (nothing to send).
bool bParseRequest(std::string_view text, AtRequest* out);

// The reply's prefix for a command ("AT+CSQ\r" gives "+CSQ",
// "AT+COPS=?\r" gives "+COPS:"), upper case.
std::string sReplyPrefix(std::string_view sCommand);

// Removes every double quote in place; returns s.
char* vRemoveQuotes(char* s);

enum class RegKind : uint8_t { Text256, Text32, Int, Real, Real64 };

// The values of one register type cut from the reply text (control bytes
// already blanks), with the diagnostic lines the cutting leaves.
struct RegValues {
    RegKind eKind = RegKind::Int;
    std::vector<std::string> asText;  // text kinds, each within its width
    std::vector<int32_t> alInt;
    std::vector<double> adReal;       // Real and Real64
    std::vector<std::string> asDebug;  // AT_DEBUG.txt lines
    std::vector<std::string> asDbg;    // AT_DBG.txt lines
    std::vector<std::string> asPrint;  // progress lines for standard output
    size_t uCount() const { return asText.size() + alInt.size() + adReal.size(); }
};

RegValues xCutValues(RegKind eKind, std::string_view sText, const AtRequest& r, const std::string& sPrefix,
                     int32_t lFirst);

// Where the request and its answers lie (under the scratch root in tests).
struct OnDemandFiles {
    std::string sRequest;  // /tmp/saltrune/ATREQ.txt
    std::string sReply;    // /tmp/saltrune/ATREP.txt
    std::string sDebug;    // /tmp/saltrune/AT_DEBUG.txt
    std::string sDbg;      // /tmp/saltrune/AT_DBG.txt
    static OnDemandFiles xSystem();
};

// Serves the request file when there is one: sends the command, writes the
// reply file and the values, removes the request. uMsecTimeout is the
// monitor's reply wait.
void vOnDemand_AT_Cmds(MonitorIo& io, uint16_t uMsecTimeout, const OnDemandFiles& f);

// Prints the request file's help text.
void vPrintOnDemandHelp();

}  // namespace saltrune::cellmon
