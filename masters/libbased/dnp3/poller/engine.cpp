// DnpPoller's engine description: the 84-byte parameter block (the DNP3
// block as extension), serial and TCP circuits that carry no skeleton
// traffic (the layer's target hooks own the line), 20-byte poll records;
// the channel from the first RTU file and one layer session per RTU.
#include <csignal>
#include <cstring>
#include <new>
#include <unistd.h>

#include "alarm.hpp"
#include "dnp_poller.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"

namespace master::dnp {

DnpChannelContext* _pDnpCfg = nullptr;
DkChannel* _pChannel = nullptr;

namespace {

DkAppl* g_pAppl = nullptr;

bool bPollView(const uint8_t* p, PollView& out) {
    saltrune::ByteReader r(p, cfg::PollRecord::SIZE);
    cfg::PollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = 0;
    out.lCount = 0;
    return true;
}

// The first RTU's circuit becomes the one channel.
bool bOpenChannel(RtuNode* pRtu) {
    auto* ctx = new (std::nothrow) DnpChannelContext;
    if (!ctx) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Failed to allocate DNP_CONFIG structure: %m");
        return false;
    }
    ctx->lCircuitType = pRtu->lCircuitType;
    ctx->pLink = pChannelLink(pRtu->lCircuitType);
    ctx->serial = pRtu->serial;
    ctx->tcp = pRtu->tcp;
    DkChnlConfig c;
    DkTprtConfig t;
    DkLinkConfig l;
    DkPhysConfig ph;
    dkchnl_initConfig(&c, &t, &l, &ph);
    c.ulChannelResponseTimeout = 60000;
    DkTargConfig targ{};
    _pChannel = dkchnl_openChannel(g_pAppl, &c, &t, &l, &ph, ctx, &targ);
    if (!_pChannel) {
        delete ctx;
        return false;
    }
    _pDnpCfg = ctx;
    if (!bStartReceive(ctx)) {
        vVxDiagLog(DIAG_FATAL, "Failed to start recieve thread.");
        return false;
    }
    return true;
}

void* pNewState(RtuNode* pRtu) {
    auto* n = new (std::nothrow) DnpRtuNode;
    if (!n) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Failed to allocate RTU structure: %m");
        return nullptr;
    }
    n->pRtu = pRtu;
    saltrune::ByteReader r(pRtu->pParams + EXTENSION_AT, cfg::Extension::SIZE);
    n->ext.bRead(r);
    if (pRtu->params.uFlags & cfg::FLAG_LINUX_3XX) _fLinux3xx = true;
    if (!_pChannel && !bOpenChannel(pRtu)) {
        delete n;
        return nullptr;
    }
    mdksesn_initConfig(&n->sesn);
    n->sesn.source = static_cast<uint16_t>(n->ext.uMasterAddress);
    n->sesn.destination = static_cast<uint16_t>(pRtu->lAddress);
    n->sesn.linkStatusPeriod = n->ext.uLinkConfirmTime;
    n->sesn.active = true;
    n->sesn.autoRequestMask = n->ext.wSessionFlags;
    n->sesn.defaultResponseTimeout = static_cast<uint32_t>(pRtu->params.lTimeout > 0 ? pRtu->params.lTimeout : 5000);
    const uint32_t uFlagsWord = static_cast<uint32_t>(n->ext.wSessionFlags) << 16 | n->ext.wUnused;
    // A configuration line: below the default level.
    vVxDiagLog(DIAG_DISPLAY, "IIN Flags=0x%x (Only One Circuit Allowed)", uFlagsWord);
    n->pSession = mdksesn_openSession(_pChannel, &n->sesn, n);
    if (!n->pSession) {
        delete n;
        return nullptr;
    }
    mdksesn_setUnsolUserCallback(n->pSession, UnsolCbk, n);
    return n;
}

const CircuitChoice kCircuits[] = {
    {CIRCUIT_SERIAL, &kNoLink},
    {CIRCUIT_TCP, &kNoLink},
};

ResultError xResultError(int r) {
    switch (r) {
    case RESULT_DATA: return {ERR_DATA, "Poll response data error from RTU %d"};
    case RESULT_FRAMING: return {ERR_FRAMING, "Poll response framing error from RTU %d"};
    case RESULT_INVALID: return {ERR_DEVICE, "Invalid poll request to RTU %d"};
    default: return {ERR_INVALID, "Poll timeout from RTU %d"};
    }
}

// Logged and answered with the request's first bytes; no DNP3 traffic.
int iConvert(ModuleMessage* m) {
    saltrune::ByteReader r(m->abData + 8, 2);
    const uint16_t wRtu = r.u16();
    if (!pFindRtu(wRtu) && !pFindRtu(0)) {
        vVxDiagLog(DIAG_ERROR, "ProtCvrt failed, RTU %d not configured", wRtu);
        return -ERR_NOT_FOUND;
    }
    const uint8_t bType = m->abData[12];
    if (bType != 1 && bType != 2) return 16;
    vVxDiagLog(DIAG_DISPLAY, bType == 1 ? "ProtConvert Read" : "ProtConvert Write");
    vVxDiagLog(DIAG_DISPLAY, "Sending %d bytes to MSQID=%d", 48, static_cast<int>(m->iReplyId));
    return 48;
}

void vStarted(int, char**) {
    // Before any thread of ours or the skeleton's: only the timer thread
    // takes the 10-ms tick.
    disable_alarm();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = DnpPoller_Signal_Handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGIO, SIGPIPE}) sigaction(sig, &sa, nullptr);
    dktimer_initialize();
    g_pAppl = dkappl_initApplication();
    vStartThreads();
}

}  // namespace

// Only what is safe in a handler: the log line of a broken pipe is written
// by the TCP client thread when it takes the flag up.
void DnpPoller_Signal_Handler(int iSig) {
    switch (iSig) {
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
        saltrune::iQueueRemove(_iMyMSQID);
        _exit(0);
    case SIGPIPE:
        _bUsedSigPipe = 1;
        _bPipeToLog = 1;
        break;
    default: break;  // SIGIO
    }
}

DnpRtuNode& xNode(RtuNode* pRtu) { return *static_cast<DnpRtuNode*>(pRtu->pState); }

const MasterEngine kDnpEngine{
    // The layer keeps the session; only a node that leaves the list goes.
    .calls = {.iPoll = DnpPoll, .iWrite = DnpWrite, .iConvert = iConvert, .iFreeze = DnpFreeze, .iPulse = DnpPulse,
              .pNewState = pNewState, .vFreeState = vDeleteState<DnpRtuNode>, .vStarted = vStarted},
    .file = {.uParamsSize = cfg::Params::SIZE, .bReadParams = bReadFlagsAnd<cfg::Extension>, .circuits = kCircuits,
             .uPollRecordSize = cfg::PollRecord::SIZE, .bPollView = bPollView},
    .log = {.sStartedText = "DNP master protocol started", .sNoBufferText = "Could not obtain command construct buffer",
            .sPassLine = nullptr, .bOwnDeviceLines = true},
    // A good poll's reply: word 1 carries the result.
    .loop = {.uPollReplySize = uSendLen(8), .xResultError = xResultError, .bQuietLoop = true},
    .control = {.lStopPauseMs = 6500, .bTerminateNeedsReply = true, .bNodeStatSerialOnly = true,
                .uClearStatsCircuits = uCircuitBit(CIRCUIT_SERIAL)},
};

}  // namespace master::dnp
