// Read and Write Handshake Pins: a port's lines through the board driver or
// the Linux driver, with the port's settings from the compiler's debug log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "console_state.hpp"
#include "entries.hpp"
#include "keys.hpp"
#include "menu.hpp"
#include "root_request.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/files/port_settings_log.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/serial/tty_lines.hpp"

namespace keys {

namespace {

// bPortSettingsLine fills one slot per key of PORT_LOG_KEYS, so both counts have to agree; a
// mismatch stops the build instead of running past an array.
static_assert(CONSOLE_PORT_FIELDS == saltrune::PORT_LOG_FIELDS);
// The values equal Linux's TIOCM_CAR, TIOCM_CTS, TIOCM_RTS and TIOCM_DTR. The Linux branch passes
// one of them per call to choose the line.
constexpr int MASK_DCD = 64, MASK_CTS = 32, MASK_RTS = 4, MASK_DTR = 2;

// Zero and negative results both show as LOW. The two texts are equally wide, so the columns stay
// aligned.
const char* sLevel(int v) { return v > 0 ? "HI " : "LOW"; }

// Slots are positional: this order must stay the one in which bPortSettingsLine fills them.
SerialSettings xSettings(const ConsolePortSettings& p) {
    SerialSettings s;
    s.baud = static_cast<uint32_t>(p[0]);
    s.stop = p[1];
    s.word = p[2];
    s.parenb = p[3];
    s.pareven = p[4];
    s.parstick = p[5];
    s.mode = p[6];
    s.w_up = p[7];
    s.w_down = p[8];
    return s;
}

// The board port, opened and configured; -1 with the line printed.
int iOpenBoard(int iCom, const ConsolePortSettings& p) {
    const int fd = iVxOpenCom(iCom);
    if (fd < 0) {
        std::printf("ERROR: failed to open /dev/obncomm%d: %m\n", iCom);
        return -1;
    }
    const SerialSettings s = xSettings(p);
    // A failed configuration is only reported. The descriptor still goes back, and the caller must
    // close it.
    if (iVxObnConfig(fd, &s) != 0) std::printf("ERROR: could not configure /dev/obncomm%d: %m\n", iCom);
    return fd;
}

// The lines once a second until an entry is made.
template <class Read>
void vWatch(int iCom, Read read) {
    for (;;) {
        const int dcd = read(true), cts = read(false);
        std::printf("Com-%d DCD=%s CTS=%s   \n", iCom, sLevel(dcd), sLevel(cts));
        // The wait for an entry is also the pace of the loop; there is no other sleep.
        if (bEntryWithin(1)) return;
    }
}

int iAskLevel(const char* sPrompt, int iCom) {
    std::printf("%s", sPrompt);
    std::fflush(stdout);
    const int v = wNum();
    std::printf("Set COM(%d) to %d\n", iCom, v);
    return v;
}

}  // namespace

// Each key is searched from where the previous number ended, so keys in another order fail. Slots
// are written as they are read: after a false return the earlier ones may already hold new values.
bool bPortSettingsLine(const char* sLine, ConsolePortSettings& s, std::string* pParams) {
    if (!sLine) return false;
    const char* p = sLine;
    for (int i = 0; i < CONSOLE_PORT_FIELDS; ++i) {
        const char* k = std::strstr(p, saltrune::PORT_LOG_KEYS[i]);
        if (!k) return false;
        k += std::strlen(saltrune::PORT_LOG_KEYS[i]);
        // A line cut right after a key has no separator; without this test the step below would
        // pass the terminating zero.
        if (*k == 0) return false;
        ++k;  // the separator
        // The text starts at the first value, not at its key, and runs to the end of the line.
        if (i == 0 && pParams) *pParams = k;
        char* end = nullptr;
        // strtol tells an overflow only through errno, so it is cleared first. The int32 bounds
        // are tested as well because long may be wider.
        errno = 0;
        const long v = std::strtol(k, &end, 10);
        if (end == k || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
        s[i] = static_cast<int32_t>(v);
        p = end;
    }
    return true;
}

// Every path returns the menu item's own number, 12 for forcing and 11 for monitoring, errors
// included.
int16_t wHandshakePins(bool bWrite) {
    const int16_t wItem = bWrite ? 12 : 11;
    Banner(bWrite ? "Force /dev/obncomm?? handshaking pins" : "Monitor /dev/obncomm?? handshaking pins");
    std::printf("\nNOTE:This might require rebooting afterwards\nEnter Serial Port Index 1 to 20 (console=0) ");
    std::fflush(stdout);
    const int iPort = wNum(15);
    if (iPort < 1 || iPort > 20) {
        std::printf("\nInvalid Serial Port %d\n", iPort);
        return wItem;
    }
    std::printf("\nE=Kestrow driver  L=Linux driver ");
    std::fflush(stdout);
    wText();
    const char* e = pEntry();
    if (std::strlen(e) != 1) {
        std::printf("\nERROR entry[%s], Expecting either 'E' or 'L'", e);
        return wItem;
    }
    const char c = e[0];
    // An unexpected letter depends on the item. With 'x', item 12 takes the board driver, while
    // item 11 takes the Linux driver but still maps the port through iBoardPort. Only 'L' uses the
    // typed port number directly.
    const bool bLinux = c == 'l' || c == 'L' || (!bWrite && c != 'e' && c != 'E');
    // Item 11's other letters: the Linux driver on the board's numbers.
    const bool bBoardNumbers = !bLinux || (c != 'l' && c != 'L');
    const int iNumber = bBoardNumbers ? iBoardPort(iPort) : iPort;

    const std::string sDir = saltrune::sSysPath(std::string(pScratchDir()));
    const std::string sTxt = sDir + "/port.txt";
    const std::string sKey = saltrune::sPortLogKey(iNumber);
    // The shell's status is not looked at: when grep finds nothing the file is empty, and the
    // fgets below fails.
    saltrune::iRunShell("grep " + sKey + " " +
                        saltrune::sShellQuote(saltrune::sSysPath("/usr/saltrune/config/UffCompiler.dbg")) + " > " +
                        saltrune::sShellQuote(sTxt));
    FILE* fp = std::fopen(sTxt.c_str(), "r");
    if (!fp) {
        if (bWrite) std::printf("\nERROR: could not open %s/port.txt: %m", pScratchDir());
        else std::printf("\nERROR: could not open %s (/dev/port%03d, %c): %m", sTxt.c_str(), iNumber, c);
        return wItem;
    }
    // Only the first matching line counts, up to 255 characters. The zeroed buffer lets the
    // trimming below work even when nothing was read.
    char sLine[256] = {};
    const bool bRead = std::fgets(sLine, sizeof sLine, fp) != nullptr;
    std::fclose(fp);
    sLine[std::strcspn(sLine, "\r\n")] = 0;
    if (!bRead) {
        if (bWrite) std::printf("\nERROR: could not read port.txt: %m");
        else std::printf("\nERROR: could not read port.txt (/dev/port%03d, %c: %m", iNumber, c);
        return wItem;
    }
    ConsolePortSettings ps = {9600, 1, 8, 0, 0, 0, 0, 0, 0};
    std::string sParams;
    if (!bPortSettingsLine(sLine, ps, &sParams)) {
        std::printf("\nERROR: no port settings in [%s]\n", sLine);
        return wItem;
    }
    std::printf("Params=[%s]\n", sParams.c_str());
    saltrune::iRunShell("cat /proc/interrupts");

    if (!bLinux) {
        const int fd = iOpenBoard(iNumber, ps);
        if (fd < 0) return wItem;
        if (!bWrite) {
            // Character 7 rings the terminal's bell.
            std::printf("\nEnter '1' to abort%c\n\n", 7);
            vWatch(iNumber, [fd](bool bDcd) { return bDcd ? iVxDcd(fd) : iVxCts(fd); });
        } else {
            int v = iAskLevel("RTS: 0=Low 1=High ? ", iNumber);
            // A failed RTS does not end the item; DTR is still asked for and set.
            if (iVxRts(fd, v) < 0) std::printf("ERROR: Could not set to %d: %m\n", v);
            v = iAskLevel("DTR: 0=Low 1=High ? ", iNumber);
            if (iVxDtr(fd, v) < 0) std::printf("ERROR: Could not set to %d: %m\n", v);
        }
        iVxCloseCom(fd);
        return wItem;
    }
    // The group and its read right are set before lStartComm opens the device, and chmod runs only
    // if chgrp succeeded.
    if (!bWrite) {
        const std::string sTty = saltrune::sShellQuote(saltrune::sTtyPath(iNumber));
        iRootShell("chgrp 500 " + sTty + " && chmod g+r " + sTty);
    }
    const long fd = lStartComm(iNumber, ps);
    if (fd < 0) {
        std::printf(bWrite ? "ERROR: failed to open /dev/ttyS%d: %m" : "ERROR: failed ot open /dev/ttyS%d: %m", iNumber);
        return wItem;
    }
    // The line calls take an int, while lStopComm gets the long that lStartComm returned.
    const int ifd = static_cast<int>(fd);
    if (!bWrite) {
        std::printf("\nEnter 'A' to abort%c\n\n", 7);
        vWatch(iNumber, [ifd](bool bDcd) { return wTtysRead(bDcd ? MASK_DCD : MASK_CTS, ifd); });
    } else {
        const int r = iAskLevel("RTS: 0=Low 1=High ? ", iNumber);
        if (wTtysWrite(MASK_RTS, ifd, r) < 0) std::printf("ERROR: Could not set to %d: %m\n", r);
        const int d = iAskLevel("DTR: 0=Low 1=High ? ", iNumber);
        if (wTtysWrite(MASK_DTR, ifd, d) < 0) std::printf("ERROR: Could not set to %d: %m\n", d);
    }
    lStopComm(fd);
    return wItem;
}

}  // namespace keys
