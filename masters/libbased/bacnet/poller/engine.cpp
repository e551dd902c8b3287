// BacnetPoller's engine description: its 36-byte parameter block (the two
// device instances as extension), serial and TCP circuits (kept for the
// node status only: BACnet traffic goes by address binding), 22-byte poll
// records and the per-RTU state.
#include <cstdlib>
#include <new>

#include "bacnet_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace master::bac {

namespace {

// Behind tries, time-out, pause and flags.
constexpr size_t kExtensionAt = 16;

bool bPollView(const uint8_t* p, PollView& out) {
    saltrune::ByteReader r(p, cfg::PollRecord::SIZE);
    cfg::PollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = static_cast<int32_t>(rec.uPointAddress);
    out.lCount = 1;
    out.lGlobalNode = -1;
    return true;
}

void* pNewState(RtuNode* pRtu) {
    cfg::Extension ext;
    saltrune::ByteReader r(pRtu->pParams + kExtensionAt, cfg::Extension::SIZE);
    ext.bRead(r);
    vVxDiagLog(DIAG_STATUS, "Adr=%d Name=%s", static_cast<int>(pRtu->lAddress), pRtu->acName);
    vVxDiagLog(DIAG_STATUS, "Typ=%d", static_cast<int>(pRtu->lCircuitType));
    vVxDiagLog(DIAG_STATUS, "Exta=%d,%d Circ=%d Poll=%d Sos=0", static_cast<int>(ext.uDeviceId),
               static_cast<int>(ext.uOwnId), static_cast<int>(pRtu->params.lCircuitBytes),
               static_cast<int>(pRtu->params.lPollBytes));
    return new (std::nothrow) RtuState;
}

// The circuit carries no BACnet traffic (kNoLink).
const CircuitChoice kCircuits[] = {
    {CIRCUIT_SERIAL, &kNoLink},
    {CIRCUIT_TCP, &kNoLink},
};

// A write's longest exchange: the binding limit, then the request's
// time-outs with every retry, and a margin.
int32_t lExchangeMs(const RtuNode*) {
    long lTimeout = bacnet::apdu_timeout();
    if (const char* s = std::getenv("BACNET_APDU_TIMEOUT"); s && !_Txn.bStackUp) {
        const long v = std::strtol(s, nullptr, 0);
        if (v > 0) lTimeout = v;
    }
    const long lRetries = bacnet::apdu_retries();
    const long lBind = (lTimeout / 1000 + 1) * 1000 * lRetries;
    return static_cast<int32_t>(lBind + lTimeout * (lRetries + 1) + 1000);
}

}  // namespace

RtuState& xState(RtuNode* pRtu) { return xStateOf<RtuState>(pRtu); }

bool bRtuExtension(const RtuNode* pRtu, cfg::Extension& out) {
    if (!pRtu || !pRtu->pParams) return false;
    saltrune::ByteReader r(pRtu->pParams + kExtensionAt, cfg::Extension::SIZE);
    return out.bRead(r);
}

bool bPollRecord(const RtuNode* pRtu, size_t uIndex, cfg::PollRecord& out) {
    return bReadPollRecord(pRtu, uIndex, out);
}

const MasterEngine kBacnetEngine{
    // A freeze is a write of the point's first value.
    .calls = {.iPoll = ConPoll, .iWrite = ConCmd, .iPass = ConPass, .iFreeze = ConCmd, .pNewState = pNewState,
              .vFreeState = vDeleteState<RtuState>, .lExchangeMs = lExchangeMs},
    .file = {.uParamsSize = cfg::Params::SIZE, .bCmdWord = true, .bReadParams = bReadFlagsAnd<cfg::Extension>,
             .circuits = kCircuits, .uPollRecordSize = cfg::PollRecord::SIZE, .bPollView = bPollView},
    .log = {.sStartedText = "BACnetIP Master protocol started",
            .sNoBufferText = "Failed allocating BacnetPoller cmd buf",
            .bOwnDeviceLines = true},
    .loop = {.bQuietLoop = true},
    .control = {.lStopPauseMs = 5000, .bNodeStatSerialOnly = true, .uClearStatsCircuits = uCircuitBit(CIRCUIT_SERIAL)},
};

}  // namespace master::bac
