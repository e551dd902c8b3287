// The module launcher: reads launch-instruction files and starts, names and
// configures the modules they list.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "saltrune/msqid.hpp"

inline constexpr size_t LAUNCH_LINE_MAX = 80;   // with the newline
inline constexpr size_t LAUNCH_TEXT_SIZE = 32;  // text fields, NUL included
inline constexpr size_t FIND_SLOT_SIZE = 256;   // one FindFiles result slot
inline constexpr size_t LAUNCH_LOGNAME_SIZE = 16;  // built log name of a Maxinst > 0 record

// Longest texts of a started module's argument vector.
inline constexpr size_t LAUNCH_ARG_NAME_MAX = 35;  // program, queue id, service name
inline constexpr size_t LAUNCH_ARG_SHORT_MAX = 19;  // level, log name

// A started module that neither registers nor answers its configuration
// must not hold the whole start-up: both waits end after these limits.
inline constexpr int LAUNCH_REGISTER_LIMIT_MS = 10000;
inline constexpr int LAUNCH_CONFIG_LIMIT_MS = 10000;
inline constexpr int LAUNCH_POLL_MS = 5;         // queue poll interval of both waits
inline constexpr int LAUNCH_KILL_GRACE_MS = 500;  // SIGTERM to SIGKILL of a hung child

// One six-line record of a launch-instruction file.
struct LaunchRecord {
    int32_t Maxinst = 0;
    char CfgName[LAUNCH_TEXT_SIZE] = {};
    char Module[LAUNCH_TEXT_SIZE] = {};
    char LogName[LAUNCH_TEXT_SIZE] = {};
    uint16_t Priority = 0;
    uint16_t DiagLevel = 0;
};

// Reads the next record; 1 when one was read, 0 at the end of the file (an
// incomplete last record is dropped).
int iReadLaunchRecord(FILE* fp, LaunchRecord* pRec);

// Files matching a pattern path: a zero-filled block of count + 1 slots of
// 256 bytes, each "dir/name"; null when nothing matches. Free with free().
char* FindFiles(const char* sPattern);
// The matching rule of FindFiles: "*" runs to the next "." of the name,
// "?" takes one character, anything else must be equal.
bool bFindMatch(const char* sPattern, const char* sName);

int Module_Launcher(MsqidTable** ppTable, char* sLaunchPath, int32_t iOwnQid);
int Launch_Module(const char* sProgram, const char* sService, int16_t iDiagLevel, const char* sLogName,
                  uint16_t uPriority, int32_t iOwnQid, MsqidTable* pTable, FILE* fpLaunch);
void Config_Child(const char* sPath, int32_t iOwnQid, int32_t iChildQid);
void EmptyHandler(int iSig);

namespace saltrune {

// Twice the sum of the N of every name.N.cfg in the folder: the size of a
// launcher's name table (0 when there is none).
int iNameTableSize(const char* sDir);

// The instance number of a stem: the decimal digits that end it, or end it
// just before a final "d" (Channel07 and TtyServer07d give 7); 0 without.
int iStemInstance(const char* sStem);
// True when a log-name template holds exactly one int conversion ("%02d",
// "%d", "%3x"; "%%" besides is fine) and nothing printf could misread.
bool bLogNameTemplate(const char* sTemplate);
// The log name of a Maxinst > 0 record for one stem, at most 15 characters:
// the template formatted with the stem's instance number when it is a
// usable template, else the text itself.
void vLaunchLogName(const char* sTemplate, const char* sStem, char (&sOut)[LAUNCH_LOGNAME_SIZE]);

// The registration wait of Launch_Module for the child pid, at most
// iLimitMs: 0 when the child registered and was stored. Registrations of
// other processes that arrive meanwhile are stored under their own names.
// A child that does not register in time is ended (SIGTERM, then SIGKILL)
// and reaped, as is one whose registration cannot be stored.
int iAwaitRegistration(pid_t pid, int32_t iOwnQid, MsqidTable* pTable, int iLimitMs);
// Config_Child with its answer wait bounded by iLimitMs: 0 when the module
// answered with the configuration reply, -1 otherwise (logged). The wait
// also ends when the module's queue goes away or its owner process ends.
int iConfigChild(const char* sPath, int32_t iOwnQid, int32_t iChildQid, int iLimitMs);

// One module as its launcher started it, so that it can be started again
// the same way when it ends.
struct LaunchedModule {
    pid_t iPid = 0;
    std::string sProgram;
    std::string sService;
    std::string sLogName;
    int16_t iDiagLevel = 0;
    uint16_t uPriority = 0;
    std::vector<std::string> asFiles;  // configuration files in the order sent
    bool bRtuNames = false;            // one process for all files: each names "Rtu%05d"
};

// The modules a launcher process has running, by pid.
class LaunchLedger {
public:
    void vAdd(LaunchedModule m);
    const LaunchedModule* pFind(pid_t iPid) const;
    // Removes the entry of iPid into *pOut; false when there is none.
    bool bTake(pid_t iPid, LaunchedModule* pOut);
    std::vector<pid_t> aPids() const;
    size_t uSize() const { return a_.size(); }
    void vClear() { a_.clear(); }

private:
    std::vector<LaunchedModule> a_;
};

// Module_Launcher that also enters every module it starts in *pLedger
// (when given).
int iModuleLauncher(MsqidTable** ppTable, char* sLaunchPath, int32_t iOwnQid, LaunchLedger* pLedger);

// Starts a module again as m describes: its registration, each of its
// configuration files and its RTU names. The new pid, or -1 (logged).
pid_t iRelaunch(const LaunchedModule& m, int32_t iOwnQid, MsqidTable* pTable);

// Ends the given children of this process: SIGTERM, SIGKILL to those left
// after iGraceMs, each reaped. Bounded by twice the grace.
void vEndChildren(const std::vector<pid_t>& aPids, int iGraceMs);

// Restarts allowed per key (a service, a channel) within a rolling minute.
class RestartBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WINDOW{60};

    explicit RestartBudget(int iPerMinute) : iPerMinute_(iPerMinute) {}
    // Counts one restart of sKey at tNow; false (nothing counted) when
    // the key has had its restarts within the last minute.
    bool bTake(const std::string& sKey, Clock::time_point tNow);
    // Restarts of sKey within the minute before tNow.
    int iUsed(const std::string& sKey, Clock::time_point tNow);
    int iPerMinute() const { return iPerMinute_; }

private:
    int iPerMinute_;
    std::map<std::string, std::vector<Clock::time_point>> m_;
};

// Restarts of one module (root) or one channel per minute, after which the
// launcher takes the next way out (the unit's restart path).
inline constexpr int RESTARTS_PER_MINUTE = 3;

}  // namespace saltrune
