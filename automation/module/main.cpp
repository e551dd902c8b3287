// ReportProc: the automation processor module.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "handlers/generic_data.hpp"
#include "handlers/omni6.hpp"
#include "handlers/omni7.hpp"
#include "handlers/omni_archive.hpp"
#include "handlers/app2.hpp"
#include "handlers/timesync.hpp"
#include "handlers/heartbeat.hpp"
#include "handlers/mqtt_files.hpp"
#include "handlers/web_fetch.hpp"
#include "subs/json_decoder.hpp"
#include "subs/pbuf_decoder.hpp"
#include "subs/pbuf_nested.hpp"
#include "subs/topics.hpp"
#include "report/report_defs.hpp"
#include "report_delivery.hpp"
#include "report_forms.hpp"
#include "report_writer.hpp"
#include "text_source.hpp"
#include "scripts/custom_logic.hpp"
#include "xml_export.hpp"
#include "report_proc.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/sys_path.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.15 $";

namespace sa = saltrune::automation;

namespace {

uint8_t _abDiagMask[DIAG_MASK_BYTES];
// Past step 9 of the start-up SIGINT no longer ends the module.
std::atomic<bool> g_bStarted{false};
// Holds one signal number, 0 for none. A second signal before the main loop takes the first one
// out replaces it.
std::atomic<int> g_iSignal{0};
sa::AutomationContext* g_pCtx = nullptr;

// nanosleep writes the time left back into t, so a sleep cut short by a signal goes on for the
// rest instead of starting over. 4000 ms becomes 4 s and 0 ns.
void vNap(long lMs) {
    timespec t{lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Start-up handler: until g_bStarted is set, SIGINT waits 0.85 s, removes the module's queues and
// ends the process. System V queues outlive their process, so they have to be removed explicitly.
void vfMySigHandler(int iSig) {
    if (iSig == SIGCHLD) return;
    if (iSig == SIGINT && !g_bStarted.load()) {
        timespec t{0, 850000000L};
        nanosleep(&t, nullptr);
        saltrune::vRemovePrivateQueues();
        msgctl(_iMyMSQID, IPC_RMID, nullptr);
        _exit(0);
    }
}

void AlarmHandler(int iSig) {
    // SIGINT does nothing now and SIGPIPE fails the write instead.
    if (iSig == SIGINT || iSig == SIGPIPE) return;
    // Only the number is stored here; the main loop logs it, since formatting a log line inside a
    // signal handler could interrupt the same code half way.
    g_iSignal.store(iSig);
}

// Empty on purpose: with a handler installed SIGALRM interrupts a blocking call, while its default
// action would end the process.
void vOnAlarm(int) {}

void vInstall(int iSig, void (*fn)(int)) {
    struct sigaction act {};
    // sa_flags stays 0, without SA_RESTART, so a signal makes a slow system call return with EINTR
    // rather than resume.
    act.sa_handler = fn;
    sigemptyset(&act.sa_mask);
    sigaction(iSig, &act, nullptr);
}

void* pControlThread(void* arg) {
    (void)arg;
    saltrune::ControlHooks h = sa::xControlHooks([](ModuleMessage*) {
        // The flag parks the main loop at the top of its next pass, and the 5 s give a pass under
        // way time to get there before the queues disappear.
        _fReconfigure = 1;
        vNap(5000);
        // The main thread may still be in its pass (a long pace, a wait on
        // a peer, the start-up's sleeps): its mailboxes go here, not there.
        saltrune::vRemovePrivateQueues();
        saltrune::vNoteOwnQueueRemoval();
        saltrune::iQueueRemove(_iMyMSQID);
        vVxDiagLog(DIAG_STATUS, "Exiting");
        // _exit does not flush stdio buffers, so they are written out first.
        std::fflush(nullptr);
        _exit(0);
    });
    // No wait of the main thread takes type 4000: a reply put back would
    // only circle between this thread and the queue.
    h.strayReply = [](ModuleMessage* m, size_t uLen) {
        vVxDiagLog(DIAG_DUMP, "Stray reply 0x%x of %zu bytes on the control queue dropped", m->uCmd, uLen);
    };
    // Static, so that the service and the hooks moved into it live as long as the process.
    static const saltrune::ControlService svc(std::move(h));
    svc.vRun(false);
}

// Hands a failure on as a negative id; vSetupSubscriptions takes only ids above 0 as a mailbox.
int32_t lOpenPrivateQueue(int32_t lKey) {
    const int q = saltrune::iPrivateQueueCreate(static_cast<key_t>(lKey));
    if (q < 0) vVxDiagLog(DIAG_STATUS, "ERROR: private queue 0x%x: %m", lKey);
    return q;
}

}  // namespace

int main(int argc, char** argv) {
    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    // The mask is cleared and hooked up before Module_Starter and the first log call.
    _pDiagMask = _abDiagMask;
    // Four arguments are needed after the program name, which is itself counted in argc.
    if (argc < 5) {
        std::printf("usage: ReportProc ParentMSQID ServiceName DebugLevel LogName\n");
        return 0;
    }
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    const std::vector<uint8_t> body = saltrune::vReadModuleConfig(fp);
    vInstall(SIGINT, vfMySigHandler);
    vInstall(SIGCHLD, vfMySigHandler);
    mkdir(saltrune::sSysPath("/tmp/sdcard1/unique").c_str(), 0777);

    // Static because g_pCtx, the control thread and the report callback refer to it beyond any one
    // call.
    static sa::AutomationContext ctx;
    g_pCtx = &ctx;
    ctx.pMsg = _pMsg;
    sa::vReadChannelNames(ctx, saltrune::sSysPath("/usr/saltrune/config"));
    // An empty body skips the load, which leaves the row table without entries, and the module
    // still starts.
    if (!body.empty()) sa::vLoadConfig(ctx, body);
    sa::vReadIdentity(ctx);

    // From here on SIGINT no longer ends the module; SIGCHLD keeps the start-up handler, which
    // ignores it.
    vInstall(SIGINT, AlarmHandler);
    vInstall(SIGIO, AlarmHandler);
    vInstall(SIGPIPE, AlarmHandler);
    vInstall(SIGALRM, vOnAlarm);
    g_bStarted.store(true);
    vVxDiagLog(DIAG_STATUS, "Report-Process (FlowData, TimeSync, HeartBeat, CustomLogic started");
    // Started before the long sleeps below, so control commands have a reader during the rest of
    // the start-up.
    if (saltrune::iStartThread(pControlThread, 4 * CONTROL_THREAD_STACK, &ctx) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        saltrune::vRemovePrivateQueues();
        saltrune::vNoteOwnQueueRemoval();
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    vNap(4000);
    for (int ch = 0; ch < 16; ++ch) {
        char name[16];
        std::snprintf(name, sizeof name, "Channel%02d", ch);
        const int32_t q = MSQID_Find_Root(name);
        // A channel without a root queue is kept as -1, so one test for a positive id is enough.
        ctx.alChanQid[ch] = q > 0 ? q : -1;
    }

    static sa::ReportList reports;
    ctx.pReports = &reports;
    sa::ReportIdentity id;
    id.sGateName = ctx.sGateName;
    id.lGateNumber = ctx.lGateNumber;
    id.sSerial = ctx.sSerial;
    id.sEth0 = ctx.sEth0;
    id.sGroup = ctx.sGroup;
    // The configured folder is a path of the unit's own file system.
    id.sDirectory = saltrune::sSysPath(ctx.sDirectory);
    // Indexes outside the channel table give an empty name instead of reading past it.
    id.fnChannelName = [](int c) { return c >= 0 && c < sa::CHANNELS ? std::string(g_pCtx->asChanNames[c]) : std::string(); };
    // The text-file source on top of the report forms and delivery.
    struct UnitHooks : sa::FormHooks {
        void vTextSource(sa::ReportRun& r) override { sa::vTextFileReport(r, *this); }
    };
    static UnitHooks reportHooks;
    // Reports, hooks and writer are static because the callback below uses the writer, without
    // capturing it, long after this point.
    static sa::ReportWriter writer(reports, id, &reportHooks);
    ctx.fnGenerateReport = [](sa::AutomationContext& c, ::AutomationRow& row, sa::RtuEntry& e) {
        return writer.vGenerateReport(c, row, e);
    };
    sa::ModuleHooks hooks;
    // Handlers are keyed by row type; vRowPhase looks a row's type up here and passes over types
    // without an entry.
    hooks.handlers[99] = sa::vCustomLogic;
    hooks.handlers[51] = sa::vGeneric_Data;
    hooks.handlers[sa::OMNI_ARCHIVE_TYPE] = sa::vOmni_Archive;
    hooks.handlers[sa::OMNI7_BATCH_TYPE] = sa::vOmni7_Batch;
    hooks.handlers[sa::OMNI7_SNAP_TYPE] = sa::vOmni7_Snap;
    for (int32_t t = sa::OMNI7_ALARM_FIRST; t <= sa::OMNI7_ALARM_LAST; ++t) hooks.handlers[t] = sa::vOmni7_Alarm;
    hooks.handlers[sa::OMNI6_BATCH_TYPE] = sa::vOmni6_Batch;
    for (int32_t t = sa::OMNI6_MISC_FIRST; t <= sa::OMNI6_MISC_LAST; ++t) hooks.handlers[t] = sa::vOmni6_Misc;
    hooks.handlers[95] = sa::vOmni_TimeSync;
    hooks.handlers[96] = sa::vOmni_TimeSync;
    hooks.handlers[98] = sa::vOmni_TimeSync;
    hooks.handlers[97] = sa::vDF1_TimeSync;
    hooks.handlers[4] = sa::vApp2_Archive;
    hooks.handlers[42] = sa::vApp2_Quality;
    hooks.handlers[43] = sa::vApp2_Quality;
    hooks.handlers[32] = sa::vApp2_Events;
    hooks.handlers[sa::HEARTBEAT_TYPE] = sa::vHeartbeat_Monitor;
    hooks.handlers[sa::WEB_DAILY_TYPE] = sa::vZarudu_Web;
    hooks.handlers[sa::WEB_GAP_TYPE] = sa::vZarudu_Web;
    hooks.handlers[sa::MQTT_FILES_TYPE] = sa::vMQTT_Files;
    // Decoders run only from vSubscriptionPhase, when a subscribed payload is waiting, and not in
    // the row phase.
    hooks.decoders[sa::PBUF_ROW_TYPE] = sa::vGooglePBuf;
    hooks.decoders[sa::PBUF_NESTED_ROW_TYPE] = sa::vGooglePBufV2;
    hooks.decoders[sa::JSON_ROW_TYPE] = sa::vJSON_SubScr;
    hooks.buildSubscribe = sa::bBuildSubscribe;
    hooks.findRoot = [](const char* s) { return MSQID_Find_Root(s); };
    hooks.openPrivateQueue = lOpenPrivateQueue;
    // Rows come first: they create the RTU and report entries that the system status lookup and
    // the subscriptions rely on.
    sa::vSetupRows(ctx, hooks);
    sa::vSetupSysStatus(ctx);
    sa::vExportXmlTemplates(ctx);

    vVxDiagLog(DIAG_STATUS, "ZZZZZZZzzzzzzzzzzzzzzz Sleeping 25 sec zzzzzz");
    vNap(25000);
    const std::string timesync = saltrune::sSysPath("/tmp/saltrune/timesync");
    sa::vReadTimeSync(ctx, timesync);
    sa::vSetupSubscriptions(ctx, hooks);

    for (;;) {
        saltrune::vDrainSignalLog();
        // exchange reads and clears in one step, so a signal arriving in between is kept for the
        // next pass.
        if (const int s = g_iSignal.exchange(0)) vVxDiagLog(DIAG_STATUS, "Handling Signal %d", s);
        if (_fReconfigure) {
            vVxDiagLog(DIAG_STATUS, "ReportProcess is halted XmlMaster(%d)", ctx.wXmlMaster);
            // Entry 0 is the flag for open mailboxes, not a queue, so the removal starts at 1.
            // After it the loop only naps until the control thread ends the process.
            for (int s = 1; s <= 7; ++s)
                if (ctx.alSubQids[s] > 0) {
                    saltrune::iPrivateQueueRemove(ctx.alSubQids[s]);
                    ctx.alSubQids[s] = 0;
                }
            for (;;) vNap(280);
        }
        // A pace of 1500 ms becomes 1 s and 500001000 ns; the extra 1000 ns keep a short sleep
        // even at pace 0. A signal merely starts the pass early.
        timespec t{static_cast<time_t>(ctx.uPace / 1000), static_cast<long>(ctx.uPace % 1000) * 1000000L + 1000L};
        nanosleep(&t, nullptr);
        sa::vSubscriptionPhase(ctx, hooks);
        // Read again only while the file was seen without its good mark; state 2 ends the polling.
        if (ctx.wTimeSyncFile == 1) sa::vReadTimeSync(ctx, timesync);
        sa::vOutputChecks(ctx);
        // Runs after the output checks, which zero the id of a vanished queue, and before the
        // rows, so a client that is back already serves this pass.
        sa::vFollowClients(ctx, hooks);
        sa::vRowPhase(ctx, hooks);
    }
}
