/*
 * Runs the directory menu, which lists, transfers, renames, deletes and views files of the unit.
 * vDirectoryServ reads a number and calls one helper per item; most helpers list a folder, ask for
 * a name and build a shell line from it. Typed file names go through sTypedName, which accepts a
 * single path component, and are quoted before they reach a shell. Commands run by vShell have the
 * console's rights, while iRootShell hands a line to the root. Prompts share g_sEntry, so an
 * answer must be read before the next prompt replaces it.
 */
#include "directory.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "console_state.hpp"
#include "displays.hpp"
#include "entries.hpp"
#include "menu.hpp"
#include "root_request.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/files/plc_space_file.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace {

constexpr int ENTRY_MAX = 63;
// One less than g_sName, which leaves room for the closing zero.
constexpr int NAME_MAX_TYPED = 98;

char g_sEntry[256];
char g_sName[99];

using saltrune::iRunShell;
using saltrune::sShellQuote;
using saltrune::sSysPath;

std::string q(const char* sPath) { return sShellQuote(sSysPath(sPath)); }
std::string sHome() { return sSysPath("/home/saltrune"); }
// Returned unquoted because callers also pass it to fopen; they quote it themselves for a shell
// line.
std::string sScratchFile(const char* sName) { return sSysPath(std::string(pScratchDir()) + "/" + sName); }

void vPause(int iMs) {
    // Shows pending text before the wait, as the pauses are there for the operator to read it.
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(iMs) * 1000);
}
// The result is 16 bits wide, but the typed text stays in g_sEntry; a caller that needs a larger
// number converts that text with lNumericValue.
int16_t wNum() { return wGetNumericEntry(g_sEntry, ENTRY_MAX, _lEntryTime, 1); }
// The defaults belong together: a caller with its own buffer must also pass a limit one below that
// buffer's size.
int16_t wText(char* p = g_sEntry, int iMax = ENTRY_MAX) { return wGetAlphaEntry(p, iMax, _lEntryTime, 1); }
void vShell(const std::string& s) {
    std::fflush(stdout);
    iRunShell(s);
}
// Drops the number; callers that want it take it from g_sEntry afterwards.
void vEnterNum(const char* sPrompt) {
    std::printf("%s", sPrompt);
    std::fflush(stdout);
    wNum();
}
void vEnterText(const char* sPrompt) {
    std::printf("%s", sPrompt);
    std::fflush(stdout);
    wText();
}
// Maps the path itself, so give it the plain system path; a path already mapped goes to sPagerLine
// directly.
void vPage(const char* sPath) { vShell(sPagerLine(sSysPath(sPath))); }

// A typed name for a fixed folder, or an empty string.
// bWord: one word, as a read of standard input takes it.
std::string sTypedName(char* p, int iMax, bool bWord = false) {
    // The buffer is changed in place, but callers use the returned copy.
    const int16_t n = wText(p, iMax);
    if (n <= 0) return {};
    // With bWord "my file.uff" becomes "my"; without it the blank stays part of the name.
    p[std::strcspn(p, bWord ? " \t\r\n" : "\r\n")] = 0;
    // A refused name such as "a/b" comes back empty, so callers treat it just like no entry.
    return bPlainName(p) ? std::string(p) : std::string();
}

// Transfers take the console's own line: never over a telnet login.
bool bOverSerial(const char* sBanner) {
    Banner(sBanner);
    if (_fOverTTYS) return true;
    std::printf("\n\nERROR: cannot run XferTool over TCP/IP!");
    return false;
}

// The && keeps the command from running in another folder when the cd fails. Bare file names in
// the command are therefore names in the home folder.
void vInHome(const std::string& sCommand) { vShell("cd " + sShellQuote(sHome()) + " && " + sCommand); }

// The unit's own XferTool when it is installed, else the one on PATH.
std::string sXferTool() {
    const std::string s = sSysPath("/usr/saltrune/bin/XferTool");
    // The result goes into a command line as it is, so the full path is returned quoted.
    return access(s.c_str(), X_OK) == 0 ? sShellQuote(s) : std::string("XferTool");
}

// "Put" is seen from the operator's side: here the unit receives, and the file lands in the home
// folder because the tool is started there.
void vPutFile(bool bZmodem) {
    if (bOverSerial(bZmodem ? "ZMODEM Put File to Remote" : "Put File to Remote")) {
        std::printf("\n\rReady to receive file...");
        vInHome(bZmodem ? std::string("rz") : sXferTool() + " -dOFF -G -V");
    }
    vEnterNum("\nPress ENTER to continue");
}

void vGetFile(bool bZmodem) {
    if (bOverSerial(bZmodem ? "ZMODEM Get File from Remote" : "Get File from Remote")) {
        vInHome("ls -l");
        std::printf("\n\rEnter name of File to Receive ");
        std::fflush(stdout);
        // Read as one word, so a name containing a blank is cut at the blank.
        const std::string s = sTypedName(g_sName, NAME_MAX_TYPED, true);
        if (s.empty())
            std::printf("No file name!\n");
        else
            vInHome(bZmodem ? "sz -- " + sShellQuote(s) : sXferTool() + " -dOFF -S -V -f" + sShellQuote(s));
        vShell("ls -F " + sShellQuote(sHome()) + "*");
    }
    vEnterNum("\nPress ENTER to continue");
}

void vRename() {
    Banner("Rename File");
    std::printf("\n");
    vInHome("ls *");
    std::printf("\n\nEnter Original File  Name ");
    std::fflush(stdout);
    char sOld[ENTRY_MAX + 1] = {};
    const std::string a = sTypedName(sOld, ENTRY_MAX);
    if (a.empty()) return;
    std::printf("\nEnter New File Name ");
    std::fflush(stdout);
    char sNew[ENTRY_MAX + 1] = {};
    const std::string b = sTypedName(sNew, ENTRY_MAX);
    // Without a new name nothing is moved, but the listing still follows; without an old name the
    // screen has already ended.
    if (!b.empty()) {
        // Both names are relative and rely on vInHome for their folder.
        const std::string sCmd = "mv -- " + sShellQuote(a) + " " + sShellQuote(b);
        std::printf("\n%s\n", sCmd.c_str());
        vInHome(sCmd);
    }
    vShell("ls -l " + sShellQuote(sHome()) + "/*");
    vEnterText("\nPress ENTER ");
    std::printf("\n");
}

void vDelete() {
    Banner("Delete File");
    std::printf("\n");
    vInHome("ls *");
    std::printf("\n\nThere is no need to delete a file ending in '.run' or '.nam'\nThese are only softlinks to the "
                "actual running files.");
    std::printf("\nEnter File  Name  to delete ");
    std::fflush(stdout);
    const std::string s = sTypedName(g_sName, ENTRY_MAX);
    // The root gets the full path, as it does not share the cd of vInHome. The quotes make a typed
    // * the name of one file, not a pattern.
    if (!s.empty()) iRootShell("rm -f -- " + sShellQuote(sHome() + "/" + s));
    vPause(10);
    vEnterText("\nPress ENTER ");
    vShell("ls -l " + sShellQuote(sHome()) + "/*");
    std::printf("\n");
}

void vDeleteKalvet() {
    Banner("Delete Kalvet Files");
    std::printf("\n");
    // The patterns are relative to the console's working folder, while the deletes below name
    // their folders in full.
    vShell("ls is* ls* st[01]* -l");
    std::printf("\n\nEnter File Name  to delete ");
    std::fflush(stdout);
    const std::string s = sTypedName(g_sName, ENTRY_MAX);
    if (s.empty()) return;
    // One of the deletes is in the folder of the executables, so just names with the application
    // prefixes are let through to it.
    if (!bKalvetName(s.c_str())) {
        std::printf("\nERROR: %s is no Kalvet file (is*, ls*, st0*, st1*)\n", s.c_str());
        vPause(1000);
        return;
    }
    // -1 means the root's queue is not known; it is looked up once more, and without it the screen
    // ends before anything is sent.
    if (_lRootMSQID == -1) _lRootMSQID = MSQID_Get_Root();
    if (_lRootMSQID == -1) return;
    // Pairs with the "ro" at the end. A new exit belongs before this line or after that one, or
    // the closing "ro" would be left out.
    iRootShell("rw");
    // The same name is removed from both the executables' folder and the home folder; -f makes a
    // missing copy no error.
    iRootShell("rm -f -- " + sShellQuote(sSysPath("/usr/saltrune/bin") + "/" + s));
    iRootShell("rm -f -- " + sShellQuote(sHome() + "/" + s));
    vPause(5000);
    vShell("ls is* ls* st[01]* -l");
    std::printf("\n");
    iRootShell("ro");
}

void vCompilerByHand() {
    // Picks the shell for the script: bash for this CPU name or when _fMoltraze400 is set, else
    // sh.
    const bool bBash = std::strstr(_pTargetCPU, "HARL-3.12") || _fMoltraze400;
    const std::string sScript = sScratchFile("dbguff.sh");
    std::printf("\nJust keep pressing ENTER until finished...\n");
    FILE* fp = std::fopen(sScript.c_str(), "w");
    if (!fp) return;
    // The values fill the script in order: shell, config folder, /tmp/ORLO, customer file, then
    // /tmp twice. Both copies come before UffCompiler starts, which runs from /tmp. The paths are
    // already quoted by q.
    std::fprintf(fp, "#!/bin/%s\ncp %s/*.[uU][fF][fF] %s\ncp %s %s/\ncd %s\nUffCompiler\nstty sane\n",
                 bBash ? "bash" : "sh", q("/usr/saltrune/config").c_str(), q("/tmp/ORLO").c_str(),
                 q("/usr/saltrune/config/customer").c_str(), q("/tmp").c_str(), q("/tmp").c_str());
    // Closed before the run so that the whole script is on disk; Linux also refuses to execute a
    // file that is open for writing.
    std::fclose(fp);
    if (bBash) {
        vShell("chmod +x " + sShellQuote(sScript) + " && " + sShellQuote(sScript));
    } else {
        vShell("sh " + sShellQuote(sScript));
    }
    // Repeats the script's last step for the case that the script stopped before reaching it.
    vShell("stty sane");
}

void vConfigs() {
    Banner("Configuration Directory");
    std::printf("\nContents of /usr/saltrune/config\n");
    vShell("ls -l " + q("/usr/saltrune/config") + "/*.[uU][fF][fF]");
    std::printf("\n\n\rShow %s Linux Config Files (Y/N) ", _fMoltraze400 ? "Moltraze-400" : "Saltrune");
    std::fflush(stdout);
    wText();
    // Taken out now, because the next question overwrites g_sEntry.
    const char c = g_sEntry[0];
    if (c == 'Y' || c == 'y' || c == '1') {
        vShell("ls " + q("/usr/saltrune/config") + "/*");
        std::printf("\nDo you want to debug the UFF file? (Y/N) ? ");
        std::fflush(stdout);
        wText();
        const char d = g_sEntry[0];
        if (d == 'Y' || d == 'y' || d == '1') vCompilerByHand();
    }
    vEnterNum("\nPress ENTER to continue");
}

void vAppList() {
    Banner("Kalvet App Info");
    std::printf("\n");
    const std::string sList = sScratchFile("is_files");
    // The old list is removed first, so a listing from an earlier visit cannot be read again.
    vShell("rm -f " + sShellQuote(sList) + "; ls is* > " + sShellQuote(sList) + " 2>/dev/null");
    FILE* fp = std::fopen(sList.c_str(), "rb");
    if (!fp) {
        std::printf("\nDid not find any Kalvet Application Files...");
    } else {
        char text[256] = {};
        // Reads at most 255 bytes of the list; names beyond that are not shown.
        const size_t n = std::fread(text, 1, 255, fp);
        std::fclose(fp);
        // Splits the text at bytes below 33, which covers blanks and line ends. From
        // "isapp\nis1\n" it takes "isapp" and passes over "is1", as names under five characters
        // are skipped. Trailing line ends give an empty name, which the same test drops.
        for (size_t i = 0; i < n;) {
            while (i < n && static_cast<unsigned char>(text[i]) < 33) ++i;
            const size_t b = i;
            while (i < n && static_cast<unsigned char>(text[i]) >= 33) ++i;
            const std::string sName(text + b, i - b);
            if (sName.size() < 5) continue;
            saltrune::PlcSpaceFile f;
            const int rc = saltrune::iReadPlcSpaceFile(sName, f);
            // A name without a file behind it is left out silently; other failures are reported on
            // the name's own line.
            if (rc == saltrune::PLC_SPACE_NO_FILE) continue;
            std::printf("\nFileName=%-14s ->", sName.c_str());
            if (rc == 0)
                std::printf("  Kalvet-Project=%-8s : Version=%d", f.sAppName.c_str(), f.uVersion);
            else
                std::printf("  too short for a Kalvet application");
        }
    }
    vEnterText("\n\nPress ENTER...");
}

void vRestore() {
    Banner("Restore Previous UFF Configuration");
    std::printf("\n");
    const std::string sBackup = q("/usr/saltrune/backup");
    vShell("ls  -l " + sBackup + "/*.[uU][fF][fF] " + sBackup + "/*.[Gg][Zz]");
    vEnterText("\n\nDo you want to RESTORE with REBOOT this UFF or XML file? (y/n) ");
    // Only y or Y goes on; unlike the questions in vConfigs, "1" does not count here, since the
    // restore leads to a reboot.
    if (g_sEntry[0] != 'y' && g_sEntry[0] != 'Y') return;
    const std::string sHomeQ = sShellQuote(sHome());
    const std::string sReset = q("/home/saltrune/reset");
    const std::string sScript = sScratchFile("restore");
    if (FILE* fp = std::fopen(sScript.c_str(), "w")) {
        // The numbered arguments let the backup folder appear several times from one value. The
        // script prefers gzipped XML files and takes the UFF files only when there are none; the
        // request to reconfigure is written last, after the copies and a pause.
        std::fprintf(fp,
                     "#!/bin/sh\n"
                     "if ls %1$s/*.[Xx][Mm][Ll].[Gg][Zz] >/dev/null 2>&1; then\n"
                     "  cp %1$s/*.[Xx][Mm][Ll].[Gg][Zz] %2$s\n"
                     "else\n"
                     "  cp %1$s/*.[uU][Ff][Ff] %2$s\n"
                     "fi\n"
                     "sleep 3\n"
                     "echo reconfigure > %3$s\n",
                     sBackup.c_str(), sHomeQ.c_str(), sReset.c_str());
        std::fclose(fp);
        vShell("sh " + sShellQuote(sScript));
        return;
    }
    // Reached only when the script could not be created. This way restores the UFF files alone,
    // but keeps the same order of copy, wait and request.
    vShell("cp " + sBackup + "/*.[uU][Ff][Ff] " + sHomeQ);
    vPause(5000);
    vShell("echo reconfigure > " + sReset);
}

void vLoadStore() {
    Banner("Display Load/Store File");
    std::printf("\n");
    vShell("ls ls* -l");
    std::printf("\n\nEnter Kalvet LS File to display ");
    std::fflush(stdout);
    const std::string s = sTypedName(g_sName, ENTRY_MAX);
    if (!s.empty()) {
        FILE* fp = std::fopen(s.c_str(), "rb");
        if (!fp) {
            std::printf("\nERROR: Could not open [%s]\n", s.c_str());
        } else {
            uint8_t buf[4095];
            const size_t n = std::fread(buf, 1, sizeof buf, fp);
            std::fclose(fp);
            // Hands over whole 4-byte words only, and the loop stops by the same rule: of 130
            // bytes, 128 are shown and the last two dropped.
            saltrune::ByteReader r(buf, n - n % 4);
            for (size_t off = 0; off + 4 <= n; off += 4) {
                // A board is 64 bytes, or 16 words: offset 0 starts board 1 and offset 64 board 2,
                // where the word number in front goes on with 16.
                if (off % 64 == 0) std::printf("  Load-Store Board %d\n", static_cast<int>(off / 64 + 1));
                const uint32_t v = r.u32();
                // Prints the word twice, as hex and as a signed number: 0xffffffff also reads -1.
                std::printf("%2d : 0x%08x %6d\n", static_cast<int>(off / 4), v, static_cast<int32_t>(v));
                // Offset 60 within a board is its last word, so the listing waits after each full
                // board.
                if (off % 64 == 60) {
                    vEnterText("Press ENTER to Continue : ESC to quit ");
                    // 27 is the ESC character; it ends the listing but not the closing prompt.
                    if (g_sEntry[0] == 27) break;
                }
            }
        }
    }
    vEnterText("\nPress ENTER ");
}

void vLogs() {
    Banner("View KERNEL or MESSAGE Logs");
    vEnterNum("\n1=/var/log/kernel   2=/var/log/message\nEnter 1 or 2 ");
    // vEnterNum dropped its result, so the choice is converted again from the entry's text.
    const int16_t w = static_cast<int16_t>(lNumericValue(g_sEntry, std::strlen(g_sEntry)));
    if (w == 1 || w == 2) {
        std::printf("\nPress SPACE BAR to advance screen....Q to Quit\n");
        vPause(2000);
        const bool bVar = std::strstr(_pTargetCPU, "HARL-3.12") || std::strstr(_pTargetCPU, "MOLTRAZE") ||
                          std::strstr(_pTargetCPU, "TESSIK-3.12");
        const char* const asLog[2][2] = {{"/tmp/log/kernel", "/tmp/log/messages"},
                                         {"/var/log/kernel", "/var/log/messages"}};
        // The first index picks the folder, /var/log for the three CPU names above and /tmp/log
        // otherwise; the second picks the file, so answer 2 reads "messages".
        vPage(asLog[bVar][w - 1]);
    }
    vEnterText("\nPress ENTER when finished...");
}

void vMqttXml() {
    Banner("View MQtt XML Information");
    vEnterNum("\n1=MQtt XML configuration listing : 2=MQtt message listing\nEnter 1 or 2 ");
    const int16_t w = static_cast<int16_t>(lNumericValue(g_sEntry, std::strlen(g_sEntry)));
    if (w == 1 || w == 2) {
        std::printf("\nPress SPACE BAR to advance screen....Q to Quit\n");
        vPause(1000);
        // 1 lists the template folder, 2 the folder above it.
        vShell("ls -l " + q(w == 1 ? "/usr/saltrune/xml/template" : "/usr/saltrune/xml") + " | LESSSECURE=1 less");
    }
    vEnterText("\nPress ENTER when finished...");
}

void vCompilerReport() {
    Banner("View UFF Processing Details");
    std::printf("\nPress the SPACE bar to view the next page or ENTER to advance one line\n");
    vPause(2000);
    wText();
    vShell("stty sane 2>/dev/null; " + sPagerLine(sSysPath("/usr/saltrune/config/UffCompiler.dbg")));
    // Collects children that have already ended, without waiting for running ones. It takes any
    // child of this process, so code that needs the exit status of its own child must fetch it
    // before coming here.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    vEnterText("\nFinished... Press ENTER ");
}

// Store-and-forward: the folders' CSV files, or a last reported time.
void vEditLastTime() {
    vDisplayChannels();
    std::printf("Enter Channel Number (0-15) ");
    std::fflush(stdout);
    const int16_t ch = wNum();
    // Checked before the number is used as an index into _alChans.
    if (ch < 0 || ch > 15) {
        std::printf("Error: Invalid Channel %d\n", ch);
        vPause(1000);
        return;
    }
    if (_alChans[ch] == -1) {
        std::printf("\nError: Invalid Channel %d.  Press ENTER", ch);
        std::fflush(stdout);
        wText();
        return;
    }
    wDisplayRtuStatus(ch);
    std::printf("\nEnter Rtu Address (0 - 65535) ");
    std::fflush(stdout);
    wNum();
    // The address is converted from the text because values up to 65535 do not fit the 16-bit
    // result of wNum.
    const int32_t lRtu = lNumericValue(g_sEntry, std::strlen(g_sEntry));
    if (lRtu < 0 || lRtu > 65535) {
        std::printf("Error: Invalid Rtu %d\n", lRtu);
        vPause(1000);
        return;
    }
    char sRel[96];
    // Channel 3 with RTU 17 gives 03_00017.tim.
    std::snprintf(sRel, sizeof sRel, "/usr/saltrune/bin/zoneinfo/%02d_%05d.tim", ch, lRtu);
    const std::string sPath = sSysPath(sRel);
    FILE* fp = std::fopen(sPath.c_str(), "r");
    if (!fp) {
        std::printf("Error: Could not open %s", sRel);
        return;
    }
    // unsigned long can be 64 bits wide, so the value is tested against the 32-bit limit before it
    // is narrowed further down.
    unsigned long ulOld = 0;
    const bool bRead = std::fscanf(fp, "%lu", &ulOld) == 1;
    std::fclose(fp);
    if (!bRead || ulOld > 0xFFFFFFFFul) {
        std::printf("Error: no time in %s\n", sRel);
        return;
    }
    auto vShow = [](const char* sHead, time_t t) {
        tm lt{};
        localtime_r(&t, &lt);
        std::printf("%s  %04d-%02d-%02d %02d:%02d:%02d  LOCAL\n", sHead, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                    lt.tm_hour, lt.tm_min, lt.tm_sec);
    };
    vShow("\nLast CSV Time ==>", static_cast<time_t>(ulOld));
    vEnterText("DAYs forward (positive) or backward (negative) to adjust (e.g. 0.5 days) ");
    // An answer that is no number counts as 0 days and leaves the time as it was.
    const uint32_t uNew = uShiftedTime(static_cast<uint32_t>(ulOld), g_sEntry);
    vShow("New CSV Time ===>", static_cast<time_t>(uNew));
    // A time in the future is only warned about; the operator may still accept it.
    if (static_cast<time_t>(uNew) > time(nullptr)) std::printf("!!! WARNING: New CSV Time is after Current Time !!!\n");
    vEnterText("Is this acceptable as the new reporting time? (y/n) ");
    if (g_sEntry[0] == 'y' || g_sEntry[0] == 'Y') {
        char sNum[16];
        std::snprintf(sNum, sizeof sNum, "%u", uNew);
        // The blank before > matters: digits directly against it would be read as a file
        // descriptor and not be written. The redirection is part of the root's line, so the file
        // is opened with the root's rights.
        iRootShell(std::string("echo ") + sNum + " > " + sShellQuote(sPath));
    } else {
        std::printf("No change to Last CSV Time made\n");
        vPause(1000);
    }
}

void vStoreForward() {
    Banner("Store and Forward Files");
    vEnterNum("\n0=/tmp/sdcard1 : 1=/tmp/usb1 : 2=Edit Last Reported Times\n\nSelect folder (0,1 or 2)? ");
    const int16_t w = static_cast<int16_t>(lNumericValue(g_sEntry, std::strlen(g_sEntry)));
    if (w == 2) {
        vEditLastTime();
        return;
    }
    // Listing and files from one folder, whatever the answer.
    const std::string sFolder = sSysPath(w == 1 ? "/tmp/usb1" : "/tmp/sdcard1");
    vShell("ls " + sShellQuote(sFolder));
    std::printf("\n\nEnter Directory name (e.g. SNF00_00001) ");
    std::fflush(stdout);
    char sDir[99] = {};
    const std::string d = sTypedName(sDir, sizeof sDir - 1);
    if (d.empty()) return;
    // The folder name is a single component, so the path stays directly below the chosen folder.
    const std::string sDirPath = sFolder + "/" + d;
    vShell("ls -l " + sShellQuote(sDirPath) + "/*.csv");
    std::printf("\n\rEnter name of File to View ");
    std::fflush(stdout);
    char sFile[65] = {};
    const std::string f = sTypedName(sFile, 64);
    if (f.empty()) {
        std::printf("No file name!\n");
    } else {
        std::printf("%s\n", f.c_str());
        const std::string sSrc = sDirPath + "/" + f;
        const std::string sWork = sSysPath("/tmp/saltrune");
        // Packed files are copied to a fixed work name and unpacked there with the console's
        // rights. gunzip -f replaces a leftover dummy.txt, and the rm after the semicolon runs
        // even when an earlier step failed.
        if (f.find(".gz") != std::string::npos) {
            const std::string sGz = sWork + "/dummy.txt.gz";
            vShell("cp -- " + sShellQuote(sSrc) + " " + sShellQuote(sGz) + " && cd " + sShellQuote(sWork) +
                   " && gunzip -f dummy.txt.gz && LESSSECURE=1 less dummy.txt; rm -f " +
                   sShellQuote(sWork + "/dummy.txt"));
        } else {
            // A plain file is fetched by the root, made readable for the console and then paged
            // from the copy; without the root's queue nothing is shown.
            if (_lRootMSQID == -1) _lRootMSQID = MSQID_Get_Root();
            if (_lRootMSQID != -1) {
                // The root's copy goes to a folder of its own, not one
                // anybody may write (a planted link there would redirect it).
                const std::string sRootDir = sSysPath("/tmp/saltrune/root");
                const std::string sCopy = sRootDir + "/" + f;
                const std::string sCmd = "mkdir -p -m 0755 " + sShellQuote(sRootDir) + " && cp -- " +
                                         sShellQuote(sSrc) + " " + sShellQuote(sCopy) + " && chmod a+r " +
                                         sShellQuote(sCopy);
                std::printf("%s\n", sCmd.c_str());
                vPause(1000);
                // The pager starts only after a positive result, while the removal below follows
                // in either case.
                if (iRootShell(sCmd) > 0) vShell(sPagerLine(sCopy));
                iRootShell("rm -f -- " + sShellQuote(sCopy));
            }
        }
    }
    vEnterNum("\nPress ENTER to continue");
}

void vByteEntry() {
    std::printf("Enter xHEX or DEC values, Stop with 0 ");
    char sText[128] = {};
    int n = 0, iEntries = 0;
    for (;;) {
        std::printf("%s Enter[%d] ", sText, n);
        std::fflush(stdout);
        const int16_t v = wNum();
        ++iEntries;
        if (v == 0) break;
        // Keeps the low byte: 321 is stored as 65, the letter A.
        sText[n++] = static_cast<char>(v & 0xFF);
        // Stops at 127 characters; the last byte of the zeroed buffer stays zero and ends the
        // text.
        if (n >= 127) break;
    }
    std::printf("<%s> %d bytes\n\r", sText, iEntries);
}

bool bCmux() {
    FILE* fp = std::fopen(sSysPath("/etc/cmux.conf").c_str(), "r");
    if (!fp) return false;
    std::fclose(fp);
    return true;
}

}  // namespace

// Accepts one path component. Blanks, wildcards and a leading dash pass, so a shell line still
// needs quotes and, for a bare name, a -- in front.
bool bPlainName(const char* s) {
    if (!s || !*s || std::strchr(s, '/')) return false;
    return std::strcmp(s, ".") != 0 && std::strcmp(s, "..") != 0;
}

// "st0x" and "isapp" pass, "st2x" does not; names with a slash are refused first by bPlainName.
bool bKalvetName(const char* s) {
    if (!bPlainName(s)) return false;
    return std::strncmp(s, "is", 2) == 0 || std::strncmp(s, "ls", 2) == 0 || std::strncmp(s, "st0", 3) == 0 ||
           std::strncmp(s, "st1", 3) == 0;
}

// Expects a mapped but unquoted path; the result of q would be quoted twice.
std::string sPagerLine(const std::string& sPath) { return "LESSSECURE=1 less " + sShellQuote(sPath); }

uint32_t uShiftedTime(uint32_t uOld, const char* sDays) {
    const float fDays = static_cast<float>(std::strtod(sDays ? sDays : "", nullptr));
    // Works in double, which holds a 32-bit time exactly, and cuts the shift to whole seconds: 0.5
    // adds 43200, -1 takes off 86400.
    const double dNew = static_cast<double>(uOld) + std::trunc(static_cast<double>(fDays) * 86400.0);
    // Written as a negation so that not-a-number, which strtod can return, also ends as 0. A time
    // of 1000 moved back one day would be -85400 and gives 0 as well.
    if (!(dNew >= 0)) return 0;
    if (dNew > 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(dNew);
}

void vDirectoryServ() {
    for (;;) {
        Banner("Directory Services");
        std::printf("\n 1) Executables            2) Current Configs");
        std::printf("\n 3) Download Directory     4) Put File to Remote");
        std::printf("\n 5) Get File From Remote   6) Rename File");
        std::printf("\n 7) Delete File in Remote  8) Delete Kalvet Files");
        std::printf("\n 9) View Zombie.log       10) Kalvet App Info");
        std::printf("\n11) Restore Previous UFF  12) View UFF Processing Details");
        std::printf("\n13) View Load-Store File  14) View kernel or message logs");
        std::printf("\n15) MQtt XML Information  16) View customer settings");
        std::printf("\n17) ZMODEM File to Remote 18) ZMODEM File from Remote");
        std::printf("\n19) View Problem.txt      ");
        // Asked once per round, so the menu line and item 20 below agree.
        const bool bModem = bCmux();
        if (bModem) std::printf("20) View ModemLog.txt");
        std::printf("\n21) Store-N-Forward File");
        std::printf("\n\nMake selection: ");
        std::fflush(stdout);
        std::memset(g_sEntry, 0, sizeof g_sEntry);
        const int16_t w = wNum();
        // Zero or a negative result leaves the menu.
        if (w <= 0) return;
        switch (w) {
            case 1:
                Banner("Executable Directory");
                vShell("ls -sC -h -F " + q("/usr/saltrune/bin"));
                vEnterNum("\nPress ENTER to continue");
                break;
            case 2: vConfigs(); break;
            case 3:
                Banner("Download Directory");
                vShell("ls -l " + sShellQuote(sHome()) + "*");
                vEnterNum("\nPress ENTER to continue");
                break;
            case 4: vPutFile(false); break;
            case 5: vGetFile(false); break;
            case 6: vRename(); break;
            case 7: vDelete(); break;
            case 8: vDeleteKalvet(); break;
            case 9:
                std::printf("\nPress SPACE BAR for more pages...\n");
                vPage("/home/saltrune/Zombie.log");
                vEnterText("\nPress ENTER...");
                break;
            case 10: vAppList(); break;
            case 11: vRestore(); break;
            case 12: vCompilerReport(); break;
            case 13: vLoadStore(); break;
            case 14: vLogs(); break;
            case 15: vMqttXml(); break;
            case 16:
                Banner("View CUSTOMER settings");
                std::printf("\nPress the SPACE bar to view the next page or ENTER to advance one line\n");
                vPause(2000);
                vPage("/usr/saltrune/config/customer");
                vEnterText("\nFinished... Press ENTER ");
                break;
            case 17: vPutFile(true); break;
            case 18: vGetFile(true); break;
            case 19:
                std::printf("Press 'Q' to quit, SPACE-BAR for next page\n");
                vPause(1600);
                vPage("/home/saltrune/Problem.txt");
                vEnterText("Press ENTER...");
                break;
            case 20:
                // Without the modem file the number is ignored and the menu is drawn again.
                if (!bModem) break;
                std::printf("Press 'Q' to quit, SPACE-BAR for next page\n");
                vPause(1600);
                vPage("/tmp/modemlog.txt");
                vEnterText("Press ENTER...");
                break;
            case 21: vStoreForward(); break;
            default: {
                // Tested after the fixed items, so a configured code from 1 to 21 would open the
                // menu's own item instead.
                if (w == consoleSettings().iByteEntryCode) {
                    vByteEntry();
                    break;
                }
                g_sEntry[std::strcspn(g_sEntry, "\r\n")] = 0;
                std::printf("Unknown Option %s\n", g_sEntry);
                vPause(500);
                break;
            }
        }
    }
}
