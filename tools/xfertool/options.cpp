/*
 * Turns the command line into a Tca record and collects the text to print in a string, leaving the
 * printing and the opening of the line to the caller. SetupParam starts from the defaults, reads
 * the arguments in order and checks the line speed after the last of them. Unknown or dashless
 * arguments are reported and skipped, while an unusable value makes the result false once the
 * whole command line has been read.
 */
#include "options.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "saltrune/serial/line_speed.hpp"
#include "saltrune/serial/start_comm.hpp"
#include "transfer.hpp"

namespace xfer {

namespace {

constexpr const char* kVersionKeyword = "$Revision: 1.2 $";

constexpr const char* kUsage[] = {
    "\n\nusage: XferTool -sSERIAL -bBAUD -pPARITY -wWORD ",
    "\n        -Send ..or.. -Get  -fFILENAME",
    "\n        -A (SERIAL is an Obn device) ..or.. -V (Vt100 login terminal)  -dON  -nDEBUGFILE",
    "\n   SERIAL   Device name e.g. /dev/ttyS1   (dflt=ttyS0)",
    "\n   BAUD     Baud rate e.g. 9600           (dflt=19200)",
    "\n   PARITY   ODD, EVEN, NONE               (dflt=NONE)",
    "\n   WORD     7 or 8 bits                   (dflt=8)",
    "\n   Send     Send a file to remote         (dflt=not)",
    "\n   Get      Get a file from remote        (dflt=not)",
    "\n   FILENAME File to send                  (dflt=zzz.zz)",
    "\n   A        SERIAL is an Obn device       (dflt=not)",
    "\n   Vt100    User is logged this /dev/tty  (deft=Not)",
    "\n   dON      Debugging on                  (dflt=OFF)",
    "\n   nFILE    Debug file                    (dflt=/tmp/xfertool.dbg)",
    "\n",
};

__attribute__((format(printf, 2, 3))) void vAppend(std::string& s, const char* pFormat, ...) {
    char line[600];
    va_list ap;
    va_start(ap, pFormat);
    const int n = std::vsnprintf(line, sizeof line, pFormat, ap);
    va_end(ap);
    // vsnprintf returns the length before truncation, so it is capped at the 599 characters that
    // line can hold; longer text is cut.
    if (n > 0) s.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// The rate as decimal digits only; -1 for anything else.
int iRate(std::string_view v) {
    long n = 0;
    if (v.empty()) return -1;
    for (char c : v) {
        // Tested before the multiplication: n is at most 100000000 there, so the result is at most
        // 1000000009 and fits a 32-bit int.
        if (c < '0' || c > '9' || n > 100000000) return -1;
        n = n * 10 + (c - '0');
    }
    return static_cast<int>(n);
}

// Whether the line the options name runs at the rate. A board port takes
// the rates startcomm sets as asked (it would turn any other into 1200), an
// Obn device those of the serial layer; the login terminal keeps its own.
bool bRateTaken(const Tca& tca) {
    if (tca.bVt) return true;
    if (tca.baud <= 0) return false;
    speed_t s;
    if (tca.bObn) return saltrune::bLineSpeed(static_cast<uint32_t>(tca.baud), s);
    // startcomm_speed also gives B1200 for a rate it does not know, so that answer counts only
    // when 1200 itself was asked for.
    return tca.baud == 1200 || saltrune::startcomm_speed(tca.baud) != B1200;
}

}  // namespace

std::string sXferVersion() {
    std::string_view k(kVersionKeyword);
    // "$Revision: 1.2 $" loses its front to give "1.2 $", then the dollar sign, then the trailing
    // blank, leaving "1.2".
    k.remove_prefix(std::string_view("$Revision: ").size());
    const size_t end = k.find('$');
    k = k.substr(0, end);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    return std::string(k);
}

bool SetupParam(int argc, const char* const* argv, Tca& tca, std::string& sOut) {
    tca = Tca{};
    bool bOk = true;
    if (argc <= 1) {
        // Nothing to transfer: the usage, and no line opened.
        vAppend(sOut, "XferTool version %s\n", sXferVersion().c_str());
        for (const char* l : kUsage) sOut += l;
        return false;
    }
    // Held back until the loop is over, because -dON may stand behind the settings whose echo it
    // turns on.
    std::string sEcho;
    std::string sRate;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a.empty() || a[0] != '-') {
            vAppend(sOut, "\nERROR: no dash in setup param %s ", argv[i]);
            continue;
        }
        // For "-b9600" the value is "9600"; a lone "-" has no second character, so the value
        // starts at 1, is empty, and the switch goes to default.
        const std::string_view v = a.substr(a.size() > 1 ? 2 : 1);
        switch (a.size() > 1 ? a[1] : '\0') {
        case 'S': tca.bSend = true; break;
        case 'G': tca.bGet = true; break;
        case 'V': tca.bVt = true; break;
        case 'A': tca.bObn = true; break;
        case 'f':
        case 'P':
            if (v.size() > static_cast<size_t>(kMaxNameLen)) {
                vAppend(sOut, "\nERROR: file name longer than %d characters ", kMaxNameLen);
                // The name set before stays and reading goes on, so problems in later arguments
                // are still reported.
                bOk = false;
                break;
            }
            tca.sFileName = std::string(v);
            vAppend(sEcho, "\nTIC File %s ", tca.sFileName.c_str());
            break;
        case 's':
            tca.sDevice = std::string(v);
            vAppend(sEcho, "\nDevice = %s ", tca.sDevice.c_str());
            break;
        case 'b':
            // Keeps the text as typed, since iRate reduces a bad value to -1 and the error message
            // has to show what was given.
            sRate = std::string(v);
            tca.baud = iRate(v);
            vAppend(sEcho, "\nBaud = %d ", tca.baud);
            break;
        case 'p':
            tca.iParity = v == "EVEN" ? 1 : v == "ODD" ? 2 : 0;
            vAppend(sEcho, "\nParity=%d ", tca.iParity);
            break;
        case 'w':
            tca.iBits = v == "7" ? 7 : 8;
            vAppend(sEcho, "\nWord = %d ", tca.iBits);
            break;
        case 'd':
            tca.dbgflg = v == "ON";
            if (tca.dbgflg) sEcho += "\nDebugging enabled ";
            break;
        case 'n': tca.sDebugPath = std::string(v); break;
        default: vAppend(sOut, "\nUnknown Parameter flag indicator (%c)", a.size() > 1 ? a[1] : ' '); break;
        }
    }
    if (tca.dbgflg) sOut += sEcho;
    // Judged only here because -A and -V may follow -b and decide which rates count. A rate that
    // is not decimal is refused even with -V.
    if (tca.baud < 0) {
        vAppend(sOut, "\nERROR: line speed %s is not a rate in decimal digits\n", sRate.c_str());
        bOk = false;
    } else if (!bRateTaken(tca)) {
        vAppend(sOut, "\nERROR: line speed %s is not one %s takes\n", sRate.c_str(),
                tca.bObn ? "an Obn device" : "a serial port (1200 2400 4800 9600 19200 38400 57600 115200)");
        bOk = false;
    }
    return bOk;
}

}  // namespace xfer
