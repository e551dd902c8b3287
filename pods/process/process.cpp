// PodMaster's start-up: the module start, its signals, the channel from the
// log name, the control thread and buffers, then the request loop.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune::pod {

namespace {

// Both log names carry six letters before the channel's two digits.
constexpr size_t kLogNamePrefix = 6;
// The internal master's log name starts so ("INTQRY%02d"); the null master's does not.
constexpr char kInternalMark[] = "INTQ";

// Only interrupts a blocking wait, which then repeats or fails.
void VirtM_Alarm_Handler(int) {}

[[noreturn]] void vFail(const char* sWhat) {
    iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_FATAL, "%s", sWhat);
    std::fflush(nullptr);
    _exit(1);
}

void vInstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = VirtM_Alarm_Handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGIO, SIGALRM, SIGCHLD}) sigaction(sig, &sa, nullptr);
}

}  // namespace

int32_t lChannelOfLogName(const char* sLogName) {
    if (!sLogName || std::strlen(sLogName) <= kLogNamePrefix) return 0;
    return static_cast<int32_t>(std::strtol(sLogName + kLogNamePrefix, nullptr, 10));
}

void vPodMain(int argc, char** argv) {
    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    _pDiagMask = _abDiagMask;
    _pRtuList = nullptr;
    Module_Starter(argc, argv, nullptr);  // ends the process on bad arguments
    vInstallSignals();
    _iParentMSQID = static_cast<int32_t>(std::strtol(argv[1], nullptr, 10));
    _lMyChannel = lChannelOfLogName(argv[4]);
    _bInternalMaster = std::strstr(argv[4], kInternalMark) != nullptr;
    vVxDiagLog(DIAG_STATUS, "Virtual master protocol started");
    if (iStartThread(pControlThread, CONTROL_THREAD_STACK) != 0) vFail("Failed to start background thread.");
    _pBfr = MSQID_Get_Buffer();
    if (!_pBfr) vFail("Could not obtain message buffer: %m");
    _pSave = MSQID_Get_Buffer();
    if (!_pSave) vFail("Could not obtain quality message buffer: %m");
    while (__atomic_load_n(&_iRspMSQID, __ATOMIC_ACQUIRE) == -1) usleep(1000);
    vInitBreakpoints();
    vBuildPodDispatch();
    vRequestLoop();
}

}  // namespace saltrune::pod
