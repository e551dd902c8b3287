// MelsecPoller's engine description: its 56-byte parameter block, the
// circuit kinds it runs on, its 24-byte poll records and its per-RTU state.
#include <cstdio>
#include <new>

#include "melsec.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/files/rtu_config_families.hpp"

namespace master::mc {

namespace {

// Time one exchange is allowed beyond its waits: framing, scheduling.
// Where the extension block sits in the parameter block: behind tries,
// time-out, delay and flags.
constexpr size_t kExtensionAt = 16;

// Between the frame's delay word and L: the flags word and the extension block.
bool bPollView(const uint8_t* p, PollView& out) {
    saltrune::ByteReader r(p, cfg::PollRecord::SIZE);
    cfg::PollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = rec.wPointAddress;
    out.lCount = rec.iCount;
    out.lGlobalNode = -1;  // always the channel's database
    const Device* d = pFindDevice(rec.acDevice);
    out.bLogArea = d && d->eKind == Kind::Log;
    return true;
}

void* pNewState(RtuNode* pRtu) {
    auto* s = new (std::nothrow) McState;
    if (!s) return nullptr;
    saltrune::ByteReader r(pRtu->pParams + kExtensionAt, cfg::Extension::SIZE);
    s->ext.bRead(r);
    // A UDP RTU has the TCP circuit's addresses, sent to as datagrams.
    if (pRtu->lCircuitType == CIRCUIT_TCP && (pRtu->params.uFlags & cfg::FLAG_UDP)) pRtu->pLink = &kUdpLink;
    return s;
}
// Every try waits its reply time-out (and, on a TCP circuit without a
// connection, up to twice the time-out per address to connect); the tries
// are separated by the delay.
int32_t lExchangeMs(const RtuNode* p) { return lTriesExchangeMs(p, 1); }

void vUnserved(const ModuleMessage* m) {
    saltrune::ByteReader r(m->abData, 4);
    saltrune::vDiagLogEach(DIAG_STATUS, "Unexplaind Cmd=0x%x Val=0x%x", m->uCmd, r.u32());
}

const CircuitChoice kCircuits[] = {
    {CIRCUIT_SERIAL, &kSerialLink},
    {CIRCUIT_TCP, &kTcpLink},
};

}  // namespace

McState& xState(RtuNode* pRtu) { return xStateOf<McState>(pRtu); }

bool bNextHead(RtuNode* pRtu, bool bWrite, FrameHead& h) {
    McState& s = xState(pRtu);
    const int32_t lFrame = static_cast<int32_t>(s.ext.uFrame);
    if (lFrame != FRAME_3E && lFrame != FRAME_4E) return false;
    h.b4E = lFrame == FRAME_4E;
    if (h.b4E) {
        // The counter starts at 23204 (0x5AA4) and wraps at 16 bits.
        if (bWrite) {
            ++s.wSerial;
            if (s.wSerial == 1) s.wSerial = 23204;
        } else {
            if (s.wSerial == 0) s.wSerial = 23204;
            ++s.wSerial;
        }
        h.wSerial = s.wSerial;
    }
    h.bNetwork = static_cast<uint8_t>(s.ext.uNetwork);
    h.bPc = static_cast<uint8_t>(s.ext.uPcNumber);
    h.wIo = static_cast<uint16_t>(s.ext.uIoNumber);
    h.bStation = static_cast<uint8_t>(pRtu->lAddress);
    return true;
}

size_t uRecords(const RtuNode* pRtu) { return uPollCount(pRtu); }

bool bRecordAt(const RtuNode* pRtu, size_t uIndex, cfg::PollRecord& rec) {
    return bReadPollRecord(pRtu, uIndex, rec);
}

const MasterEngine kMelsecEngine{
    .calls = {.iPoll = ModPoll, .iWrite = ModCmd, .iPass = ModPass, .pNewState = pNewState,
              .vFreeState = vDeleteState<McState>, .lExchangeMs = lExchangeMs},
    // S: the further table's length; its bytes are kept, never read.
    .file = {.uParamsSize = cfg::Params::SIZE, .bCmdWord = true, .bReadParams = bReadFlagsAnd<cfg::Extension>,
             .circuits = kCircuits, .uPollRecordSize = cfg::PollRecord::SIZE, .bPollView = bPollView},
    .line = {.uFrameSize = MC_FRAME_SIZE, .bPauseHighPorts = false},
    .log = {.sStartedText = "MELSEC master protocol started", .sNoBufferText = "Failed allocating MELSEC coms buf",
            .sBadGuard = "Bad Magic Number"},
    .control = {.lStopPauseMs = 3500, .vUnserved = vUnserved},
};

}  // namespace master::mc
