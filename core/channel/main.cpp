// SaltruneChan: registers as ChannelNN at the root, launches the channel's
// Launch.conf with its own queue as parent and then serves the channel's
// name table on every message type.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel.hpp"
#include "module_stop.hpp"
#include "process_signals.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/launcher.hpp"
#include "saltrune/module.hpp"
#include "saltrune/paths.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

using namespace saltrune;
using namespace saltrune::chan;

namespace {

uint8_t _abDiagMask[DIAG_MASK_BYTES];
MsqidTable* _pChanTbl = nullptr;
int g_iChannel = -1;

constexpr size_t kLauncherRoom = 9;  // the launcher appends "/*.*.cfg" to the path
constexpr useconds_t kTerminateSpacingUs = 20000;

void ChanSigHandler(int iSig) {
    if (iSig == SIGCHLD)
        core::vReapChildren();
    else
        core::vNoteStopSignal(iSig);
}

void vLogChildEnds() { core::vLogEndedChildren("Channel"); }

// A termination signal or the loss of the queue: the channel's modules go
// with it, since the root only signals the entries of its own table.
[[noreturn]] void vEndOnSignal() {
    if (_pChanTbl) MSQID_Kill_Table(_pChanTbl);
    iQueueRemove(_iMyMSQID);
    if (const int sig = core::iStopSignal()) vVxDiagLog(DIAG_FATAL, "Channel%02d shutting down on signal %d", g_iChannel, sig);
    std::fflush(nullptr);
    std::exit(0);
}

// CMD_TERMINATE with the guard: every module of the table is told to stop
// the way the root tells its own, then the channel ends.
[[noreturn]] void vStopChannel() {
    for (int k = 0;; ++k) {
        const MsqidEntry* e = MSQID_Index_Lookup(_pChanTbl, k);
        if (!e) break;
        vVxDiagLog(DIAG_STATUS, "TERMINATE %s @-%d", e->sName, e->iMsqid);
        if (core::eTerminateModule(e->sName, e->iMsqid, _iMyMSQID) == core::StopResult::Failed)
            vVxDiagLog(DIAG_ERROR, "TERMINATE to %s @-%d failed: %m", e->sName, e->iMsqid);
        usleep(kTerminateSpacingUs);
    }
    iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_STATUS, "Exiting");
    std::fflush(nullptr);
    std::exit(0);
}

// The launcher ends the process itself on a missing launch file; the queue
// must not outlive it. Forked children share the handler but not the pid.
pid_t g_ownPid = 0;
void vRemoveQueueAtExit() {
    if (getpid() == g_ownPid && _iMyMSQID >= 0) iQueueRemove(_iMyMSQID);
}

[[noreturn]] void vServe() {
    for (;;) {
        const ssize_t n = lMsgRecv(_iMyMSQID, _pMsg, MSG_TEXT_MAX, 0);
        vLogChildEnds();
        if (n < 0) {
            if (core::iStopSignal() || bQueueGone(errno)) vEndOnSignal();
            continue;
        }
        if (core::iStopSignal()) vEndOnSignal();
        const int32_t iTo = _pMsg->iReplyId;
        const Served s = tServeChannel(_pMsg, static_cast<size_t>(n), _pChanTbl);
        if (s.bStop) vStopChannel();
        if (s.uLen && iMsgSend(iTo, _pMsg, s.uLen) != 0)
            vVxDiagLog(DIAG_DUMP, "Reply 0x%x to queue %d lost: %m", _pMsg->uCmd, iTo);
    }
}

}  // namespace

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);

    char name[CHANNEL_NAME_SIZE + 1] = {};
    if (std::fread(name, 1, CHANNEL_NAME_SIZE, fp) != CHANNEL_NAME_SIZE)
        vVxDiagLog(DIAG_ERROR, "Channel file of %s ends before the channel name", argv[2]);
    std::fclose(fp);

    g_iChannel = iChannelNumber(argv[2]);
    if (g_iChannel < 0) {
        vVxDiagLog(DIAG_FATAL, "Service name %s is not ChannelNN; nothing launched", argv[2]);
        iQueueRemove(_iMyMSQID);
        return 1;
    }

    // A module that ends without answering its configuration request must
    // interrupt the launcher's wait, so SIGCHLD does not restart calls.
    g_ownPid = getpid();
    std::atexit(vRemoveQueueAtExit);
    core::vArmStopQueue(_iMyMSQID);
    core::vInstallHandler(ChanSigHandler, {SIGINT, SIGTERM, SIGQUIT, SIGCHLD});

    char sub[32];
    std::snprintf(sub, sizeof sub, "Channel%02d", g_iChannel);
    const std::string launch = sSysPath("/usr/saltrune/config/" + std::string(sub) + "/Launch.conf");
    vVxDiagLog(DIAG_STATUS, "Channel%02d <%s> launching %s", g_iChannel, name, launch.c_str());
    std::vector<char> path(launch.size() + 1 + kLauncherRoom, 0);
    std::memcpy(path.data(), launch.c_str(), launch.size());
    Module_Launcher(&_pChanTbl, path.data(), _iMyMSQID);
    vLogChildEnds();

    vServe();
}
