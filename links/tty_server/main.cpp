// TtyServerd: the terminal server. The library's TCP-daemon start-up
// listens and forks; this program runs in each connection process and
// carries the client's bytes to up to eight serial ports and back.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "password.hpp"
#include "pic_port.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/tcp_daemon.hpp"
#include "server.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

using namespace tserv;

namespace {

void vfMySigHandler(int iSig) {
    if (iSig == SIGPIPE) lUsedSignal = 1;
    if (iSig == SIGALRM) lUsedAlarm = 1;
}

// The stop signals (a connection replaced by a newer one, the listener's
// end) still give each tty port its own settings back.
void vStopSignal(int iSig) {
    if (iSig == SIGINT || iSig == SIGQUIT || iSig == SIGTERM) {
        for (int k = 0; k < g.iPorts && k < PORTS_MAX; ++k) {
            const Port& p = g.aPorts[k];
            if (p.bTty && p.bHaveOld && p.iFd >= 0) tcsetattr(p.iFd, TCSANOW, &p.oldIo);
        }
    }
    Module_Starter_Signal_Handler(iSig);
}

void vInstallSignals() {
    struct sigaction sa{};
    sa.sa_handler = vfMySigHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
}

[[noreturn]] void vExit(int iStatus) {
    std::fflush(nullptr);
    _exit(iStatus);
}

[[noreturn]] void vFail(int iStatus) {
    saltrune::iQueueRemove(_iMyMSQID);
    vExit(iStatus);
}

[[noreturn]] void vStop(ModuleMessage* m) {
    vVxDiagLog(DIAG_FATAL, "Stopping for Reconfigure");
    _fReconfigure = 0xFF;
    sleep(2);
    MSQID_Free_Buffer(m);
    saltrune::iQueueRemove(_iMyMSQID);
    for (int i = 0; i < 8; ++i) vSleepMs(300);
    vExit(0);
}

size_t uModStat(ModuleMessage* m) {
    saltrune::ByteWriter w(m->abData, MSG_PAYLOAD_MAX);
    const Stats& s = g.stats;
    w.u32(0);
    w.u32(s.uBytesIn);
    w.u32(s.uBytesOut);
    w.u32(s.uMsgsIn);
    w.u32(s.uMsgsOut);
    w.u32(0);
    w.bBytes(&s.uPeerIp, 4);
    w.u32(s.uLastIn);
    w.u32(s.uLastOut);
    return 12 + w.uPos();
}

void* CheckMessagesLocal(void*) {
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        h.modStat = uModStat;
        h.sBadGuard = "BAD Magic Number";
        h.uBadGuardLevel = DIAG_FATAL;
        h.bAnswerBadGuard = false;
        h.stop = vStop;
        return h;
    }());
    // The connection's own close removes the queue first: its last lines
    // and exit come before this thread would end the process.
    svc.vRun(false, 1000);
}

// A port whose key has no set is shared with this server's other
// connections through its lock file.
void vAttach(Port& p, bool bTty) {
    if (iAttachResource(p.claim.lResourceKey) == 0) return;
    vVxDiagLog(DIAG_STATUS, "Could not get Port[%d] Resource %m", p.claim.lPort);
    const std::string sLock = sPortLockPath(p.claim.lPort, bTty);
    if (p.lock.iOpen(sLock) != 0)
        vVxDiagLog(DIAG_STATUS, "COM%d unguarded: lock %s not opened %m", iShownCom(p.claim.lPort), sLock.c_str());
    else
        vVxDiagLog(DIAG_STATUS, "COM%d shared through %s", iShownCom(p.claim.lPort), sLock.c_str());
}

// Opens every port of the file in order; exits 3 when one cannot be opened.
void vOpenPorts() {
    const uint32_t f = g.uFlags;
    for (int k = 0; k < g.iPorts; ++k) {
        Port& p = g.aPorts[k];
        p.claim = g.setup.file.ports[static_cast<size_t>(k)];
        if (f & TTYSRV_TTY_PORTS) {
            p.bTty = true;
            if (p.claim.lPort > 12) p.claim.lPort -= 12;
            vAttach(p, true);
            if (lStartComm(p, (f & TTYSRV_COM3_HALF_DUPLEX) != 0) < 0) {
                vVxDiagLog(DIAG_FATAL, "Failed to open TTY port(%d): %m", p.claim.lPort);
                vFail(3);
            }
            continue;
        }
        vAttach(p, false);
        if ((f & TTYSRV_PRINT_SERVER) && k == 0) {
            vVxDiagLog(DIAG_STATUS, "PRINT SERVER MODE FLAG SET");
            vTakePort(0);
            if (g.fHaveSemaphore == 0) g.fHaveSemaphore = 1;
        }
        p.iFd = iVxOpenCom(p.claim.lPort);
        if (p.iFd < 0) {
            vVxDiagLog(DIAG_FATAL, "Failed to open com port(%d): %m", p.claim.lPort);
            vFail(3);
        }
        if (p.claim.settings.mode == 1) {
            if (p.claim.lPort == 3 && (f & TTYSRV_COM3_HALF_DUPLEX))
                vVxDiagLog(DIAG_STATUS, "Leaving COM3 in HALF DUPLEX");
            else
                p.claim.settings.mode = 3;
        }
        SerialSettings s = p.claim.settings;
        int rc = iVxObnConfig(p.iFd, &s);
        if (rc != 0 && s.mode == 3) {
            // A driver without the board's mode 3 keys RTS as in mode 1.
            s.mode = 1;
            rc = iVxObnConfig(p.iFd, &s);
        }
        if (rc != 0) vVxDiagLog(DIAG_STATUS, "COM%d settings not taken: %m", iShownCom(p.claim.lPort));
        if (p.claim.settings.mode == 0) {
            vVxDiagLog(DIAG_DISPLAY, "Setting manual handshake on COM%d", iShownCom(p.claim.lPort));
            if (iVxRts(p.iFd, 1) < 0) vVxDiagLog(DIAG_STATUS, "Could not Raise RTS on COM%d", iShownCom(p.claim.lPort));
            if (iVxDtr(p.iFd, 1) < 0) vVxDiagLog(DIAG_STATUS, "Could not Raise DTR on COM%d", iShownCom(p.claim.lPort));
        }
    }
}

const char* sModeText(uint32_t f) {
    if (f & TTYSRV_FULL_DUPLEX) return "FULL DUPLEX";
    if (f & TTYSRV_HALF_DUPLEX) return "HALF DUPLEX";
    return "BROADCAST";
}

}  // namespace

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    vSemHandlesClear();
    vInstallSignals();
    saltrune::vDeferPreemption();
    Module_Starter_Use_Signal_Handler(vStopSignal);

    FILE* fp = nullptr;
    g.iSocket = Module_Starter(argc, argv, &fp);
    vVxDiagLog(DIAG_DUMP, "Starting process from daemon.");
    int iType = 0;
    socklen_t tl = sizeof iType;
    if (g.iSocket < 0 || getsockopt(g.iSocket, SOL_SOCKET, SO_TYPE, &iType, &tl) != 0) {
        if (fp) std::fclose(fp);
        vVxDiagLog(DIAG_FATAL, "Not started as a connection of a TCP daemon");
        vFail(1);
    }
    const std::vector<uint8_t> raw = saltrune::vReadModuleConfig(fp, 64 * 1024);
    int iCount = 0;
    const int rc = iReadSetup(raw.data(), raw.size(), g.setup, &iCount);
    if (rc == 2) {
        vVxDiagLog(DIAG_FATAL, "Wrong number of Serial Ports (%d)", iCount);
        vFail(2);
    }
    if (rc != 0) {
        vVxDiagLog(DIAG_FATAL, "Configuration file too short or damaged");
        vFail(2);
    }
    // A converted answer is put together in the host buffer: it must hold
    // the longest one, whatever the configured size.
    size_t uHost = g.setup.uBufSize + 64;
    if (g.setup.eConv != Conv::None && uHost < MODBUS_BUF + 8) uHost = MODBUS_BUF + 8;
    g.host.assign(uHost, 0);
    g.uFlags = g.setup.file.uFlags;
    g.iPorts = g.setup.iPorts;
    g.df1.uMode = g.setup.uDf1;
    g.bPic = (g.uFlags & TTYSRV_PIC_MODEM) != 0;
    if (g.uFlags & TTYSRV_LINUX_3X) {
        vVxDiagLog(DIAG_STATUS, "LINUX-3.12+ MODE");
        g.bLinux3xx = true;
    }
    sockaddr_in sa4{};
    socklen_t sl = sizeof sa4;
    if (getpeername(g.iSocket, reinterpret_cast<sockaddr*>(&sa4), &sl) == 0) g.stats.uPeerIp = sa4.sin_addr.s_addr;
    // The listening port names this server (the file's copy went to the listener).
    sl = sizeof sa4;
    if (getsockname(g.iSocket, reinterpret_cast<sockaddr*>(&sa4), &sl) == 0) g.setup.file.uPort = ntohs(sa4.sin_port);

    if (g.setup.file.acPassword[0]) {
        const int r = iPasswordPrompt(g.iSocket, g.setup.file.acPassword, g.iPorts, g.host.data(), g.setup.uBufSize,
                                      &g.uPending, g.setup.file.uPort);
        if (r != 0) vFail(r);
        if (g.uFlags & TTYSRV_OPEN_MODBUS) {
            g.uOpenHeld = g.uPending;
            g.uPending = 0;
        }
    }
    // Only a client that got in ends the connection it replaces.
    saltrune::vPreemptEarlierConnections();

    vOpenPorts();
    if (g.bPic) vPicSetup();
    if (saltrune::iStartThread(CheckMessagesLocal, 0x4000) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread: %m");
        vFail(4);
    }
    vVxDiagLog(DIAG_DISPLAY, "Monitoring TtyServer Socket=%d %d Ports %s", g.iSocket, g.iPorts, sModeText(g.uFlags));
    if ((g.uFlags & TTYSRV_PRINT_SERVER) && !g.abHeld[0]) {
        vTakePort(0);
        if (g.fHaveSemaphore == 0) g.fHaveSemaphore = 1;
    }
    vConnectionLoop();
}
