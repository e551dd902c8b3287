// SaltruneChan: registers as ChannelNN at the root, launches the channel's
// Launch.conf with its own queue as parent and then serves the channel's
// name table on every message type. A module of the channel that ends
// without being asked to restarts the whole channel: its point database,
// masters and scan scheduler know each other by queue ids that a single
// restarted module would change.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel.hpp"
#include "module_health.hpp"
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
constexpr int kEndLookMs = 1000;   // bound of the serving wait
constexpr int kEndGraceMs = 500;   // SIGTERM to SIGKILL of the modules of a restart
constexpr int kExitGaveUp = 1;     // the channel's restarts of the minute are used up

std::string g_sLaunch;  // the channel's Launch.conf
std::string g_sName;    // the channel's name, from its file

core::ModuleHealth& xHealth() {
    static core::ModuleHealth health("Channel");
    return health;
}

void ChanSigHandler(int iSig) {
    if (iSig == SIGCHLD)
        core::vReapChildren();
    else
        core::vNoteStopSignal(iSig);
}

void vLogChildEnds() { xHealth().vCollect(); }

void vLaunch() {
    std::vector<char> path(g_sLaunch.size() + 1 + kLauncherRoom, 0);
    std::memcpy(path.data(), g_sLaunch.c_str(), g_sLaunch.size());
    iModuleLauncher(&_pChanTbl, path.data(), _iMyMSQID, &xHealth().ledger());
}

// A termination signal or the loss of the queue: the channel's modules go
// with it, since the root only signals the entries of its own table.
[[noreturn]] void vEndOnSignal(int iStatus = 0) {
    if (_pChanTbl) MSQID_Kill_Table(_pChanTbl);
    iQueueRemove(_iMyMSQID);
    if (const int sig = core::iStopSignal()) vVxDiagLog(DIAG_DISPLAY, "Channel%02d shutting down on signal %d", g_iChannel, sig);
    std::fflush(nullptr);
    std::exit(iStatus);
}

// CMD_TERMINATE with the guard: every module of the table is told to stop
// the way the root tells its own, then the channel ends.
[[noreturn]] void vStopChannel() {
    xHealth().vStopping();
    for (int k = 0;; ++k) {
        const MsqidEntry* e = MSQID_Index_Lookup(_pChanTbl, k);
        if (!e) break;
        vVxDiagLog(DIAG_DISPLAY, "TERMINATE %s @-%d", e->sName, e->iMsqid);
        if (core::eTerminateModule(e->sName, e->iMsqid, _iMyMSQID) == core::StopResult::Failed)
            vVxDiagLog(DIAG_ERROR, "TERMINATE to %s @-%d failed: %m", e->sName, e->iMsqid);
        usleep(kTerminateSpacingUs);
    }
    iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_DISPLAY, "Exiting");
    std::fflush(nullptr);
    std::exit(0);
}

// A module ended abnormally: the rest are ended and the channel is launched
// again, within the channel's restarts of the minute; past them the channel
// ends with an error, for the root to start it again or restart the unit.
void vRecover() {
    std::vector<core::EndedModule> ended = xHealth().aTakeAbnormal();
    if (ended.empty()) return;
    std::string names;
    for (const core::EndedModule& e : ended) names += (names.empty() ? "" : ", ") + e.m.sService;
    char key[16];
    std::snprintf(key, sizeof key, "Channel%02d", g_iChannel);
    if (!xHealth().bMayRestart(key)) {
        vVxDiagLog(DIAG_FATAL, "Channel%02d restarted %d times within a minute; ending for its launcher", g_iChannel,
                   xHealth().iPerMinute());
        vEndOnSignal(kExitGaveUp);
    }
    vVxDiagLog(DIAG_STATUS, "Channel%02d restarting its modules after the end of %s (%d of %d within a minute)",
               g_iChannel, names.c_str(), xHealth().iRestartsUsed(key), xHealth().iPerMinute());
    const std::vector<pid_t> rest = xHealth().ledger().aPids();
    xHealth().ledger().vClear();  // their ends are asked for
    vEndChildren(rest, kEndGraceMs);
    vLogChildEnds();
    MSQID_Table_Free(_pChanTbl);
    _pChanTbl = nullptr;
    vLaunch();
    vLogChildEnds();
}

// The launcher ends the process itself on a missing launch file; the queue
// must not outlive it. Forked children share the handler but not the pid.
pid_t g_ownPid = 0;
void vRemoveQueueAtExit() {
    if (getpid() == g_ownPid && _iMyMSQID >= 0) iQueueRemove(_iMyMSQID);
}

[[noreturn]] void vServe() {
    for (;;) {
        const ssize_t n = lMsgRecvWithin(_iMyMSQID, _pMsg, MSG_TEXT_MAX, 0, kEndLookMs);
        const int err = errno;
        vLogChildEnds();
        if (n < 0) {
            if (core::iStopSignal() || bQueueGone(err)) vEndOnSignal();
            vRecover();
            continue;
        }
        if (core::iStopSignal()) vEndOnSignal();
        vRecover();
        const int32_t iTo = _pMsg->iReplyId;
        const Served s = tServeChannel(_pMsg, static_cast<size_t>(n), _pChanTbl, g_sName);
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

    uint8_t body[ChannelRecord::SIZE] = {};
    ByteReader br(body, std::fread(body, 1, sizeof body, fp));
    ChannelRecord rec;
    if (!rec.bRead(br)) vVxDiagLog(DIAG_ERROR, "Channel file of %s ends before the channel name", argv[2]);
    const std::string name(rec.acName, strnlen(rec.acName, sizeof rec.acName));
    g_sName = name;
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
    g_sLaunch = sSysPath("/usr/saltrune/config/" + std::string(sub) + "/Launch.conf");
    vVxDiagLog(DIAG_STATUS, "Channel%02d <%s> launching %s", g_iChannel, name.c_str(), g_sLaunch.c_str());
    vLaunch();
    vLogChildEnds();

    vServe();
}
