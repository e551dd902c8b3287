// MuxU / MuxE: the TS 27.010 multiplexer on the cellular modem's line.
//   MuxU /dev/ttyS8 115201 /etc/cmux.conf /sys/class/leds/modem:en/brightness 60 0
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "mux_bringup.hpp"
#include "mux_line.hpp"
#include "mux_pump.hpp"
#include "mux_state.hpp"
#include "mux_variant.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/serial/serial.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.0 $";

using namespace saltrune::mux;

namespace {

// The virtual ports close through iVxCloseCom, the modem line through vEndComm and the pty through
// plain close, matching how each was opened. A virtual port that failed to open has no positive
// handle and is skipped.
void vCloseAll() {
    for (int s = SLOT_AT; s <= SLOT_POLLER; ++s)
        if (_alHandles[s] > 0) iVxCloseCom(_alHandles[s]);
    vEndComm(_alHandles[SLOT_MODEM]);
    if (_alHandles[SLOT_PPP] > 0) ::close(_alHandles[SLOT_PPP]);
}

// Gives the pty master, or -1, -2 or -3 for the step that failed; main negates that into its exit
// status, so a grantpt failure ends with 2. The slave's name is left in sPtsName for vMakeLinks.
int iOpenPty() {
    const int fd = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("Error on open(ptmx): %s\n", std::strerror(errno));
        return -1;
    }
    if (grantpt(fd) < 0) {
        std::printf("ERROR in grantpt(%d): %s\n", fd, std::strerror(errno));
        return -2;
    }
    if (unlockpt(fd) < 0) {
        std::printf("ERROR in unlockpt(%d): %s\n", fd, std::strerror(errno));
        return -3;
    }
    // ptsname returns static storage that a later call may overwrite, so the name is copied at
    // once.
    const char* name = ptsname(fd);
    sPtsName = name ? name : "";
    // pppd's end stays raw: no echo, no line editing. We keep it open: a
    // master whose slave is closed reads as an error that select reports
    // ready for ever, and the pump would spin while pppd is away.
    const int slave = ::open(sPtsName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave's descriptor is not stored anywhere, so it stays open until the process ends.
    if (slave >= 0) {
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering sends out each finished line even when stdout is a file or a pipe; text
    // without a newline still needs an fflush.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 7) {
        std::printf("\n\r%s V-1.0\n\rUsage: %s /dev/ttyS8 115201 /etc/cmux.conf \\\n   "
                    "/sys/class/leds/modem:en/brightness 60<Watchdog-Minutes> 0<Debug>\n\r"
                    "                ...115201=Hardware-Handshake, 115200=No-Handshake...\n\r",
                    argv[0], argv[0]);
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // pthread_attr_setstacksize refuses less than PTHREAD_STACK_MIN, so the larger value is taken:
    // with a minimum of 131072 the thread gets 131072, with 8192 it gets 16384.
    pthread_attr_setstacksize(&attr, 16384 < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : 16384);
    pthread_t tick;
    if (pthread_create(&tick, &attr, v100Msec, nullptr) != 0) {
        std::printf("Failed to start 100 Msec counter");
        return 1;
    }
    pthread_detach(tick);
    std::printf("Started 100 Msec counter\n");
    const char* sScript = argv[3];
    const char* sPower = argv[4];
    _lDebug = std::atoi(argv[6]);
    // Opened only to fail early, before the modem line is touched; iScriptPhase opens the script
    // again by name.
    FILE* f = std::fopen(sScript, "r");
    if (!f) {
        std::printf("\nERROR: Could not open Config %s : %s", sScript, std::strerror(errno));
        return 2;
    }
    std::fclose(f);

    _lRate = std::atoi(argv[2]);
    // An odd rate asks for hardware handshake: MuxU turns 115200 into 115201, while MuxE keeps the
    // rate as given.
    if constexpr (!MUX_E) _lRate |= 1;
    sTtlName = argv[1];
    _alHandles[SLOT_MODEM] = startcomm(sTtlName.c_str(), _lRate);
    if (_alHandles[SLOT_MODEM] < 1) {
        std::printf("\nERROR: Could not open <%s> : %s", sTtlName.c_str(), std::strerror(errno));
        return 3;
    }
    const int pty = iOpenPty();
    if (pty < 0) return -pty;
    _alHandles[SLOT_PPP] = pty;
    for (int i = 0; i < 4; ++i) _alHandles[SLOT_AT + i] = iVxOpenCom(VIRT_PORTS[i]);
    if (_alHandles[SLOT_AT] < 0 || _alHandles[SLOT_EXTRA] < 0 || _alHandles[SLOT_NMEA] < 0 || _alHandles[SLOT_POLLER] < 0)
        std::printf("ERROR: OBNCOMM(%d/%d/%d/%d)\n", _alHandles[SLOT_EXTRA], _alHandles[SLOT_NMEA], _alHandles[SLOT_AT],
                    _alHandles[SLOT_POLLER]);
    SerialSettings xTios;
    xTios.baud = 19200;
    xTios.stop = 1;
    xTios.word = 8;
    xTios.w_up = -1;
    xTios.w_down = -1;
    for (int s : {SLOT_EXTRA, SLOT_NMEA, SLOT_POLLER, SLOT_AT})
        if (_alHandles[s] > 0) iVxObnConfig(_alHandles[s], &xTios);
    // Must be set before lEstablishHDLC_0, whose vMakeLinks points /dev/ttyMUXE1 at it.
    sCmdName = saltrune::sSysPath("/dev/obncomm85");
    std::printf("VirtHand=%d/%d/%d/%d/%d, Name=%s : %s : %s : %s\nMdmHand=%d.  Enter 0=Silent 1=Debug \n",
                _alHandles[1], _alHandles[2], _alHandles[3], _alHandles[4], _alHandles[5], sPtsName.c_str(),
                sCmdName.c_str(), "VirtPort074", "VirtPort076", _alHandles[0]);

    if constexpr (MUX_E) {
        _fRestart = 0;
        const int j = lEstablishHDLC_0(sScript, sPower);
        if (j != 0) {
            std::printf("Aborting MuxE j=%d\n\r", j);
            vCloseAll();
            return 10;
        }
        for (int s = SLOT_AT; s <= SLOT_POLLER; ++s)
            if (_alHandles[s] > 0) iVxRxFlsh(_alHandles[s]);
        lEstablishHDLC_1(4);
        pts_interact(2015);
        vCloseAll();
        return 0;
    } else {
        int rc = 0;
        // One round is a full bring-up, power cycle included, and then the pump. The pty and the
        // virtual ports stay open across rounds; the modem line is reopened inside the bring-up.
        for (;;) {
            _fRestart = 0;
            const int j = lEstablishHDLC_0(sScript, sPower);
            if (j < 0) {
                std::printf("Bring-up failed (%d)\n", j);
                rc = 4;
                break;
            }
            for (int s = SLOT_AT; s <= SLOT_POLLER; ++s)
                if (_alHandles[s] > 0) iVxRxFlsh(_alHandles[s]);
            lEstablishHDLC_1(4);
            pts_interact(2015);
            // A value up to 3 ends the program with 0; 4 or more kills pppd, waits a quarter of a
            // second and starts another round.
            if (_fRestart <= 3) break;
            saltrune::iRunShell("killall pppd ; usleep 250000");
        }
        vCloseAll();
        return rc;
    }
}
