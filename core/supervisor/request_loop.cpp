#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "process_signals.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"
#include "supervisor.hpp"

namespace saltrune::core {

namespace {
constexpr int kEndLookMs = 1000;
}

void vLogChildDeaths() { xRootHealth().vCollect(); }

void vEndSupervisor() {
    if (_pMSQIDTbl) MSQID_Kill_Table(_pMSQIDTbl);
    iQueueRemove(_iMyMSQID);  // already gone after a termination signal
    _iMyMSQID = -1;
    if (iStopSignal()) vVxDiagLog(DIAG_DISPLAY, "Moltraze/Saltrune shutting down");
    std::fflush(nullptr);
    std::exit(0);
}

void vCheckStop() {
    if (iStopSignal()) vEndSupervisor();
}

void vRequestLoop(CoreState& st) {
    const ShellRunner run = [](const std::string& c) { return iRunShell(c); };
    for (;;) {
        // Bounded, so a child's end that lands just before the wait blocks
        // is still seen within the bound.
        const ssize_t n = lMsgRecvWithin(_iMyMSQID, _pMsg, MSG_TEXT_MAX, 0, kEndLookMs);
        const int err = errno;
        vLogChildDeaths();
        if (n < 0) {
            // A termination signal removes the queue, so both end up here.
            if (iStopSignal() || bQueueGone(err)) vEndSupervisor();
            vRecoverModules();
            continue;
        }
        vRecoverModules();
        vCheckStop();
        const int32_t iTo = _pMsg->iReplyId;
        const Served s = tServeRequest(_pMsg, static_cast<size_t>(n), st, run);
        if (s.bReconfigure) vReconfigure(_pMsg, static_cast<size_t>(n), st, iTo, run);
        if (s.uLen && iMsgSend(iTo, _pMsg, s.uLen) != 0)
            vVxDiagLog(DIAG_DUMP, "Reply 0x%x to queue %d lost: %m", _pMsg->uCmd, iTo);
        vCheckStop();
    }
}

}  // namespace saltrune::core
