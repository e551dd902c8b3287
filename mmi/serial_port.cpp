/*
 * Opens and closes a serial line for the console from an array of settings, and asks a point
 * database whether an address holds a string point. Opening saves the line's earlier terminal
 * settings in a single slot and closing puts them back, so one port has to be closed before the
 * next is opened.
 */
#include "serial_port.hpp"

#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "console_state.hpp"
#include "request.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/serial/start_comm.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/serial/tty_lines.hpp"

using namespace saltrune::dbm;

namespace {
termios g_saved{};
}

saltrune::TtyLine xConsoleLine(const ConsolePortSettings& s) {
    saltrune::TtyLine line;
    // 600 baud is mapped here; other rates go through startcomm_speed.
    line.speed = s[0] == 600 ? B600 : saltrune::startcomm_speed(s[0]);
    line.iBits = s[2] == 7 ? 7 : 8;
    // 0 is no parity. With s[3] at 1, a nonzero s[4] gives 1 and a zero gives 2.
    line.iParity = s[3] == 1 ? (s[4] ? 1 : 2) : 0;
    line.bLocal = s[6] == 0;
    return line;
}

long lStartComm(int iPort, const ConsolePortSettings& s) {
    char sDev[32];
    std::snprintf(sDev, sizeof sDev, "/dev/ttyS%d", iPort);
    const std::string sPath = saltrune::sSysPath(sDev);
    std::printf("Opening %s\n", sDev);
    const saltrune::TtyLine line = xConsoleLine(s);
    std::printf("Len=%d, Par=%d/%d, Baud=%d\n", s[2], s[3], s[4], s[0]);
    const int fd = saltrune::iTtyOpen(sPath.c_str(), line, &g_saved);
    if (fd == saltrune::TTY_NOT_OPENED) {
        std::printf("\nERROR: could not open %s %m", sDev);
        return -1;
    }
    if (fd < 0) {
        std::printf("\nCould not alter %s paramters\n", sDev);
        return -1;
    }
    return fd;
}

void lStopComm(long fd) {
    if (fd < 0) return;
    // Restored before the close, while the descriptor is still valid.
    tcsetattr(static_cast<int>(fd), TCSANOW, &g_saved);
    close(static_cast<int>(fd));
}

int16_t wIsStr256(int32_t lDbmQueue, int32_t lRtu, int32_t lAddress) {
    const uint16_t wRtu = static_cast<uint16_t>(lRtu);
    saltrune::dbm::uTypeQuery(*_pMsg, MT_CONSOLE_CFG, _iMyMSQID, wRtu, lAddress);
    const int16_t n = wHandleMsgQ(lDbmQueue, CMD_READ_TYPED, DbmReadRequest::SIZE);
    if (n < 0) return 0;
    if (bReplyError()) {
        std::printf("?? ERR=%d/%d/%d ??", wRtu, lAddress, 1);
        return 0;
    }
    uint16_t t = 0;
    if (!saltrune::dbm::bTypeAnswer(*_pMsg, n, lAddress, t)) return 0;
    // STRING32 counts as well, despite the name.
    return t == PT_STRING256 || t == PT_STRING32 ? 1 : 0;
}
