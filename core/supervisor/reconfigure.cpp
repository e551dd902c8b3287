#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "module_stop.hpp"
#include "process_signals.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "supervisor.hpp"

namespace saltrune::core {

namespace {

constexpr size_t kWatchdogAnswerLimit = 512;
constexpr int kTerminateSpacingMs = 20;

// Sleeps the whole time even when child ends interrupt it.
void vPauseMs(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The shell command after the guard word, when it ends inside the message.
bool bCommandText(const ModuleMessage* m, size_t uLen, std::string& s) {
    ByteReader r = m->received(uLen);
    r.bSkip(4);
    const std::string_view v = r.sCString();
    if (!r.bOk()) return false;
    s.assign(v);
    return true;
}

// Step 4: every module of the table but the watchdog is told to stop.
// Returns the watchdog's queue.
int32_t iStopModules(std::FILE* fpChildren, int32_t iRequester) {
    int32_t iWdog = iRequester;
    for (int k = 0;; ++k) {
        const MsqidEntry* e = MSQID_Index_Lookup(_pMSQIDTbl, k);
        if (!e) break;
        if (std::strstr(e->sName, "Watchdog")) {
            if (e->iMsqid != iRequester) {
                vVxDiagLog(DIAG_STATUS, "Watchdog did not cause Reconfig");
                iWdog = e->iMsqid;
            }
            vVxDiagLog(DIAG_DISPLAY, "Skipping WDOG first pass @ %d", iWdog);
            continue;
        }
        if (fpChildren) std::fprintf(fpChildren, "..Killing %s @ %d..\n", e->sName, e->iMsqid);
        vVxDiagLog(DIAG_DISPLAY, "TERMINATE %s @-%d", e->sName, e->iMsqid);
        // A module that ended on its own (a TCP connection whose host left)
        // leaves its name behind with its queue gone: nothing to stop there.
        if (eTerminateModule(e->sName, e->iMsqid, _iMyMSQID) == StopResult::Failed && !bQueueGone(errno)) {
            std::printf("ERROR %s : %m\n", e->sName);
            std::fflush(stdout);
        }
        vPauseMs(kTerminateSpacingMs);
        vCheckStop();
    }
    return iWdog;
}

void vSendWatchdogTerminate(int32_t iWdog) {
    ModuleMessage t;
    std::memset(&t, 0, MSG_BUFFER_SIZE);
    const size_t uSend = control::uTerminateRequest(t, MT_WATCHDOG, _iMyMSQID);
    if (iMsgSend(iWdog, &t, uSend) != 0) vVxDiagLog(DIAG_ERROR, "TERMINATE to WDog @-%d failed: %m", iWdog);
    vVxDiagLog(DIAG_DISPLAY, "Send TERMINATE to WDog @-%d", iWdog);
}

// Step 10: only the watchdog's own stop answer ends the wait.
[[noreturn]] void vAwaitWatchdog(int32_t iWdog, const ShellRunner& run) {
    for (;;) {
        const ssize_t n = lMsgRecv(_iMyMSQID, _pMsg, kWatchdogAnswerLimit, MT_MAIN_LOOP);
        vLogChildDeaths();
        if (n < 0) {
            if (iStopSignal() || bQueueGone(errno)) vEndSupervisor();
            continue;
        }
        vCheckStop();
        if (!bWatchdogAnswer(_pMsg, static_cast<size_t>(n), iWdog)) {
            vVxDiagLog(DIAG_STATUS, "Discarded 0x%x from %d while waiting on the watchdog", _pMsg->uCmd,
                       _pMsg->iReplyId);
            continue;
        }
        std::string cmd;
        if (!bCommandText(_pMsg, static_cast<size_t>(n), cmd))
            vVxDiagLog(DIAG_ERROR, "Watchdog answer without an ended command text; nothing run");
        else if (!cmd.empty())
            run(cmd);
        iQueueRemove(_iMyMSQID);
        _iMyMSQID = -1;
        MSQID_Free_Buffer(_pMsg);
        _pMsg = nullptr;
        std::fflush(nullptr);
        std::exit(0);
    }
}

}  // namespace

bool bWatchdogAnswer(const ModuleMessage* m, size_t uLen, int32_t iWdog) {
    return uLen >= MSG_HEAD_LEN + 4 && m->iReplyId == iWdog && m->uCmd == CMD_TERMINATE &&
           static_cast<uint32_t>(m->iWord0()) == TERMINATE_MAGIC;
}

void vReconfigure(const ModuleMessage* m, size_t uLen, const CoreState& st, int32_t iRequester,
                  const ShellRunner& run) {
    // Every module's end from here on was asked for.
    xRootHealth().vStopping();
    std::string cmd;
    if (bCommandText(m, uLen, cmd)) {
        vVxDiagLog(DIAG_DISPLAY, "WatchDog Cmd1=<%s>", cmd.c_str());
        if (!cmd.empty()) run(cmd);
    } else {
        vVxDiagLog(DIAG_FATAL, "WatchDog Cmd1 without an ended command text; nothing run");
    }
    vCheckStop();

    std::FILE* fpChildren = std::fopen(sSysPath("/tmp/saltrune/Children.txt").c_str(), "w");
    const int32_t iWdog = iStopModules(fpChildren, iRequester);
    if (fpChildren) std::fflush(fpChildren);

    vRemovePortSemaphores(st.uPortResources);
    if (fpChildren) {
        std::fputs("Calling Start\n", fpChildren);
        std::fclose(fpChildren);
    }
    vCheckStop();

    // A shutdown in progress must not bring the system back up.
    if (access(sSysPath("/tmp/saltrune/shutdown").c_str(), F_OK) != 0) run("start");

    vSendWatchdogTerminate(iWdog);
    vAwaitWatchdog(iWdog, run);
}

}  // namespace saltrune::core
