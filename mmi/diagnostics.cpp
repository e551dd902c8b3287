/*
 * Shows the diagnostic menu and the system screens behind it: process list, network, load, routes
 * and ping. vDiagnosticServ prints the menu, reads a number, resets the console state and hands
 * the number to bDiagSelection, whose false result ends the menu. The screens run shell commands
 * through vRun, while the process list asks the queues with wHandleMsgQ and reads the answers out
 * of the shared _pMsg buffer. Prompts share g_sEntry, so an answer must be used or copied before
 * the next prompt.
 */
#include "diagnostics.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "console_state.hpp"
#include "custom_report.hpp"
#include "diag_monitor.hpp"
#include "diag_tasks.hpp"
#include "diag_tools.hpp"
#include "pod_screens.hpp"
#include "rtdb_screens.hpp"
#include "displays.hpp"
#include "entries.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "root_request.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"

namespace {

// The menu's entry buffer.
char g_sEntry[257];

void vWaitEnter() { wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1); }

void vRun(const std::string& s) {
    // The command writes to the terminal itself; without the flush, text still buffered here would
    // appear after its output.
    std::fflush(stdout);
    saltrune::iRunShell(s);
}

// Looks at the first character alone: "yes" and "1" agree, an empty entry does not.
bool bYes(const char* s) { return s[0] == 'Y' || s[0] == 'y' || s[0] == '1'; }

// Tests that the file can be opened and reads nothing of it; menu item 20 is both shown and
// carried out on this answer.
bool bAliasNames() {
    FILE* fp = std::fopen(saltrune::sSysPath("/usr/saltrune/config/AliasNames.txt").c_str(), "r");
    if (!fp) return false;
    std::fclose(fp);
    return true;
}

// Written from a signal handler, hence volatile sig_atomic_t; the handler does nothing but this
// store.
volatile sig_atomic_t g_fInterrupted = 0;
void vNoteInterrupt(int) { g_fInterrupted = 1; }

// A foreground command the operator stops with CTRL-C: the console only
// notes the signal meanwhile. Caught (not ignored), so the command itself
// starts with the default action and stops.
void vRunInterruptible(const std::string& s) {
    struct sigaction note{}, oldInt{}, oldQuit{};
    sigemptyset(&note.sa_mask);
    note.sa_handler = vNoteInterrupt;
    // The previous actions are kept in oldInt and oldQuit and put back after the command, so the
    // rest of the console sees its own CTRL-C handling again.
    sigaction(SIGINT, &note, &oldInt);
    sigaction(SIGQUIT, &note, &oldQuit);
    vRun(s);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    g_fInterrupted = 0;
}

}  // namespace

// The log name of a process slot's queue into sName; false without an
// answer (or with an error one).
bool bAskDiagName(int32_t lQueue, char* sName, size_t uSize, bool* pbNoAnswer) {
    // Requests and answers use the same buffer, so the type and the four payload bytes are set
    // anew before each request.
    _pMsg->lType = MT_CONSOLE_NODE;
    std::memset(_pMsg->abData, 0, 4);
    const int16_t n = wHandleMsgQ(lQueue, CMD_GET_DIAG_NAME, 4);
    // Only a negative result counts as silence; an empty or an error answer also returns false but
    // leaves the flag false.
    if (pbNoAnswer) *pbNoAnswer = n < 0;
    if (n < 1 || bReplyError()) return false;
    _pMsg->vClearBehind(static_cast<size_t>(n));
    const size_t uHave = ModuleMessage::uHave(static_cast<size_t>(n));
    size_t k = 0;
    // Stops at a zero byte, at the end of what arrived or one short of uSize, so an unterminated
    // name still leaves room for the closing zero.
    while (k + 1 < uSize && k < uHave && _pMsg->abData[k]) {
        sName[k] = static_cast<char>(_pMsg->abData[k]);
        ++k;
    }
    sName[k] = 0;
    return true;
}


void vTaskList(bool bForgetSilent) {
    const int iCount = _lMSQCOUNT;
    std::printf("\n\t\t %d PROCESSES\n", iCount);
    for (int i = 0; i < iCount; ++i) {
        // Fills the rows from two halves so that the numbers run down the columns: with 5
        // processes the slots print as 0 3, 1 4, 2.
        const int iSlot = (i % 2 == 0) ? i / 2 : i / 2 + (iCount + 1) / 2;
        if (i % 2 == 0) std::printf("\n");
        if (iSlot >= iCount) continue;
        char sName[CONSOLE_NAME_SIZE];
        bool bNoAnswer = false;
        if (!bAskDiagName(_alMSQIDS[iSlot], sName, sizeof sName, &bNoAnswer)) {
            std::printf("   %2d - ???????? ------- (====)", iSlot);
            // An error answer keeps its slot, because that process is still there to reply.
            if (bForgetSilent && bNoAnswer) _alMSQIDS[iSlot] = -1;
            continue;
        }
        // The longer name is kept for other screens; the list itself cuts it to eight characters
        // to hold the columns.
        std::snprintf(_asMSQNAMES[iSlot], CONSOLE_NAME_SIZE, "%s", sName);
        std::printf("   %2d - %-8.8s", iSlot, sName);
        // The name answer has overwritten the buffer, so the second request is built from the
        // start.
        _pMsg->lType = MT_CONSOLE_NODE;
        std::memset(_pMsg->abData, 0, 4);
        const int16_t n = wHandleMsgQ(_alMSQIDS[iSlot], CMD_GET_DIAG, 4);
        if (n < 1 || bReplyError()) {
            std::printf(" ------- (====)");
            continue;
        }
        _pMsg->vClearBehind(static_cast<size_t>(n));
        std::printf(" %-7s ", pTaskLevelWord(_pMsg->abData[0]));
        std::printf("(%4s)", pCategoryWord(_pMsg->abData[3]));
    }
}

// True for "" and "\r\n", false for a single blank.
bool bNoEntry(const char* s) {
    for (; *s; ++s)
        if (*s != '\n' && *s != '\r') return false;
    return true;
}

// LESSSECURE has to stand directly before less, since an assignment there reaches that one command
// of a pipe. -E leaves at the end of the text, -F when it fits one screen, and -X keeps it on the
// screen afterwards.
std::string sSecurePager() { return "LESSSECURE=1 less -EFX"; }

const char* pTaskLevelWord(uint8_t bLevel) {
    // Only the low four bits carry the level: 0x13 gives 3, "Error". Values outside 3 to 6 read as
    // "Ending".
    switch (bLevel & 0x0F) {
    case 3: return "Error";
    case 4: return "Status";
    case 5: return "Display";
    case 6: return "Dump";
    default: return "Ending";
    }
}

// Compares the whole byte, so 0xC0 or 0x41 reads as "All".
const char* pCategoryWord(uint8_t bTop) {
    if (bTop == 0x40) return "Some";
    if (bTop == 0x80) return "None";
    return "All";
}

std::string sSetLevelWord(int iSent) {
    static const char* const a[] = {"Ending", "Error", "Status", "Display", "Dump"};
    // The table starts at level 2: 2 takes entry 0, "Ending", and 6 takes entry 4, "Dump"; 7
    // becomes "Unknown 7".
    if (iSent >= 2 && iSent <= 6) return a[iSent - 2];
    return "Unknown " + std::to_string(iSent);
}

// Byte 0 is the level, byte 1 the mode, bytes 2 and 3 the RTU in the machine's own byte order. The
// caller still sets the type and sends it.
void vPutDiagPayload(int iLevel, int iMode, int16_t wRtu) {
    _pMsg->abData[0] = static_cast<uint8_t>(iLevel);
    _pMsg->abData[1] = static_cast<uint8_t>(iMode);
    std::memcpy(_pMsg->abData + 2, &wRtu, 2);
}

bool bPingHostOk(const char* s) {
    in_addr a{};
    // A dotted IPv4 address passes at once; everything else must pass as a name, so an IPv6
    // address fails on its colons.
    if (inet_pton(AF_INET, s, &a) == 1) return true;
    const size_t n = std::strlen(s);
    if (n == 0 || n > 253) return false;
    // A leading '-' would reach the command as an option.
    if (s[0] == '-' || s[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        const bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!bOk) return false;
    }
    return true;
}

// Punctuation is refused too: "eth0" passes, "eth0.1" does not.
bool bInterfaceOk(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        const char c = *s;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::string sArpPingOutput() { return saltrune::sSysPath("/tmp/saltrune/root") + "/arping.txt"; }

std::string sArpPingLine(const std::string& sIface, const std::string& sHost) {
    // The root writes into a folder of its own, never a predictable name in
    // a folder everybody may write.
    const std::string sDir = saltrune::sShellQuote(saltrune::sSysPath("/tmp/saltrune/root"));
    const std::string sOut = saltrune::sShellQuote(sArpPingOutput());
    // The && chain starts arping only once the folder is ready and the old output gone. The
    // semicolon lets chgrp run even when arping reports failure, and 2>&1 puts its error text into
    // the file for the operator to see.
    return "mkdir -p " + sDir + " && chmod 0755 " + sDir + " && rm -f " + sOut + " && arping -I " + saltrune::sShellQuote(sIface) +
           " -D -c 2 " + saltrune::sShellQuote(sHost) + " > " + sOut + " 2>&1 ; chgrp 500 " + sOut;
}

void vSystemStatus() {
    Banner("System Status");
    std::printf("\n");
    vRun("uname -a");
    std::printf("\nPress ENTER to continue");
    vWaitEnter();
    // These two targets read the queue table straight from /proc; the others use ipcs.
    if (std::strcmp(_pTargetCPU, "ORVANE") == 0 || std::strcmp(_pTargetCPU, "ORVANE-2.6") == 0)
        vRun(" cat /proc/sysvipc/msg |awk '{print $1, $2, $3, $4, $5}' ");
    else
        vRun("ipcs -q");
    std::printf("\nPress ENTER to continue");
    vWaitEnter();
}

void vNetworkInterfaces() {
    Banner("Network Interfaces");
    std::printf("\n");
    vRun("ifconfig | " + sSecurePager());
    std::printf("\nDo you want to see Socket Statuses (Y/N) ? ");
    wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
    if (bYes(g_sEntry)) {
        std::printf("\nPress SPACE to page forward...");
        std::fflush(stdout);
        // Leaves time to read the hint before the pager takes over the screen.
        usleep(700000);
        vRun("netstat -an | grep -v \"unix  2\" | " + sSecurePager());
    }
    std::printf("\nPress ENTER to continue...");
    vWaitEnter();
}

void vRunTime() {
    Banner("Run Time");
    std::printf("\n\nLocal_Time    Up_Time   0.0=IDLE =>  1 min 5 min 15 min  <= 1.00=BUSY\n"
                "----------    -------                ----- ----- ------\n");
    vRun("uptime");
    std::printf("\nPress ENTER to continue");
    vWaitEnter();
}

void vTaskStatus() {
    // Done once, ahead of the loop, so slots that vTaskList marks as silent stay marked through
    // the redisplays.
    vInitChannels();
    Banner("Task Status");
    for (;;) {
        vTaskList(true);
        std::printf("\nRedisplay (Y/N) ? ");
        wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
        if (!bYes(g_sEntry)) return;
    }
}

void vRouteTable() {
    Banner("Route Table");
    std::printf("\n");
    vRun("route -n | " + sSecurePager());
    std::printf("\n\nPress ENTER to continue ");
    vWaitEnter();
}

void vPingService() {
    Banner("Ping/ArPing Services");
    std::memset(g_sEntry, 0, sizeof g_sEntry);
    std::printf("\n0=Standard Ping : 1=ARP-Ping ");
    const int16_t wMode = wGetNumericEntry(g_sEntry, 65, _lEntryTime, 1);
    std::printf("\nEnter Host to Ping (IP-Addr or Name) ");
    char sHost[128] = {};
    if (wGetAlphaEntry(sHost, 99, _lEntryTime, 1) <= 0) return;
    if (!bPingHostOk(sHost)) {
        std::printf("\nInvalid host name %s\n", sHost);
        return;
    }
    // Anything but 1 means the standard ping, which runs until the operator stops it.
    if (wMode != 1) {
        std::printf("\n!!!! Press CTRL-C to stop pinging !!!!\n");
        vRunInterruptible("ping " + saltrune::sShellQuote(sHost));
        return;
    }
    std::printf("Enter interface name such as eth0, ppp0 : ");
    char sIface[64] = {};
    // An empty answer falls back to eth0, which then passes the same check as a typed name.
    if (wGetAlphaEntry(sIface, 31, _lEntryTime, 1) <= 0) std::snprintf(sIface, sizeof sIface, "eth0");
    if (!bInterfaceOk(sIface)) {
        std::printf("\nInvalid interface name %s\n", sIface);
        return;
    }
    // arping needs the root's rights; the root answers once it is done.
    iRootShell(sArpPingLine(sIface, sHost));
    std::printf("\n  Calling -> /usr/sbin/arping -I %s -D -c 2 %s\n\n", sIface, sHost);
    // Reads the file the root has just written, so it must follow iRootShell; a missing file shows
    // nothing.
    vRun("cat " + saltrune::sShellQuote(sArpPingOutput()) + " 2>/dev/null");
    std::printf("\nPress ENTER...");
    wGetAlphaEntry(g_sEntry, 65, _lEntryTime, 1);
}

bool bDiagSelection(int16_t wSel, const char* sEntry) {
    switch (wSel) {
    case 1: vSystemStatus(); return true;
    case 2: vNetworkInterfaces(); return true;
    case 3: vRunTime(); return true;
    case 5: vTaskStatus(); return true;
    case 7: vChannelStatus(); return true;
    case 8: vChannelDiags(); return true;
    case 9: vRtuStatus(); return true;
    case 10: vRtuDiags(); return true;
    case 11: vRtuClear(); return true;
    case 12: vSlaveDiags(); return true;
    case 13: vRouteTable(); return true;
    case 14: vPingService(); return true;
    case 4: vSystemResources(); return true;
    case 6: vTaskDiags(); return true;
    case 15: vRtdbStatus(); return true;
    case 16: vRtdbDiags(); return true;
    case 17: vMqttStatus(); return true;
    case 18: vRtdbDump(); return true;
    case 19: vDialBackup(); return true;
    case 20:
        // Without pods nothing is offered here; a pod request that failed
        // leaves for the main menu.
        return !bAliasNames() || bPodDiags();
    case 99: vMonitorDiag(); return true;
    case 510: vTrendPoint(); return true;
    case 535: vCustomReport(); return true;
    default: break;
    }
    // The configured codes are compared after the fixed numbers, so a code set to 5 would still
    // open Task Status.
    const ConsoleSettings& cs = consoleSettings();
    if (wSel == cs.iMonitorCode) {
        vMonitorDiag();
    } else if (wSel == cs.iOverrideCode) {
        vRtdbOverride();
    } else if (wSel == cs.iModbusRtuCode || wSel == cs.iModbusTcpCode) {
        vModbusPoll(wSel == cs.iModbusTcpCode);
    } else {
        // The line end is cut off so that the message stays on one line; a null entry prints as
        // empty.
        std::string s = sEntry ? sEntry : "";
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        std::printf("Unknown Option %s\n", s.c_str());
        std::fflush(stdout);
        usleep(500000);
    }
    return true;
}

void vDiagnosticServ() {
    for (;;) {
        Banner("Diagnostic Services");
        std::printf("\n  1) System Status          2) Network Interfaces");
        std::printf("\n  3) Run Time and Loading   4) System Resources");
        std::printf("\n  5) Task Status            6) Task Diags");
        std::printf("\n  7) Channel Status         8) Channel Diags");
        std::printf("\n  9) Rtu Status            10) Rtu Diags");
        std::printf("\n 11) Rtu Clear             12) Slave Diags");
        std::printf("\n 13) IP Route Table        14) Ping Service");
        std::printf("\n 15) RTDB Status           16) RTDB Diags");
        std::printf("\n 17) MQtt Status           18) RTDB Data Dump");
        std::printf("\n 19) Dial Backup    ");
        if (bAliasNames()) std::printf("       20) POD Diags/Control");
        std::printf("\n535) View Custom Rpt      510) Trend a Point");
        std::printf("\n                           99) Monitor Diag's");
        std::printf("\n\nMake selection: ");
        std::memset(g_sEntry, 0, sizeof g_sEntry);
        const int16_t wSel = wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
        if (wSel <= 0) return;
        char sEntry[sizeof g_sEntry];
        // Keeps the typed text apart from g_sEntry, which the screens reuse for their own prompts.
        std::memcpy(sEntry, g_sEntry, sizeof sEntry);
        vInitGlobals();
        if (!bDiagSelection(wSel, sEntry)) return;
    }
}
