// The stand-alone PLC: set up from the command line, the link on a
// terminal line, no registration at the root.
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/serial/start_comm.hpp"
#include "saltrune/sys_path.hpp"
#include "shell.hpp"

namespace saltrune::plc {

namespace {

constexpr char TTY_PREFIX[] = "/dev/ttyS";
constexpr char STARTING[] = "STARTING";
constexpr size_t KAL_PORTS_TEXT_MAX = 64 * 1024;

void vStandaloneSignal(int iSig) { vNoteSignal(iSig); }

void vDebugLine(const char* sLine) { vCommDbg(1, 1, sLine); }

std::string sReadSmallFile(const char* sPath, size_t uMax, bool& bOpened) {
    std::string s;
    std::FILE* fp = std::fopen(sPath, "r");
    bOpened = fp != nullptr;
    if (!fp) return s;
    char buf[4096];
    size_t n = 0;
    while (s.size() < uMax && (n = std::fread(buf, 1, std::min(sizeof buf, uMax - s.size()), fp)) > 0) s.append(buf, n);
    std::fclose(fp);
    return s;
}

}  // namespace

void vRunStandalone(int argc, char** argv) {
    std::string out;
    const StandaloneOptions o = xParseOptions(argc, argv, static_cast<int32_t>(getpid()), out);
    std::fputs(out.c_str(), stdout);
    dbgflg = o.bDebug;

    Tca& t = xTca();
    std::snprintf(t.acAppName, sizeof t.acAppName, "%s", o.sAppName.c_str());
    t.uChannel = o.uChannel;
    t.uCircuit = o.uCircuit;
    _lSegChannel = o.uChannel;
    t.link().uRtuAddr = o.uRtuAddr;
    t.link().uPort = 0;

    PipeHandle = iOpenDebugFile(sSysPath(o.sDebugFile), false);
    std::printf("%s=%d\n", o.sDebugFile.c_str(), PipeHandle);
    std::fflush(stdout);

    // The test is on the name as given; the open goes through the fixed paths.
    if (o.sDevice.rfind(TTY_PREFIX, 0) == 0) {
        termios old{};
        const std::string sPath = sSysPath(o.sDevice);
        const int fd = startcomm(sPath.c_str(), o.iBaud, o.iParity, o.iBits, old, o.bDebug);
        if (fd < 0) {
            if (dbgflg) vMyDiagLog(0, 1, "ERROR opening %s ", o.sDevice.c_str());
            std::fflush(nullptr);
            _exit(255);
        }
        vxblktx(fd, reinterpret_cast<const uint8_t*>(STARTING), sizeof STARTING - 1, vDebugLine);
        // The link is polled once a cycle: a read that waited its 0.1 s for
        // bytes on a quiet line would hold every cycle (and every frame of
        // a download) that long.
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        t.link().iFd = fd;
    }

    _pMsg = MSQID_Get_Buffer();
    _lDiagLevel = DIAG_STATUS;
    vVxDiagSet(DIAG_STATUS);

    const int q = iQueueCreate(static_cast<key_t>(getpid()));
    if (q < 0) {
        // Without its queue the PLC could neither be asked nor stopped.
        std::printf("Could not get MyMSQID");
        std::fflush(nullptr);
        _exit(255);
    }
    _iMyMSQID = q;
    t.iMyMSQID = q;
    if (dbgflg) std::printf("\nMsqID (msgget)=%d PID=%d\n", q, static_cast<int>(getpid()));

    std::FILE* fp = std::fopen(CORE_MSQID_FILE, "r");
    if (fp) {
        unsigned v = 0;
        iCoreMSQID = std::fscanf(fp, "%x", &v) == 1 && v <= INT32_MAX ? static_cast<int32_t>(v) : -1;
        std::fclose(fp);
        if (dbgflg) std::printf("CoreMSQID=%x\n", static_cast<unsigned>(iCoreMSQID));
    } else {
        iCoreMSQID = -1;
        if (dbgflg) std::printf("ERROR opening CoreMSQID");
    }
    std::fflush(stdout);

    struct sigaction sa {};
    sa.sa_handler = vStandaloneSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGABRT, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);

    const int k = std::snprintf(_sMyKalName, sizeof _sMyKalName, "ITSK%02d", static_cast<int>(o.uChannel));
    if (k >= static_cast<int>(sizeof _sMyKalName)) std::printf("\nLink name cut to %s ", _sMyKalName);
    _sDiagName = _sMyKalName;
    vVxDiagInit(_sMyKalName);
    _lDiagLevel = DIAG_STATUS;
    vVxDiagSet(DIAG_STATUS);

    bool bOpened = false;
    const std::string sPorts = sReadSmallFile(KAL_PORTS_FILE, KAL_PORTS_TEXT_MAX, bOpened);
    if (bOpened) {
        std::string notes;
        vSetKalPorts(vReadKalPorts(sPorts, notes));
        if (!notes.empty()) vVxDiagLog(DIAG_ERROR, "%s", notes.c_str());
    }
    vCommonStart();
}

}  // namespace saltrune::plc
