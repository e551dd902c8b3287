// The Diagnostic Services menu and its screens.
#pragma once

#include <cstdint>
#include <string>

#include "saltrune/files/slave_config.hpp"  // SlaveAttachRecord

void vDiagnosticServ();
// One selection of the menu, after the fresh console state; the entry's
// text for the unknown-option line.
// False when the menu is to end (for the main menu).
bool bDiagSelection(int16_t wSel, const char* sEntry);

// The system screens.
void vSystemStatus();
void vNetworkInterfaces();
void vRunTime();
void vTaskStatus();
// The two-column list of the registered processes with their log names
// (kept in _asMSQNAMES), levels and categories; bForgetSilent drops a
// process that did not answer from later screens.
void vTaskList(bool bForgetSilent);
// The log name of a process's queue into sName; false without an answer
// (*pbNoAnswer then tells a silent process from an error answer).
bool bAskDiagName(int32_t lQueue, char* sName, size_t uSize, bool* pbNoAnswer = nullptr);
void vRouteTable();
void vPingService();

// The channel, RTU and slave screens.
void vChannelStatus();
void vChannelDiags();
void vRtuStatus();
void vRtuDiags();
void vRtuClear();
void vSlaveDiags();

// Words of a CMD_GET_DIAG answer: its first payload byte's level and its
// fourth byte's categories.
const char* pTaskLevelWord(uint8_t bLevel);
const char* pCategoryWord(uint8_t bTop);
// The word of a level sent with CMD_SET_DIAG (2 to 6).
std::string sSetLevelWord(int iSent);

// Who may reach ping or arping: an IPv4 address, or a host name of
// letters, digits, '.' and '-' that does not start like an option.
bool bPingHostOk(const char* s);
// An interface name of letters and digits.
bool bInterfaceOk(const char* s);
// The line the root runs for an ARP ping: each name one quoted word, the
// output in the root's own folder.
std::string sArpPingLine(const std::string& sIface, const std::string& sHost);
// Where that output lands.
std::string sArpPingOutput();

// True when the entry carried no text (only the line end, or nothing).
bool bNoEntry(const char* s);
// The pager of the screens: less that cannot start a shell.
std::string sSecurePager();
// The CMD_SET_DIAG payload into _pMsg.
void vPutDiagPayload(int iLevel, int iMode, int16_t wRtu);

// The slave statistics of a CMD_MOD_STAT answer (uLen as the request
// routine gives it).
struct SlaveStats {
    int32_t lPolls = 0;
    int32_t lResponses = 0;
    int32_t lLastPoll = 0;
    int32_t lAttachCount = 0;
    static constexpr int MAX_ATTACH = 500;
    SlaveAttachRecord aAttach[MAX_ATTACH] = {};
    int32_t lCircuit = 0;
    uint8_t abFirst[4] = {};   // COM port or local address
    uint8_t abSecond[4] = {};  // baud rate or remote address
};
// False when the answer is shorter than its own counts say.
bool bParseSlaveStats(const uint8_t* pPayload, size_t uHave, SlaveStats* p);
std::string sSlaveStatsText(const SlaveStats& s);
