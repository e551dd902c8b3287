/*
 * Draws the head of the console's screens, runs the main menu and keeps a log of operator actions.
 * MainMenu sets up the globals once, then draws the head and passes control to the chosen service
 * menu until the operator logs off. Drawing a head first waits, within a bound, for a stop marker
 * to disappear, so any screen may pause there. The action log stands apart: it writes a shell
 * script and runs it with the action as arguments.
 */
#include "menu.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "console_state.hpp"
#include "diagnostics.hpp"
#include "entries.hpp"
#include "directory.hpp"
#include "system.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"

namespace {
constexpr int WAIT_RECONFIGURE_S = 130;
}

void vWaitForReconfigure() {
    const std::string s = saltrune::sSysPath("/tmp/saltrune/stopping");
    // The file's mere existence is the signal. The count runs from 130 to 0 with a second's sleep
    // each time; at 0 the wait is given up and the caller goes on.
    for (int n = WAIT_RECONFIGURE_S;; --n) {
        FILE* fp = std::fopen(s.c_str(), "r");
        if (!fp) return;
        std::fclose(fp);
        if (n <= 0) {
            std::printf("ABORT wait");
            return;
        }
        std::printf("Waiting for RECONFIGURE completion %d\n", n);
        std::fflush(stdout);
        sleep(1);
    }
}

void Banner(const char* sTitle) {
    vWaitForReconfigure();
    std::printf("\n================ %s ==============", sTitle);
    const time_t t = time(nullptr);
    tm lt{};
    localtime_r(&t, &lt);
    // asctime_r needs at least 26 bytes. Its text ends with a newline, which puts the host line
    // below on a row of its own.
    char sTime[32] = "\n";
    asctime_r(&lt, sTime);
    std::printf("\nKestrow(V:%d.%d.%s) %s %s", _CodeVer, _lBuild, _sTarName,
                std::strcmp(_pTargetCPU, "HARL-3.12") == 0 ? " UTC->" : "", sTime);
    std::printf("%s : %d @ %d.%d.%d.%d  %s ", _sHostName, _DirID, _pMyIP[0], _pMyIP[1], _pMyIP[2], _pMyIP[3],
                _pTargetCPU);
    if (_fSerialNumb) {
        if (std::strstr(_sSerialNumb, "Use System Serv"))
            std::printf("<%s>", _sSerialNumb);
        else
            std::printf(" <%s>-SerialNumb", _sSerialNumb);
    }
    std::printf("\n---------------------------------------------");
}

void MainMenu() {
    vInitGlobals();
    char buf[64];
    for (;;) {
        Banner("Main Menu");
        std::printf("\n 1) System      Services");
        std::printf("\n 2) Directory   Services");
        std::printf("\n 3) Diagnostics Services");
        std::printf("\n\n99 Log Off");
        std::printf("\n\nMake selection: ");
        const int16_t w = wGetNumericEntry(buf, 63, _lEntryTime, 1);
        if (w == 3) {
            vDiagnosticServ();
            continue;
        }
        // A negative result of the entry logs off just as 99 does, while 0 only draws the menu
        // again.
        if (w == 99 || w < 0) return;
        if (w == 0) continue;
        if (w == 1) {
            vSystemServ();
            continue;
        }
        if (w == 2) {
            vDirectoryServ();
            continue;
        }
        // The service menus are not part of this console yet.
        std::printf("\nUnknown Option\n");
        std::fflush(stdout);
        usleep(500000);
    }
}

int vWriteToLog(const char* sName, int iNumber, const char* sText) {
    const std::string sScript = saltrune::sSysPath(std::string(pScratchDir()) + "/WriteLog.sh");
    const std::string sLog = saltrune::sShellQuote(saltrune::sSysPath("/tmp/mmi_cmd.log"));
    const std::string sTmp = saltrune::sShellQuote(saltrune::sSysPath("/tmp/mmi_cmd.tmp"));
    FILE* fp = std::fopen(sScript.c_str(), "w");
    if (!fp) return -1;
    // The new line is written first and the old log appended, so the newest action is on top. Name
    // "Port", number 3 and text "1" give "Port-3: Enabled" after the date. The two paths arrive
    // already quoted.
    std::fprintf(fp,
                 "#!/bin/sh\n"
                 "rm -f %2$s\n"
                 "[ -f %1$s ] && mv %1$s %2$s\n"
                 "case \"$3\" in 1) W=Enabled ;; 0) W=Disabled ;; *) W=\"$3\" ;; esac\n"
                 "echo \"$(date) $1-$2: $W\" > %1$s\n"
                 "[ -f %2$s ] && cat %2$s >> %1$s && rm -f %2$s\n"
                 "exit 0\n",
                 sLog.c_str(), sTmp.c_str());
    std::fclose(fp);
    char sNum[16];
    std::snprintf(sNum, sizeof sNum, "%d", iNumber);
    // A null name or text becomes an empty quoted argument, which keeps the script's $1 to $3 in
    // place.
    return saltrune::iRunShell("sh " + saltrune::sShellQuote(sScript) + " " + saltrune::sShellQuote(sName ? sName : "") +
                               " " + sNum + " " + saltrune::sShellQuote(sText ? sText : ""));
}
