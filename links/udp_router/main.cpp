// UdpRouter: forwards the datagrams of one input interface to its outputs.
// The main thread receives and forwards; the control thread serves the
// module's control queue.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "router.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/sigpipe.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

namespace {

void vSleepMs(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void vStop(ModuleMessage* m) {
    _fReconfigure = 255;
    sleep(2);
    MSQID_Free_Buffer(m);
    saltrune::iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_DISPLAY, "Exiting");
    std::fflush(nullptr);
    _exit(0);
}

void* CheckMessagesLocal(void*) {
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        h.sBadGuard = "BAD Magic Number";
        h.uBadGuardLevel = DIAG_STATUS;
        h.stop = vStop;
        return h;
    }());
    // The main thread removes the queue itself before it ends with its own
    // status; the grace keeps this thread from ending the process with 0 first.
    svc.vRun(false, 2000);
}

[[noreturn]] void vEnd(std::FILE* f, int iStatus) {
    if (f) std::fclose(f);
    std::fflush(nullptr);
    _exit(iStatus);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Not enough parameters\n");
        std::printf("usage: UdpRouter ParentMSQID UdpRouter00 DbgLvl UDPRTR00\n");
        return 0;
    }
    vSleepMs(3);
    vVxDiagLog(DIAG_STATUS, "UdpRouter starting IFNAMSIZ=%d", 16);
    saltrune::iInstallSigPipeHandler();
    std::FILE* f = saltrune::pOpenServiceLog(argv[2]);
    if (!f) {
        // Nothing is registered yet, so this is the only trace of the failure.
        const int e = errno;
        const std::string sPath = saltrune::sServiceLogPath(argv[2]);
        std::fprintf(stderr, "UdpRouter: cannot open the start-up log %s: %s\n", sPath.c_str(), std::strerror(e));
        saltrune::vDiagFromArgs(argv[4], argv[3]);
        vVxDiagLog(DIAG_FATAL, "Cannot open the start-up log %s: %s", sPath.c_str(), std::strerror(e));
        return 1;
    }
    vSleepMs(50);
    vVxDiagLog(DIAG_STATUS, "UdpRouter Call ModStarter %d", 16);
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    vVxDiagLog(DIAG_STATUS, "UdpRouter from ModStarter %d", 16);
    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    _pDiagMask = _abDiagMask;
    vVxDiagLog(DIAG_STATUS, "UdpRouter call CfgUdp");

    static udprtr::Router r;
    const std::vector<uint8_t> raw = saltrune::vReadModuleConfig(fp, 64 * 1024);
    if (!udprtr::bConfigUdpRouter(raw.data(), raw.size(), r, f)) {
        std::fputs("Failed to configure UDP Router\n", f);
        vEnd(f, 1);
    }
    vVxDiagLog(DIAG_STATUS, "UdpRouter Configured");
    if (saltrune::iStartThread(CheckMessagesLocal) != 0) {
        std::fprintf(f, "Failed to start background thread: %s\n", std::strerror(errno));
        saltrune::iQueueRemove(_iMyMSQID);
        vEnd(f, 1);
    }
    const int rc = udprtr::iOpenUdpRouter(r, f);
    if (rc < 0) {
        std::fputs("Failed to open UDP Router\n", f);
        saltrune::iQueueRemove(_iMyMSQID);
        vEnd(f, 1);
    }
    std::fputs(rc == 0 ? "UDP Router opened\n" : "UDP Router is partially opened\n", f);
    std::fclose(f);

    // A socket that keeps failing would log every 10 ms.
    saltrune::DiagRate xRate_pipe("udprtr.pipe"), xRate_recv("udprtr.recv");
    while (!_fReconfigure) {
        // MSG_TRUNC: the length on the wire, so a cut datagram is seen.
        const ssize_t n = recvfrom(r.in.iSocket, r.packet.data(), udprtr::PACKET_MAX, MSG_TRUNC, nullptr, nullptr);
        if (saltrune::lUsedSignal) {
            saltrune::lUsedSignal = 0;
            saltrune::vDiagLogRated(xRate_pipe, DIAG_STATUS, "Detected SIGPIPE");
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            saltrune::vDiagLogRated(xRate_recv, DIAG_ERROR, "recvfrom call has failed (errno=%d)", errno);
            vSleepMs(10);  // a socket that keeps failing does not spin
            continue;
        }
        if (n == 0 || _fReconfigure) continue;
        const size_t uReal = static_cast<size_t>(n);
        const size_t uHeld = std::min(uReal, udprtr::PACKET_MAX);
        char sAddr[16];
        std::snprintf(sAddr, sizeof sAddr, "%s", r.cfg.acAddress);
        vVxDiagLog(DIAG_DISPLAY, "%d bytes received from %s (ip=%s, port=%d)", static_cast<int>(uHeld), r.in.acName,
                   sAddr, r.in.wPort);
        vVxDiagHex(DIAG_DUMP, r.packet.data(), static_cast<uint16_t>(uHeld));
        udprtr::vForward(r, uHeld, uReal, llMonoMs());
    }
    for (;;) vSleepMs(50);
}
