// SosPoller's engine description: its 28-byte parameter block with the
// command-table length, the circuit kinds and their link tables, its
// per-RTU state, its variant of the Modbus request engine and the parts of
// the process that differ from ModbusPoller's.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/module.hpp"
#include "saltrune/wire.hpp"
#include "sos.hpp"

namespace master::sos {

int32_t _lChanNumb = 0;

namespace {

void* pNewState(RtuNode* pRtu) {
    auto* st = new (std::nothrow) SosState;
    if (!st) return nullptr;
    st->pVariant = &kSosVariant;
    vVxDiagLog(DIAG_DISPLAY, "Ver/Rev=%d/%d", _uVersion, _uRevision);
    vVxDiagLog(DIAG_DISPLAY, "Rtu=%d", pRtu->lAddress);
    if (pRtu->params.lCmdBytes % static_cast<int32_t>(rc::ModbusSosRecord::SIZE) != 0)
        saltrune::vDiagLogEach(DIAG_STATUS, "RTU %d: command table of %d bytes; %d whole records used", pRtu->lAddress,
                   pRtu->params.lCmdBytes, static_cast<int>(uSosCount(pRtu)));
    return st;
}

// Every poll, write and pass-through starts with the check's defaults.
void vFreshCommand(RtuNode* pRtu) {
    SosState& st = xSos(pRtu);
    st.bSkipLenCheck = false;
    st.wExpectBytes = 8;
}

int iPoll(RtuNode* pRtu) {
    vFreshCommand(pRtu);
    return sos::ModPoll(pRtu);
}
int iWrite(RtuNode* pRtu) {
    vFreshCommand(pRtu);
    return sos::ModCmd(pRtu);
}
int iPass(RtuNode* pRtu) {
    vFreshCommand(pRtu);
    return sos::ModPass(pRtu);
}

// SIGINT steps the TCP idle countdowns; SIGIO and SIGCHLD are ignored.
void AlarmHandler(int iSig) {
    const int saved = errno;
    if (iSig == SIGINT) CheckAlarm();
    else if (iSig == SIGPIPE) _bUsedSigPipe = 1;
    errno = saved;
}

void vStarted(int argc, char** argv) {
    vVxDiagLog(DIAG_DISPLAY, "ParentID=%d", _iParentMSQID);
    // The launch log name is "SOSQRY%02d": the channel follows its sixth character.
    if (argc > 4 && argv[4] && std::strlen(argv[4]) > 6) _lChanNumb = static_cast<int32_t>(std::atoi(argv[4] + 6));
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = AlarmHandler;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGIO, SIGPIPE, SIGCHLD}) sigaction(s, &sa, nullptr);
}

const CircuitChoice kCircuits[] = {
    {CIRCUIT_SERIAL, &kSosSerialLink},
    {CIRCUIT_TCP, &kSosTcpLink},
    {CIRCUIT_MBPLUS, &kMbPlusLink},
};

}  // namespace

SosState::~SosState() {
    if (pOmniFile) std::fclose(pOmniFile);
}

SosState& xSos(RtuNode* pRtu) {
    if (!pRtu->pState) pRtu->pState = pNewState(pRtu);
    return *static_cast<SosState*>(static_cast<ModbusState*>(pRtu->pState));
}

// Serial: the Modbus receiver with the flow computer's frames; the
// pass-through raw. TCP: the pass-through reply framed like any other.
const LinkOps kSosSerialLink = {iModSendCom, iModRecvCom, iRecvPassCom, vCloseNothing};
const LinkOps kSosTcpLink = {iModSendTcp, iModRecvTcp, iModRecvTcp, vTcpClose};

const ModbusVariant kSosVariant = [] {
    ModbusVariant v;
    v.bPollTarget = bSosPollTarget;
    v.bQuietPollLines = true;
    v.bDataFormatMask = 0x5F;
    v.bSplit32 = false;
    v.bFitCheck = false;
    v.bExceptionIsData = true;
    v.iTriggerReplyMin = -128;
    v.bOwnRequest = bOwnRequest;
    v.vPatchRequest = vPatchRequest;
    v.iCheckReply = iCheckByteCount;
    v.iOwnValues = iOwnValues;
    v.vPollExtras = vPollExtras;
    v.uExtraReplyForms = saltrune::modbus::FORM_FLOW;
    v.bWrapPassThru = true;
    v.bSeqLines = false;
    v.bShortMbapEmpty = true;
    v.llLowestStart = 149999;
    v.bLowerAboveFour = true;
    v.bBitsByHalfWord = true;
    v.bMultiCoil = false;
    v.bPairOffset = false;
    v.bWriteLines = true;
    v.bWritePassOver = [](const rc::ModbusPollRecord& r) {
        const uint16_t wHalf = static_cast<uint16_t>(r.bFormat | r.bFormatHigh << 8);
        return wHalf == rc::POLL_HALF_TEMPLATE || wHalf == rc::POLL_HALF_TEMPLATE_FROM1;
    };
    return v;
}();

const MasterEngine kSosEngine{
    .calls = {.iPoll = iPoll, .iWrite = iWrite, .iPass = iPass, .pNewState = pNewState,
              .vFreeState = vDeleteState<ModbusState>, .vStarted = vStarted},
    .file = {.uParamsSize = rc::SosParams::SIZE, .bCmdWord = true, .circuits = kCircuits,
             .uPollRecordSize = rc::ModbusPollRecord::SIZE, .bPollView = bModbusPollView},
    .log = {.sStartedText = "SOS-Modbus master protocol started",
            .sNoBufferText = "Failed allocating SOS-Modbus cmd buf",
            .sPollLine = "Poll(%d) Command to RTU %d"},
    .loop = {.bQuietLoop = true, .lStopIdleMs = 60},
    .control = {.lStopPauseMs = 5700, .uClearStatsCircuits = uCircuitBit(CIRCUIT_SERIAL)},
};

}  // namespace master::sos
