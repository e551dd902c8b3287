// The start as a gateway module: registered and configured by the root's
// launcher through Module_Starter, the link on the board's serial port.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/sys_path.hpp"
#include "shell.hpp"

namespace saltrune::plc {

namespace {

constexpr size_t KAL_WAIT_TEXT_MAX = 64;

void vModuleSignal(int iSig) {
    vNoteSignal(iSig);
    // The starter's handler still reaps the children.
    if (iSig == SIGCHLD) Module_Starter_Signal_Handler(iSig);
}

void vInstall(int iSig, void (*pfn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = pfn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(iSig, &sa, nullptr);
}

[[noreturn]] void vEndStart(int iStatus) {
    iQueueRemove(_iMyMSQID);
    std::fflush(nullptr);
    _exit(iStatus);
}

void vKalWait() {
    std::FILE* fp = std::fopen(KAL_WAIT_FILE, "r");
    if (!fp) return;
    char text[KAL_WAIT_TEXT_MAX] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, fp);
    std::fclose(fp);
    const int s = iKalWaitSeconds({text, n});
    if (s > 0) {
        vVxDiagLog(DIAG_STATUS, "KalWait %d s", s);
        nap(1000L * s);
    }
}

}  // namespace

void vRunModule(int argc, char** argv) {
    PipeHandle = iOpenDebugFile(sSysPath(PLC_DEBUG_FILE), true);
    iCoreMSQID = 0;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    vInstall(SIGPIPE, vModuleSignal);
    vInstall(SIGCHLD, vModuleSignal);

    const std::vector<uint8_t> body = vReadModuleConfig(fp);
    ShellConfig c;
    if (!bReadShellConfig(body, c)) {
        vVxDiagLog(DIAG_FATAL, "Configuration of %zu bytes after its header cannot be read", body.size());
        vEndStart(1);
    }
    vApplyShellConfig(c);
    xTca().iMyMSQID = _iMyMSQID;
    // The fixed module-mode name: no number is put in.
    std::snprintf(_sMyKalName, sizeof _sMyKalName, "%s", "ITSK%x");

    const int fd = iVxOpenCom(static_cast<int>(c.uLinkPort));
    if (fd < 0) {
        std::printf("ERROR: could not open ObnPort %d", static_cast<int>(c.uLinkPort));
        vEndStart(255);
    }
    iVxObnConfig(fd, &c.xLinkSettings);
    xTca().link().iFd = fd;
    vKalWait();
    vCommonStart();
}

}  // namespace saltrune::plc
