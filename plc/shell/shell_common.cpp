// The steps after either start: the tables for the kernel and the library,
// the control thread, the discovery of the other modules, the OS layer's
// wiring, and then the kernel's main loop on the main thread.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <unistd.h>

#include "kernel.hpp"
#include "mail_link_port.hpp"
#include "messaging.hpp"
#include "pub_in_que.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/serial/serial.hpp"
#include "shell.hpp"
#include "spaces.hpp"

namespace saltrune::plc {

namespace {

constexpr long DISCOVERY_DELAY_MS = 3000;  // the other modules register meanwhile
constexpr char MQTT_CLIENT[] = "MqttLegacyClient";

std::atomic<int> g_aNoted[NSIG];

// The main thread says what the handlers noted (they must not log).
void vReportSignals() {
    for (int s = 1; s < NSIG; ++s) {
        if (g_aNoted[s].exchange(0) == 0) continue;
        if (s == SIGPIPE) vVxDiagLog(DIAG_STATUS, "Detected SIGPIPE");
        else if (s == SIGCHLD) vVxDiagLog(DIAG_STATUS, "Detected SIGCHLD");
        else vVxDiagLog(DIAG_STATUS, "Detected signal %d", s);
    }
}

void vPollQueue() {
    vReportSignals();
    vPollSubscriptions();
}

// A look-up with its bound; *pbSilent is set when the asked queue gave no
// answer at all within it, so the rest of its look-ups are not waited for.
int32_t lAsk(int32_t iQueue, const char* sName, long lType, bool& bSilent) {
    // A stop under way frees the tables: nothing more goes into them.
    if (bSilent || iQueue < 0 || _fReconfigure) return -1;
    errno = 0;
    const int32_t r = MyMSQID_Find_Local(iQueue, sName, lType);
    if (r < 0 && errno == ETIMEDOUT) {
        bSilent = true;
        vVxDiagLog(DIAG_ERROR, "No answer from queue %d to the look-up of %s; its other look-ups skipped", iQueue,
                   sName);
    }
    return r;
}

void vStoreFound(MsqidTable* t, const char* sName, int32_t q, bool bDebugLine) {
    if (_fReconfigure) return;
    if (MSQID_Store_Entry(t, sName, q) != 0) {
        vVxDiagLog(DIAG_ERROR, "Queue table full: %s = %x not kept", sName, static_cast<unsigned>(q));
        return;
    }
    if (bDebugLine) vMyDiagLog(1, 1, "Discovered %s = %x", sName, static_cast<unsigned>(q));
}

void vDiscover() {
    const int32_t iRoot = MSQID_Get_Root();
    bool bRootSilent = false;
    int32_t aChan[DISCOVER_CHANNELS];
    char name[MSQID_NAME_SIZE];
    for (int ch = 0; ch < DISCOVER_CHANNELS; ++ch) {
        std::snprintf(name, sizeof name, "Channel%02d", ch);
        aChan[ch] = lAsk(iRoot, name, MT_FIND_NAME, bRootSilent);
        if (aChan[ch] < 0) continue;
        vStoreFound(pChanQ, name, aChan[ch], false);
        vVxDiagLog(DIAG_STATUS, "Discovered Channel%02d = %x", ch, static_cast<unsigned>(aChan[ch]));
    }
    const int32_t iMqtt = lAsk(iRoot, MQTT_CLIENT, MT_FIND_NAME, bRootSilent);
    if (iMqtt >= 0) {
        vStoreFound(pChanQ, MQTT_CLIENT, iMqtt, false);
        vVxDiagLog(DIAG_STATUS, "Discovered MqttLegacyClient @ %d", iMqtt);
        if (fPubInQue_Create(PUB_IN_QUE_SLOTS) != 0) vVxDiagLog(DIAG_ERROR, "No subscription input queue");
    }
    bool aSilent[DISCOVER_CHANNELS] = {};
    // Kept under the asked name and the channel ("DBM03", "SCAN03").
    struct {
        const char* sAsk;
        MsqidTable* pTable;
    } const steps[] = {{"DBM", pRtdbQ}, {"SCAN", pScanQ}};
    for (const auto& st : steps)
        for (int ch = 0; ch < DISCOVER_CHANNELS; ++ch) {
            const int32_t q = lAsk(aChan[ch], st.sAsk, MT_FIND_CHANNEL_NAME, aSilent[ch]);
            if (q < 0) continue;
            std::snprintf(name, sizeof name, "%s%02d", st.sAsk, ch);
            vStoreFound(st.pTable, name, q, true);
        }
    for (int ch = 0; ch < DISCOVER_CHANNELS; ++ch) {
        int iFound = 0;
        for (int rtu = 0; rtu < DISCOVER_RTUS && iFound < DISCOVER_RTUS && !aSilent[ch] && aChan[ch] >= 0; ++rtu) {
            char ask[MSQID_NAME_SIZE];
            std::snprintf(ask, sizeof ask, "Rtu%05d", rtu);
            const int32_t q = lAsk(aChan[ch], ask, MT_FIND_CHANNEL_NAME, aSilent[ch]);
            if (q < 0) continue;
            ++iFound;
            std::snprintf(name, sizeof name, "Rtu%02d%05d", ch, rtu);
            vStoreFound(pProtQ, name, q, true);
        }
    }
}

void vWireOsLayer() {
    OsHooks& h = xOsHooks();
    h.vDebug = vCommDbg;
    h.lRootCommand = lRequestSystemCmd;
    h.vPollQueue = vPollQueue;
}

}  // namespace

void vNoteSignal(int iSig) {
    if (iSig > 0 && iSig < NSIG) g_aNoted[iSig].store(1);
}

void vCommonStart() {
    Tca& t = xTca();
    vWireOsLayer();
    vSetSpaceBase(t.uChannel, t.uCircuit);
    if (t.uChannel > 99 || t.uCircuit > 99)
        vVxDiagLog(DIAG_ERROR, "Channel %u or circuit %u has more than two digits; base name %.*s", t.uChannel,
                   t.uCircuit, static_cast<int>(sSpaceBase().size()), sSpaceBase().data());
    KalBaseEntry* pBase = pKalBaseStorage();
    pBase[0] = KalBaseEntry{};
    pBase[0].uRtuAddr = static_cast<uint16_t>(t.link().uRtuAddr & 0xFF);
    std::snprintf(pBase[0].acBase, sizeof pBase[0].acBase, "%.*s", static_cast<int>(sSpaceBase().size()),
                  sSpaceBase().data());
    _pKalBaseTbl = pBase;

    pthread_t th;
    const int rc = pthread_create(&th, nullptr, CheckMessagesLocal, nullptr);
    if (rc != 0) {
        errno = rc;
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread: %m");
        iQueueRemove(_iMyMSQID);
        std::fflush(nullptr);
        _exit(0);
    }
    pthread_detach(th);

    pChanQ = MSQID_Table_Init(CHAN_Q_ENTRIES);
    pScanQ = MSQID_Table_Init(SCAN_Q_ENTRIES);
    pRtdbQ = MSQID_Table_Init(RTDB_Q_ENTRIES);
    pProtQ = MSQID_Table_Init(PROT_Q_ENTRIES);
    nap(DISCOVERY_DELAY_MS);
    if (iCoreMSQID != -1) vDiscover();

    if (t.link().iFd >= 0) iVxRxFlsh(t.link().iFd);
    _KalRtuAddr = static_cast<uint8_t>(t.link().uRtuAddr & 0xFF);

    // The kernel's tables are large: on the heap, not the main stack.
    auto pKernel = std::make_unique<Kernel>();
    pKernel->vSetRtuAddr(_KalRtuAddr);
    MailLinkPort port;
    pKernel->kal_main(1, _sMyKalName, &port);

    // Only when the kernel cannot make its system space.
    iQueueRemove(_iMyMSQID);
    if (PipeHandle > 0) {
        vMyDiagLog(1, 1, "RuvirAri (%d) Stopping ", static_cast<int>(getpid()));
        vCloseDebugFile();
    }
    std::fflush(nullptr);
    _exit(1);
}

}  // namespace saltrune::plc
