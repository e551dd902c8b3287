/*
 * Two operator screens: one shows memory and flash usage through shell commands, the other reads
 * and sets the diagnostic level of the tasks. The second is a small state machine: vTaskDiags
 * lists the tasks, eSlot picks one and queries it, and the level prompt's answer decides through
 * Next where to go until Menu ends the loop. Prompts share g_sEntry and requests share _pMsg, so a
 * step must take what it needs from either before the next prompt or request overwrites it.
 */
#include "diag_tasks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console_state.hpp"
#include "diagnostics.hpp"
#include "displays.hpp"
#include "entries.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"
#include "tasks_stats.hpp"

namespace {

// Holds the last typed entry; bEmpty judges whatever prompt ran last.
char g_sEntry[257];

// Where the flow goes after a step.
enum class Next : uint8_t { List, SlotPrompt, LevelPrompt, Menu };

void vRun(const std::string& s) {
    // Buffered text has to leave first, or the command's output would appear ahead of its heading.
    std::fflush(stdout);
    saltrune::iRunShell(s);
}

void vControl() { _pMsg->lType = MT_CONSOLE_NODE; }

// The slot's log name into its entry of the process table; false without
// an answer.
bool bQueryName(int iSlot) {
    return bAskDiagName(_alMSQIDS[iSlot], _asMSQNAMES[iSlot], CONSOLE_NAME_SIZE);
}

// The level and category words of the slot line.
std::string sLevelWords(int iSlot) {
    vControl();
    std::memset(_pMsg->abData, 0, 4);
    const int16_t n = wHandleMsgQ(_alMSQIDS[iSlot], CMD_GET_DIAG, 4);
    // The placeholder has the 14 columns of a normal result (7, a space, and 4 in brackets), so
    // the line keeps its shape.
    if (n < 0 || bReplyError()) return "------- (====)";
    _pMsg->vClearBehind(static_cast<size_t>(n));
    char b[64], c[16];
    // Byte 0 of the answer carries the level, byte 3 the category.
    std::snprintf(b, sizeof b, "%7s ", pTaskLevelWord(_pMsg->abData[0]));
    std::snprintf(c, sizeof c, "(%4s)", pCategoryWord(_pMsg->abData[3]));
    return std::string(b) + c;
}

void vList() { vTaskList(false); }

// An entry whose text is empty (nothing but the line end).
bool bEmpty() { return bNoEntry(g_sEntry); }

int16_t wNumber() {
    // Cleared first so that bEmpty cannot see the text of an earlier prompt.
    std::memset(g_sEntry, 0, sizeof g_sEntry);
    return wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
}

void vSendLevel(int iSlot, int iLevel, int iMode, int32_t lNode) {
    vControl();
    // The level as a sign-extended word: mode and node 0 unless set below.
    const int32_t lWord = iLevel;
    std::memcpy(_pMsg->abData, &lWord, 4);
    // Node -1 with enable gives mode 0 and node 0, so the plain level word stays; node 5 with
    // enable gives mode 2 and takes this richer payload.
    if (iMode != 0 || lNode != 0) vPutDiagPayload(iLevel, iMode, static_cast<int16_t>(lNode & 0xFFFF));
    wHandleMsgQ(_alMSQIDS[iSlot], CMD_SET_DIAG, 4);
    std::printf("\nSetting %s to Level %s\n", _asMSQNAMES[iSlot], sSetLevelWord(iLevel).c_str());
}

// The category step: node number, then enable; Menu on an empty node.
bool bCategoryStep(int iSlot, int iLevel) {
    const int16_t wNode = wNumber();
    // Must be tested before the next wNumber, which overwrites the entry.
    if (bEmpty()) {
        std::printf("\nNo Action taken");
        return false;
    }
    std::printf("\nEnter 0=Disable : 1=Enable [Default=1] ? ");
    const int16_t wEnable = wNumber();
    // ENTER alone counts as enable; only a typed number of zero disables.
    const bool bEnable = bEmpty() || wEnable != 0;
    const int iMode = iTaskDiagMode(wNode, bEnable);
    // "All" is already expressed by mode 0 or 1, so -1 travels as node 0.
    vSendLevel(iSlot, iLevel, iMode, wNode == -1 ? 0 : wNode);
    return true;
}

// The kind of task, found from its log name, decides whether a node or category is asked for and
// whether the list is redrawn afterwards.
Next eSetLevel(int iSlot, int iLevel) {
    switch (eLevelKind(_asMSQNAMES[iSlot])) {
    case LevelKind::Emulation:
        std::printf("\nEnter 1=SNET_IN, 2=SNET_OUT, 3=MASTER, 4=RTDB, -1=All ");
        return bCategoryStep(iSlot, iLevel) ? Next::SlotPrompt : Next::Menu;
    case LevelKind::LevelOnly:
        vSendLevel(iSlot, iLevel, 0, 0);
        return Next::SlotPrompt;
    case LevelKind::Hcp:
        std::printf("\nEnter 1=RBE, 2=PR, -1=Both ");
        return bCategoryStep(iSlot, iLevel) ? Next::SlotPrompt : Next::Menu;
    case LevelKind::Node:
        std::printf("\nEnter Node Address for Slot=%d (-1 for all) ", iSlot);
        return bCategoryStep(iSlot, iLevel) ? Next::List : Next::Menu;
    }
    return Next::Menu;
}

// The first bytes of a configuration file, read whole; false when none of
// the paths opens (sTried: the last one tried).
bool bReadConfig(const std::vector<std::string>& paths, std::vector<uint8_t>& out, std::string& sTried) {
    for (const std::string& p : paths) {
        // Kept on each pass so that the caller's error line can name the last path.
        sTried = p;
        FILE* fp = std::fopen(saltrune::sSysPath(p).c_str(), "rb");
        if (!fp) continue;
        out.resize(p.find("ReportProc") != std::string::npos ? AUTO_ROWS_AT + AUTO_ROWS_TOO_LONG - 1 : TASK_CFG_READ);
        // Shrinks the buffer to the bytes really read, so a short file leaves no zero padding
        // behind.
        out.resize(std::fread(out.data(), 1, out.size(), fp));
        std::fclose(fp);
        return true;
    }
    return false;
}

Next eStats(int iSlot) {
    vControl();
    std::memset(_pMsg->abData, 0, 4);
    const int16_t n = wHandleMsgQ(_alMSQIDS[iSlot], CMD_MOD_STAT, 4);
    const bool bAnswered = n >= 0 && !bReplyError();
    std::vector<uint8_t> reply;
    if (bAnswered) {
        _pMsg->vClearBehind(static_cast<size_t>(n));
        const size_t u = ModuleMessage::uSent(static_cast<size_t>(n));
        // Copied out because _pMsg is reused by the next request.
        reply.assign(_pMsg->abData, _pMsg->abData + u);
    }
    const std::string sName = _asMSQNAMES[iSlot];
    std::printf("\n   DiagName=< %s >\n", sName.c_str());
    const StatKind k = eStatKind(sName);
    std::vector<uint8_t> file;
    const std::vector<std::string> paths = vStatFiles(k, sName);
    std::string sTried;
    // Automation tasks go on without a file; for the other kinds that have paths, a missing file
    // ends the screen.
    if (!paths.empty() && !bReadConfig(paths, file, sTried) && k != StatKind::Automation) {
        std::printf("ERROR: could not open %s\n", sTried.c_str());
        return Next::Menu;
    }
    const std::string s = sTaskStatsText(k, sName, file, reply, bAnswered);
    if (k == StatKind::Automation) {
        // puts of the heading: the table's text carries its line ends.
        std::fputs(s.c_str(), stdout);
        std::printf("\nUse ROW number as 'Node Address' for Diagnostics.\nIf Diagnostic has no Row Number then use "
                    "Row 1000...");
        wNumber();
        // The rows just shown serve as node addresses, so the level prompt returns for the same
        // slot.
        return Next::LevelPrompt;
    }
    std::fputs(s.c_str(), stdout);
    std::printf("\nPress ENTER to continue... ");
    wNumber();
    return Next::List;
}

Next eLevelPrompt(int iSlot) {
    std::printf("\n\nValid Debug Level:\n0 - Fatal Errors    (Ending)\n1 - General Errors  (Error)\n"
                "2 - Status Messages (Status)\n3 - Data Display    (Display)\n4 - Data Dump       (Dump)\n\n"
                "Debug Level 0-4 or 'S'tats ? ");
    std::memset(g_sEntry, 0, sizeof g_sEntry);
    wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
    // Tested before the number conversion, which would turn the letter into level 0.
    if (g_sEntry[0] == 'S' || g_sEntry[0] == 's') return eStats(iSlot);
    if (bEmpty()) return Next::Menu;
    return eSetLevel(iSlot, iTaskLevelOf(g_sEntry));
}

// Slot prompt to its end: Menu, or List again.
Next eSlot() {
    std::printf("\nTask Slot Number (0 to %d) ? ", _lMSQCOUNT - 1);
    const int16_t wSlot = wNumber();
    // The bounds check comes before the number indexes the queue and name tables.
    if (bEmpty() || wSlot < 0 || wSlot >= _lMSQCOUNT) return Next::Menu;
    const int iSlot = wSlot;
    if (!bQueryName(iSlot)) {
        std::printf("\n   Task %-8.8s no answer\n", _asMSQNAMES[iSlot]);
        return Next::SlotPrompt;
    }
    std::printf("\n   Task %-8.8s ", _asMSQNAMES[iSlot]);
    std::printf("%s", sLevelWords(iSlot).c_str());
    Next e;
    // Only the Automation statistics answer LevelPrompt, so this repeats the prompt without
    // querying the slot again.
    while ((e = eLevelPrompt(iSlot)) == Next::LevelPrompt) {
    }
    return e;
}

}  // namespace

int iTaskLevelOf(const char* sEntry) {
    // Typed 0 to 4 becomes 2 to 6; 9 gives 11 and is held at 6, and text without a number reads as
    // 0 and gives 2.
    const long l = std::atol(sEntry) + 2;
    return static_cast<int>(std::clamp(l, 2L, 6L));
}

int iTaskDiagMode(int32_t lNode, bool bEnable) {
    if (lNode == -1) return bEnable ? 0 : 1;
    return bEnable ? 2 : 3;
}

void vSystemResources() {
    Banner("System Resources");
    std::puts("\n\nSystem RAM (1k-blocks)");
    vRun("free");
    std::puts("\n\nSystem FLASH\n");
    vRun("df");
    std::printf("\nPress ENTER to continue");
    wNumber();
}

void vTaskDiags() {
    vInitChannels();
    Banner("Task Diagnostics");
    Next e = Next::List;
    while (e != Next::Menu) {
        // SlotPrompt skips this, so the question is repeated under the table already on screen.
        if (e == Next::List) vList();
        e = eSlot();
    }
}
