// The module launcher: reads launch-instruction files and starts, names and
// configures the modules they list.
#pragma once

#include <cstdint>
#include <cstdio>

#include "saltrune/msqid.hpp"

inline constexpr size_t LAUNCH_LINE_MAX = 80;   // with the newline
inline constexpr size_t LAUNCH_TEXT_SIZE = 32;  // text fields, NUL included
inline constexpr size_t FIND_SLOT_SIZE = 256;   // one FindFiles result slot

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
