// The Prot family's engine description for the skeleton: the 38-byte
// parameter block, the 20-byte poll records, circuit types 1 (serial),
// 3 (network) and 7 (accepted without transport), and the request steps.
#include <cstdlib>
#include <new>

#include "prot.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace prot {

// Builds the engine description that ties the master skeleton to the steps of this protocol
// family, and starts the process with it. Each of the three entry points allocates the one control
// block, selects the protocol and then enters the skeleton for good. The skeleton's callbacks
// receive at most an RTU node, so the small wrappers here add the control block from the global
// pointer. That pointer must therefore be set before the skeleton runs.
ProtControlBlock* _pProtCtl = nullptr;
const ProtProtocol* _pProtocol = nullptr;

ProtRtu& xProt(RtuNode* p) { return *static_cast<ProtRtu*>(p->pState); }
const ProtRtu& xProt(const RtuNode* p) { return *static_cast<const ProtRtu*>(p->pState); }

// Gives either a complete block or null: if the command buffer cannot be had, the block is deleted
// again. The buffer is zeroed and one byte longer than CMD_BUF_SIZE. It comes from calloc, so it
// has to go back through free, not delete.
ProtControlBlock* pNewControl() {
    auto* c = new (std::nothrow) ProtControlBlock;
    if (!c) return nullptr;
    c->pCmdBuf = static_cast<uint8_t*>(std::calloc(1, CMD_BUF_SIZE + 1));
    if (!c->pCmdBuf) {
        delete c;
        return nullptr;
    }
    return c;
}

// Accepts null. The caller's pointer is not cleared, so it must not be used afterwards.
void vFreeControl(ProtControlBlock* c) {
    if (!c) return;
    for (SpyResponseRecord* s = c->pSpy; s;) {
        // The successor is read before the record that holds it is deleted.
        SpyResponseRecord* n = s->pNext;
        delete s;
        s = n;
    }
    std::free(c->pCmdBuf);
    delete c;
}

namespace {

// Between the frame's delay word and L: flags and the five FINS words.
bool bPollView(const uint8_t* p, master::PollView& out) {
    saltrune::ByteReader r(p, POLL_SIZE);
    ProtPollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = rec.wDbStart;
    out.lCount = rec.wPoints;
    out.lGlobalNode = rec.lGlobalNode;
    return true;
}

void* pNewState(RtuNode* p) {
    auto* st = new (std::nothrow) ProtRtu;
    if (!st) return nullptr;
    saltrune::ByteReader r(p->pParams, ProtRtuParams::SIZE);
    st->prm.bRead(r);
    const auto& w = st->prm.ext.awWords;
    vVxDiagLog(DIAG_DISPLAY, "Extra[0-3]= %d %d %d %d", w[0], w[1], w[2], w[3]);
    // The division drops an incomplete last record: with 20-byte records, 50 bytes are logged as N
    // 2.
    vVxDiagLog(DIAG_DISPLAY, "Poll table Size %d N %d (%d)", p->params.lPollBytes,
               p->params.lPollBytes / static_cast<int>(POLL_SIZE), static_cast<int>(POLL_SIZE));
    vVxDiagLog(DIAG_DISPLAY, "SOS table Size %d N %d (%d)", p->params.lCmdBytes,
               p->params.lCmdBytes / static_cast<int>(SosRecord::SIZE), static_cast<int>(SosRecord::SIZE));
    return st;
}

// The spy section of the first listen-only RTU; later ones share it.
bool bReadTail(RtuNode* p, const uint8_t* pTail, size_t n) {
    // A non-null pSpy doubles as the mark that the section has been read. Skipping the tail counts
    // as success, so an ordinary RTU does not fail here.
    if (!(p->params.uFlags & FLAG_LISTEN_ONLY) || !_pProtCtl || _pProtCtl->pSpy) return true;
    return bReadSpySection(*_pProtCtl, pTail, n);
}

// The wrappers use _pProtCtl unchecked; the entry points exit when it cannot be allocated.
int iPoll(RtuNode* p) { return ProtPoll(*_pProtCtl, p, _pMsg); }
int iWrite(RtuNode* p) { return ProtCmd(*_pProtCtl, p); }
int iPass(RtuNode* p) { return ProtPass(*_pProtCtl, p); }
int iFreeze(RtuNode* p) { return ProtFreeze(*_pProtCtl, p); }
int iPulse(RtuNode* p) { return ProtPulse(*_pProtCtl, p); }
// The result lies in the process-wide block, not in the node, so it has to be fetched before
// another poll replaces it.
int32_t lPollReply(RtuNode*, int) { return _pProtCtl->lPollResult; }
int32_t lExchangeMs(const RtuNode* p) { return master::lTriesExchangeMs(p, 1); }

// The steps go round the skeleton's link tables: the dispatch is the family's.
const master::CircuitChoice kCircuits[] = {
    {master::CIRCUIT_SERIAL, &master::kNoLink},
    {master::CIRCUIT_TCP, &master::kNoLink},
    {CIRCUIT_NONE, &master::kNoLink},
};

}  // namespace

// The static description is initialised on the first call only, and every caller gets a reference
// to the same object. A program that wants its own variant has to change a copy.
const master::MasterEngine& xProtEngine(const ProtProtocol& proto) {
    _pProtocol = &proto;
    static master::MasterEngine e{
        .calls = {.iPoll = iPoll, .iWrite = iWrite, .iPass = iPass, .iFreeze = iFreeze, .iPulse = iPulse,
                  .pNewState = pNewState, .vFreeState = master::vDeleteState<ProtRtu>, .lExchangeMs = lExchangeMs,
                  .lPollReply = lPollReply},
        .file = {.uParamsSize = ProtRtuParams::SIZE, .bCmdWord = true,
                 .bReadParams = master::bReadFlagsAnd<rc::Extension>, .circuits = kCircuits, .uPollRecordSize = POLL_SIZE, .bPollView = bPollView, .bReadTail = bReadTail},
        .line = {.uFrameSize = XMIT_SIZE},
        .log = {.sNoBufferText = "Failed allocating Command buf"},
        .control = {.lStopPauseMs = 5000, .bTerminateNeedsReply = true,
                    .uClearStatsCircuits = master::uCircuitBit(master::CIRCUIT_SERIAL)},
    };
    // Assigned outside the initialiser, so that a later call with another protocol also replaces
    // the text.
    e.log.sStartedText = proto.sStarted;
    return e;
}

[[noreturn]] void vProtMainWith(int argc, char** argv, const ProtProtocol& proto,
                                void (*vAdjust)(master::MasterEngine& e)) {
    _pProtCtl = pNewControl();
    if (!_pProtCtl) {
        vVxDiagLog(DIAG_FATAL, "Failed allocating control structure");
        std::exit(1);
    }
    _pProtCtl->lGdbmQid = -1;
    // A copy, so vAdjust leaves the shared description alone; static, so the reference given to
    // the skeleton stays valid.
    static master::MasterEngine e = xProtEngine(proto);
    if (vAdjust) vAdjust(e);
    master::vMasterMain(argc, argv, e);
}

[[noreturn]] void vProtMain(int argc, char** argv, const ProtProtocol& proto) {
    _pProtCtl = pNewControl();
    if (!_pProtCtl) {
        vVxDiagLog(DIAG_FATAL, "Failed allocating control structure");
        std::exit(1);
    }
    _pProtCtl->lGdbmQid = -1;
    master::vMasterMain(argc, argv, xProtEngine(proto));
}

[[noreturn]] void vProtMainEngine(int argc, char** argv, const ProtProtocol& proto, const master::MasterEngine& e) {
    // The other entry points leave this to xProtEngine, which is not called here.
    _pProtocol = &proto;
    _pProtCtl = pNewControl();
    if (!_pProtCtl) {
        vVxDiagLog(DIAG_FATAL, "Failed allocating control structure");
        std::exit(1);
    }
    _pProtCtl->lGdbmQid = -1;
    master::vMasterMain(argc, argv, e);
}

}  // namespace prot
