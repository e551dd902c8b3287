// What the task diagnostics screen knows of each kind of module: how a
// diagnostic name is told apart, which configuration file it reads and the
// lines its file and its CMD_MOD_STAT answer print. Pure: names and bytes
// in, text out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// How the level of a module is set.
enum class LevelKind : uint8_t {
    Emulation,  // the MCP emulation servers: a category by side
    LevelOnly,  // modules whose level alone is set
    Hcp,        // the HCP servers: RBE or poll-response side
    Node,       // a node (RTU, report row) number
};
LevelKind eLevelKind(const std::string& sName);

enum class StatKind : uint8_t { Plc, Automation, Mqtt, NetSlave, SerialSlave, TtyServer, Dnp, Hcp, Other };
StatKind eStatKind(const std::string& sName);

// The configuration files to try for a name, in order, under
// /usr/saltrune/config (not yet rooted); empty for kinds without one.
std::vector<std::string> vStatFiles(StatKind k, const std::string& sName);

// Largest part of a module's configuration file the screen reads.
inline constexpr size_t TASK_CFG_READ = 4096;
// The automation processor's row table: offset of its length, of its rows,
// and the first length that shows no rows.
inline constexpr size_t AUTO_ROWS_LENGTH_AT = 94;
inline constexpr size_t AUTO_ROWS_AT = 98;
inline constexpr uint32_t AUTO_ROWS_TOO_LONG = 40000;

// The ten-character label of an automation row type ("? %6d ?" unknown).
std::string sRowTypeLabel(int32_t lType);
// The heading and one line per row of ReportProc.1.cfg's bytes; empty when
// the file holds no rows (or announces 40000 bytes or more).
std::string sAutomationRows(std::span<const uint8_t> file);

// The statistics lines of one module: its configuration file (as read) and
// its CMD_MOD_STAT payload; bAnswered false when the request failed, which
// prints "no answer" in place of the reply's fields.
std::string sTaskStatsText(StatKind k, const std::string& sName, std::span<const uint8_t> file,
                           std::span<const uint8_t> reply, bool bAnswered);

// "%d/%d/%d %02d:%02d:%02d" of seconds since 1970 in local time.
std::string sTaskStatTime(int32_t lSeconds);
