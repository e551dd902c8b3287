// Signal handlers: each signal is noted in /tmp/saltrune/HcpLog; the stop
// signals remove the queue and end the process.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/msg.h>
#include <unistd.h>

#include "refresher_module.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"

namespace {

constexpr char HCP_LOG[] = "/tmp/saltrune/HcpLog";
constexpr size_t PATH_ROOM = 4096;

// Made before the handlers are installed: a handler may not allocate.
char g_sHcpLog[PATH_ROOM];
volatile sig_atomic_t g_fAlarm = 0;
volatile sig_atomic_t g_fPipe = 0;

void vInstall(int iSig, void (*pHandler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = pHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(iSig, &sa, nullptr);
}

}  // namespace

void HcpPr_Alarm_Handler(int) { g_fAlarm = 1; }

void HcpRbeServer_Signal_Handler(int iSig) {
    const int saved = errno;
    // The signal number at the start of the file, whatever it held; never
    // through a link planted in the shared folder.
    if (g_sHcpLog[0]) {
        const int fd = open(g_sHcpLog, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            const int32_t v = iSig;
            [[maybe_unused]] const ssize_t k = pwrite(fd, &v, sizeof v, 0);  // nothing to do about a failure here
            close(fd);
        }
    }
    switch (iSig) {
        case SIGTERM:
        case SIGINT:
        case SIGQUIT:
        case SIGHUP:
            if (_iMyMSQID >= 0) msgctl(_iMyMSQID, IPC_RMID, nullptr);
            _exit(0);
        case SIGPIPE:
            g_fPipe = 1;
            break;
        default:  // SIGIO
            break;
    }
    errno = saved;
}

void vInstallRefresherSignals() {
    const std::string path = saltrune::sSysPath(HCP_LOG);
    if (path.size() < sizeof g_sHcpLog) std::memcpy(g_sHcpLog, path.c_str(), path.size() + 1);
    vInstall(SIGALRM, HcpPr_Alarm_Handler);
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGIO, SIGPIPE, SIGHUP}) vInstall(s, HcpRbeServer_Signal_Handler);
}
