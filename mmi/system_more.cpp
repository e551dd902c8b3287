/*
 * Runs a console selection that bSystemMoreItem recognises, either a fixed number from 10 to 16 or
 * one set in the console settings, and hands back a continuation value through pCont. The items
 * that prompt read the answer into one static buffer, filled and read through the helpers in
 * namespace keys. A later prompt overwrites that buffer, so text needed beyond it has to be copied
 * first. Shell work goes through iRootShell for the firewall and the serial number, and through
 * iRunShell elsewhere.
 */
#include "system_more.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "console_state.hpp"
#include "entries.hpp"
#include "keys.hpp"
#include "menu.hpp"
#include "root_request.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"

namespace keys {

namespace {
// Room for 512 characters and the closing zero, so no caller may pass an iMax above 512.
char g_sEntry[513];
bool g_bGone = false;
int32_t lRootFinder(const char* sName) { return MyMSQID_Find_Channel(MSQID_ROOT_CHANNEL, sName); }
NameFinder g_pfnFind = lRootFinder;
}  // namespace

// A null finder brings back lRootFinder, which keeps g_pfnFind callable without a check in
// lFindAtRoot.
void vSetNameFinder(NameFinder f) { g_pfnFind = f ? f : lRootFinder; }
int32_t lFindAtRoot(const char* sName) { return g_pfnFind(sName); }

char* pEntry() { return g_sEntry; }
int16_t wNum(int iMax) { return wGetNumericEntry(g_sEntry, iMax, _lEntryTime, 1); }
int16_t wText(int iMax) { return wGetAlphaEntry(g_sEntry, iMax, _lEntryTime, 1); }

// True means the wait is over, by a line or by a lost connection; bEntryGone tells the two apart.
// False leaves the caller free to go on without an entry.
bool bEntryWithin(int iSeconds, int iMax) {
    // Prompts often end without a newline and would otherwise stay in the stdio buffer while the
    // read waits.
    std::fflush(stdout);
    std::memset(g_sEntry, 0, static_cast<size_t>(iMax) + 1);
    size_t n = 0;
    const EntryRead e = eReadEntry(0, g_sEntry, iMax, iSeconds, &n);
    g_bGone = e == EntryRead::Gone;
    // A lost line ends the wait as an entry would; the next prompt logs off.
    if (e == EntryRead::Gone) return true;
    if (e != EntryRead::Line) return false;
    // Backspaces are resolved first, then trailing control characters go, so "12" with a carriage
    // return ends as "12". The unsigned cast below keeps bytes from 0x80 up from counting as
    // control characters.
    n = uBackspaceEdit(g_sEntry, n);
    while (n > 0 && static_cast<unsigned char>(g_sEntry[n - 1]) < 32) g_sEntry[--n] = 0;
    return true;
}

// Tells of the last bEntryWithin call; wNum and wText do not touch the flag.
bool bEntryGone() { return g_bGone; }

// Looks at the first character alone: "yes" agrees, an empty entry does not.
bool bYes() { return (g_sEntry[0] == 'y' || g_sEntry[0] == 'Y'); }

void vPause(int iMs) {
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(iMs) * 1000);
}

std::string sMasked(const char* s) { return std::string(s ? std::strlen(s) : 0, '*'); }

// Builds the file pattern for a shell line: "0.blnk" gives "UffStuffer*_0.blnk" and "3" gives
// "UffStuffer*_3". An empty result means the entry was refused.
std::string sCustomUtility(const char* sEntry) {
    if (!sEntry || !*sEntry) return "";
    char s[64];
    if (const char* p = std::strstr(sEntry, ".blnk")) {
        // Digits and ".blnk", nothing else: the entry reaches a shell line.
        if (p == sEntry || p[5] != 0) return "";
        for (const char* q = sEntry; q < p; ++q)
            if (*q < '0' || *q > '9') return "";
        std::snprintf(s, sizeof s, "UffStuffer*_%s", sEntry);
        return s;
    }
    // Anything without ".blnk" passes through a number, so none of its own text gets into the
    // command.
    std::snprintf(s, sizeof s, "UffStuffer*_%d", lNumericValue(sEntry, std::strlen(sEntry)));
    return s;
}

}  // namespace keys

namespace {

using namespace keys;

int16_t wCustomUtility() {
    const std::string sBin = saltrune::sSysPath("/usr/saltrune/bin/");
    saltrune::iRunShell("cd " + saltrune::sShellQuote(sBin) + " ; ls UffStuffer*");
    std::printf("\n... You might enter something like '0.blnk' ...");
    std::printf("\nEnter Index of Custom Utility 0 to N ");
    std::fflush(stdout);
    if (wText() <= 0) return 13;
    const std::string sCmd = sCustomUtility(pEntry());
    if (sCmd.empty()) return 13;
    std::printf("\nRunning %s\n", sCmd.c_str());
    vPause(1000);
    // The pattern picks the utility's file in the folder.
    saltrune::iRunShell("cd " + saltrune::sShellQuote(sBin) + " && ./" + sCmd);
    return 13;
}

// Both script paths are tried whatever the first one returns, and their error output is dropped,
// so an absent script goes unnoticed.
int16_t wRestartFirewall() {
    std::printf("\nReally restart the Firewall (y/n)? ");
    std::fflush(stdout);
    wText();
    if (bYes())
        for (const char* s : {"/etc/init.d/S41firewall.sh", "/etc/rcS.d/S41firewall.sh"})
            iRootShell(saltrune::sShellQuote(saltrune::sSysPath(s)) + " restart 2>/dev/null");
    return 16;
}

int16_t wSerialNumber(int16_t wCode) {
    std::printf("\nAre you certain you want to Enter the Serial Number (y/n) ");
    std::fflush(stdout);
    wText();
    if (!bYes()) return wCode;
    std::printf("Enter New Serial Number (up to 63 characters)\n(CTRL-BACKSPACE to Erase) ");
    std::fflush(stdout);
    wText();
    // Copied because the Accept prompt below reads into the same buffer.
    const std::string sNumber = pEntry();
    if (sNumber.size() < 4) {
        std::printf("ERROR: Serial Number <%s> is too short\n", sNumber.c_str());
        return wCode;
    }
    std::printf("Accept <%s>? (Y/N) ", sNumber.c_str());
    std::fflush(stdout);
    wText();
    if (!bYes()) {
        std::printf("Aborted saving <%s>\n", sNumber.c_str());
        return wCode;
    }
    const std::string sFile = saltrune::sSysPath("/usr/saltrune/bin/.serial");
    // The number is an argument to printf, not part of its format, so a percent sign or backslash
    // in it is written as typed. The copy in memory changes only when iRootShell returns zero or
    // more.
    if (iRootShell("printf '%s\\n' " + saltrune::sShellQuote(sNumber) + " > " + saltrune::sShellQuote(sFile)) >= 0)
        std::snprintf(_sSerialNumb, sizeof _sSerialNumb, "%s", sNumber.c_str());
    return wCode;
}

int16_t wTunnel(int16_t wCode) {
    const std::string sDir = saltrune::sSysPath("/etc/stunnel");
    // The script is named by its full path because the semicolon lets it run even when the cd
    // fails.
    saltrune::iRunShell("cd " + saltrune::sShellQuote(sDir) + " ; " + saltrune::sShellQuote(sDir + "/jsconfig"));
    return wCode;
}

int16_t wShellCommand(int16_t wCode) {
    std::printf("\nEnter 'system command' to attempt from this MMI");
    std::fflush(stdout);
    if (wText(512) <= 0) return wCode;
    const std::string sCmd = pEntry();
    // Who ran what, in the syslog and in the operator action log.
    vVxDiagLog(DIAG_STATUS, "Console %d runs shell command [%s]", static_cast<int>(getpid()), sCmd.c_str());
    vWriteToLog("Shell", static_cast<int>(getpid()), sCmd.c_str());
    saltrune::iRunShell(sCmd);
    return wCode;
}

int16_t wKeyTest(int16_t wCode) {
    for (;;) {
        std::printf("\nEnter FFF to exit ");
        std::fflush(stdout);
        wText(PROMPT_MAX);
        // Without the cast a signed char of 0x80 would print as ffffff80.
        for (const char* p = pEntry(); *p; ++p) std::printf("[%x] ", static_cast<unsigned char>(*p));
        if (std::strstr(pEntry(), "FFF")) break;
    }
    // Values that need all 64 bits, so a cut to 32 bits would show; -2 prints as fffffffffffffffe.
    const long long a = 0x0123456789abcdefLL, b = -2LL, c = 0x7fffffffffffffffLL;
    std::printf("Long Longs = %llx %llx %llx\n\r%lld\n\r", a, static_cast<unsigned long long>(b), c, a);
    return wCode;
}

}  // namespace

// Fixed numbers are matched before the configured codes, and among those the first match wins. On
// false, *pCont is left as it was, so the caller must not use it.
bool bSystemMoreItem(int16_t wSel, bool bModem, bool bQuectel, int16_t* pCont) {
    const ConsoleSettings& cs = consoleSettings();
    int16_t r;
    switch (wSel) {
        case 10: r = wNewMasterKey(); break;
        case 11: r = wHandshakePins(false); break;
        case 12: r = wHandshakePins(true); break;
        case 13: r = wCustomUtility(); break;
        case 14: r = wNextBroker(); break;
        case 15:
            // Without the modem the item is not there: the menu again.
            r = bModem ? wCellModemDiags(bQuectel) : wSel;
            break;
        case 16: r = wRestartFirewall(); break;
        default:
            // A code whose condition is off, here or for the shell, falls through to the later
            // tests and may end as not recognised.
            if (wSel == cs.iSerialNumberCode && _fSerialNumb) r = wSerialNumber(wSel);
            else if (wSel == cs.iTunnelCode) r = wTunnel(wSel);
            else if (wSel == cs.iShellCode && cs.bShellEnabled) r = wShellCommand(wSel);
            else if (wSel == cs.iChatCode) r = wMqttChat(wSel);
            else if (wSel == cs.iPublisherCode) r = wGenericPublisher(wSel);
            else if (wSel == cs.iKeyTestCode) r = wKeyTest(wSel);
            else return false;
    }
    *pCont = r;
    return true;
}
