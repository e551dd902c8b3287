// ValmetPoller's engine description: the 46-byte parameter block with its
// Series5Extra, the serial and TCP circuits, the 8-byte poll records, the
// per-RTU protocol state and the control thread's stop and stray replies.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "series5.hpp"

namespace valmet {

namespace {

constexpr int32_t kStopPauseMs = 3700;
constexpr int32_t kStrayPauseMs = 40;

// Between the frame's delay word and L: the flags word and Series5Extra.
// The extension goes to the state made right after, through the node's
// copy of the block.
bool bPollView(const uint8_t* p, master::PollView& out) {
    saltrune::ByteReader r(p, rc::PollRecord::SIZE);
    rc::PollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = rec.wPointAddress;
    out.lCount = rec.wCount;
    out.lGlobalNode = -1;
    out.bLogArea = rec.wFunction == FUNCTION_LOG_AREA;
    return true;
}

void* pNewState(RtuNode* p) {
    auto* st = new (std::nothrow) State;
    if (!st) return nullptr;
    // The extension lies behind the frame words and the flags in the block.
    saltrune::ByteReader r(p->pParams, rc::Params::SIZE);
    rc::Params prm;
    if (p->pParams && prm.bRead(r)) st->extra = prm.ext;
    st->uSyncTime = static_cast<uint32_t>(std::time(nullptr));
    const rc::Extension& x = st->extra;
    vVxDiagLog(DIAG_DISPLAY, "Extra=%d,%d,%d,%d,%d,%d", x.wReplyCount, x.wDoSelect, x.wDoExecute,
               x.abSpare0[0] | (x.abSpare0[1] << 8), x.abSpare0[2] | (x.abSpare0[3] << 8), x.wStatusBase);
    return st;
}


// A select/execute command is two exchanges per try; on TCP without a
// connection each try may first wait twice the time-out per address.
int32_t lExchangeMs(const RtuNode* p) { return lTriesExchangeMs(p, 2); }

// A reply the control thread took belongs to a wait of the main thread:
// back on the queue whole for it, then a pause before the next receive. A
// reply no wait takes would circle for ever: after a second of put-backs
// of the same reply it is dropped.
constexpr int kPutBacksMax = 1000 / kStrayPauseMs;

// The reply put back last and how often in a row (control thread only).
struct PutBacks {
    uint32_t uCmd = 0;
    int32_t iFrom = 0;
    int iTimes = 0;
} g_putBacks;

void vStrayReply(const ModuleMessage* m, size_t uLen) {
    PutBacks& pb = g_putBacks;
    if (m->uCmd == pb.uCmd && m->iReplyId == pb.iFrom) {
        ++pb.iTimes;
    } else {
        pb = PutBacks{m->uCmd, m->iReplyId, 1};
    }
    if (pb.iTimes > kPutBacksMax) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ChkRtuMsgs dropping unexpected response 0x%x from %d", m->uCmd,
                   static_cast<int>(m->iReplyId));
        pb.iTimes = 0;
        return;
    }
    vVxDiagLog(DIAG_DISPLAY, "ChkRtuMsgs resending unexpected response 0x%x from %d", m->uCmd,
               static_cast<int>(m->iReplyId));
    saltrune::iMsgSend(_iMyMSQID, m, uLen, false);
    timespec t{0, kStrayPauseMs * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Circuit type 4 is taken as the skeleton takes it, but has no Series 5
// link: every send to it fails.
int iNoSend(RtuNode*, int) { return -1; }
int iNoRecv(RtuNode*) { return master::RECV_ERROR; }
const master::LinkOps kNoLink = {iNoSend, iNoRecv, iNoRecv, master::vCloseNothing};

const master::CircuitChoice kCircuits[] = {
    {master::CIRCUIT_SERIAL, &kSerialLink},
    {master::CIRCUIT_TCP, &kTcpLink},
    {master::CIRCUIT_MBPLUS, &kNoLink},
};

}  // namespace

State& xState(RtuNode* pRtu) { return master::xStateOf<State>(pRtu); }

const State& xState(const RtuNode* pRtu) {
    static const State kNone;
    return pRtu->pState ? *static_cast<const State*>(pRtu->pState) : kNone;
}

const master::MasterEngine kSeries5Engine{
    .calls = {.iPoll = Series5Poll, .iWrite = Series5Cmd, .iPass = Series5Pass, .pNewState = pNewState,
              .vFreeState = master::vDeleteState<State>, .lExchangeMs = lExchangeMs},
    .file = {.uParamsSize = rc::Params::SIZE, .bReadParams = master::bReadFlagsAnd<rc::Extension>,
             .circuits = kCircuits, .uPollRecordSize = rc::PollRecord::SIZE, .bPollView = bPollView},
    .line = {.bPauseHighPorts = false},  // the frame's own wait for the driver is enough
    .log = {.sStartedText = "Valmet Series-5 protocol started", .sNoBufferText = "Failed allocating Valmet cmd buf"},
    .control = {.lStopPauseMs = kStopPauseMs, .vStrayReply = vStrayReply},
};

}  // namespace valmet
