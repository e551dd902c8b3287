// RocPoller as a Prot-family process: its engine (78-byte opcode records,
// the ROC route in the parameter block, its own steps), its signals and its
// start-up.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>

#include "roc.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace roc {

// Fits the ROC master into the shared engine by copying the family engine and replacing its step,
// state and file-reading calls with functions from here. pNewState builds the RocRtu that xRoc
// later hands to the steps and the receive code, and vFreeState destroys it. bReadTail runs the
// base reader first and then has the command listing written. vStarted picks up the control block
// and the channel number and installs the signal handler. The protocol table supplies hooks to the
// shared transport and spy, while the engine's polls and writes go through iPoll and iWrite.
ProtControlBlock* pProt = nullptr;
int _iChan = 0;
bool _bPaceConfig = true;

RocRtu::~RocRtu() {
    // Each slot must be null or an array from new uint8_t[] owned by this object alone.
    for (uint8_t*& t : apCfgTable) {
        delete[] t;
        t = nullptr;
    }
}

// The downcast is unchecked; it holds because pNewState allocates the state as a RocRtu.
RocRtu& xRoc(RtuNode* p) { return static_cast<RocRtu&>(prot::xProt(p)); }
const RocRtu& xRoc(const RtuNode* p) { return static_cast<const RocRtu&>(prot::xProt(p)); }

void vReadRoute(RocRtu& r, const uint8_t* b) {
    r.bHostUnit = b[16];
    r.bHostGroup = b[17];
    r.bHops = 0;
    for (int h = 0; h < 3; ++h) {
        r.abHop[h][0] = b[18 + 2 * h];
        r.abHop[h][1] = b[19 + 2 * h];
        // A hop counts when either of its bytes is nonzero: bytes 18 to 23 holding 1 2 3 0 0 0
        // give bHops 2. Zero hops selects the direct receive path.
        if (r.abHop[h][0] || r.abHop[h][1]) ++r.bHops;
    }
}

namespace {

void vSleepMs(int iMs) {
    timespec t{iMs / 1000, static_cast<long>(iMs % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in t, so each further round sleeps only the
    // remainder.
    while (nanosleep(&t, &t) != 0) {
    }
}

bool bPollView(const uint8_t* p, master::PollView& out) {
    saltrune::ByteReader r(p, POLL_SIZE);
    PollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = rec.wFloatAddress;
    out.lCount = rec.wCount;
    out.lGlobalNode = -1;
    return true;
}

void* pNewState(RtuNode* p) {
    auto* st = new (std::nothrow) RocRtu;
    if (!st) return nullptr;
    saltrune::ByteReader r(p->pParams, prot::ProtRtuParams::SIZE);
    st->prm.bRead(r);
    vReadRoute(*st, p->pParams);
    vVxDiagLog(DIAG_STATUS, "Extra[0-3]= %d %d %d %d", p->pParams[16], p->pParams[17], p->pParams[18],
               p->pParams[19]);
    const int32_t P = p->params.lPollBytes;
    vVxDiagLog(DIAG_STATUS, "Poll table Size %d N %d (%d)", P, P / static_cast<int>(POLL_SIZE),
               static_cast<int>(POLL_SIZE));
    // With 78-byte records a table of 200 bytes holds two, and the last 44 bytes are logged and
    // left out of the loop below.
    if (P % static_cast<int32_t>(POLL_SIZE) != 0)
        vVxDiagLog(DIAG_STATUS, "Poll table of %d bytes: the last %d bytes are no record", P,
                   P % static_cast<int>(POLL_SIZE));
    for (size_t i = 0; i < static_cast<size_t>(P) / POLL_SIZE; ++i) {
        // The record is copied so that the masking below changes only what is dumped, not the poll
        // table itself.
        uint8_t ab[POLL_SIZE];
        std::memcpy(ab, p->pPolls + i * POLL_SIZE, POLL_SIZE);
        PollRecord rec;
        saltrune::ByteReader rr(ab, POLL_SIZE);
        rec.bRead(rr);
        // Bytes 8 to 35 are starred out before the dump. Zero bytes stay zero, so the length of
        // the text still shows.
        if (rec.wOpCode == 17)
            for (size_t k = 4 + 4; k < 4 + 32; ++k) ab[k] = ab[k] ? '*' : 0;
        vVxDiagHex(DIAG_DISPLAY, ab, POLL_SIZE);
        if (_bPaceConfig) vSleepMs(20);
    }
    if (_bPaceConfig) vSleepMs(999);
    vVxDiagLog(DIAG_STATUS, "SOS table Size %d N %d (%d)", p->params.lCmdBytes,
               p->params.lCmdBytes / static_cast<int>(prot::SosRecord::SIZE), static_cast<int>(prot::SosRecord::SIZE));
    // The pointer becomes a ProtRtu* before it turns into void*, and vFreeState casts back through
    // the same type. Both ends must agree, since a void* carries no base-class adjustment.
    return static_cast<prot::ProtRtu*>(st);
}

// Deleting through RocRtu* makes ~RocRtu run and release the configurable tables.
void vFreeState(void* p) { delete static_cast<RocRtu*>(static_cast<prot::ProtRtu*>(p)); }

const master::MasterEngine* g_pBase = nullptr;

bool bReadTail(RtuNode* p, const uint8_t* pTail, size_t n) {
    // A refusal by the base reader ends the load before any listing is made; a base without this
    // hook counts as success.
    if (g_pBase && g_pBase->file.bReadTail && !g_pBase->file.bReadTail(p, pTail, n)) return false;
    // Called for the listing it writes; the search result is ignored, so finding no record does
    // not reject the RTU.
    pCreateCmdTable(p, 99999);
    return true;
}

int iPoll(RtuNode* p) { return roc::ProtPoll(*prot::_pProtCtl, p, _pMsg); }
int iWrite(RtuNode* p) { return roc::ProtCmd(*prot::_pProtCtl, p); }
int iFreeze(RtuNode* p) { return roc::ProtFreeze(*prot::_pProtCtl, p); }
int iPulse(RtuNode* p) { return roc::ProtPulse(*prot::_pProtCtl, p); }

void vStarted(int argc, char** argv) {
    pProt = prot::_pProtCtl;
    // The number starts after six leading characters of the fifth argument, so "abcdef12" gives
    // 12. Shorter arguments leave _iChan as it was.
    if (argc > 4 && std::strlen(argv[4]) > 6) _iChan = std::atoi(argv[4] + 6);
    struct sigaction sa;
    // Zeroed flags mean no SA_RESTART, so a signal can end a blocking call with EINTR; the sleep
    // and read loops allow for that.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = vfMySigHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    vPrepareWorkDir();
}

// The protocol description the family's shared parts call: the transport
// and the spy. The family's 20-byte steps are never run for ROC.
int iNoSend(ProtControlBlock&, RtuNode*, const prot::ProtPollRecord&) { return prot::STEP_INVALID; }
int iNoParse(ProtControlBlock&, RtuNode*, const prot::ProtPollRecord&, const uint8_t*, int32_t) {
    return prot::STEP_DATA;
}
int iNetSend(ProtControlBlock&, RtuNode* p, const uint8_t* f, size_t n) { return prot::iUdpSend(p, f, n); }
int iSerialRecv(ProtControlBlock& c, RtuNode* p) { return iRocRecv(c, p); }
int32_t lSpyImage(ProtControlBlock& c, RtuNode*, const prot::ProtPollRecord&, const uint8_t* f, size_t n) {
    // A frame over 275 bytes is refused. Others land in the command buffer, the place where the
    // receive code looks for the request.
    if (n > FRAME_MAX) return 0;
    std::memcpy(c.pCmdBuf, f, n);
    return static_cast<int32_t>(n);
}
// Starts at 3 and adds the data size of each record, with wOpCode read as a data type: one record
// of type 10 and count 5 gives 3 + 20 = 23. Unknown types are logged and add nothing.
size_t uSpyFrame(const RtuNode* p) {
    size_t n = 3;
    PollRecord r;
    for (size_t i = 0; bRecord(p, i, r); ++i) {
        switch (r.wOpCode) {
        case 1: n += r.wCount / 8; break;
        case 4: case 5: n += r.wCount * 2u; break;
        case 6: case 7: n += r.wCount * 3u; break;
        case 8: case 9: case 10: n += r.wCount * 4u; break;
        default:
            vVxDiagLog(master::uRtuDiag(p->wDiagCategory, DIAG_STATUS), "Unknown DTYPE %d", r.wOpCode);
            break;
        }
    }
    return n;
}
bool bSpyCode(const RtuNode* p, size_t i, uint16_t* pw) {
    PollRecord r;
    if (!bRecord(p, i, r)) return false;
    *pw = r.wOpCode;
    return true;
}
const char* sName(uint16_t w) { return psCmdName(w); }

}  // namespace

const prot::ProtProtocol kRocProtocol = [] {
    prot::ProtProtocol x{};
    x.sStarted = "Fisher ROC 800 Master protocol started";
    x.iProtSendPoll = iNoSend;
    x.iProtSendCmd = iNoSend;
    x.wParseReply = iNoParse;
    x.iNetSend = iNetSend;
    x.iNetRecv = iConRecvTcp;
    x.uLineFrame = nullptr;
    x.iSerialRecv = iSerialRecv;
    x.lSpyImage = lSpyImage;
    x.sFunctionName = sName;
    x.uSpyFrameSize = uSpyFrame;
    x.bSpyCode = bSpyCode;
    x.bSpyLowByte = true;
    return x;
}();

const master::MasterEngine& xRocEngine() {
    static master::MasterEngine e = [] {
        // g_pBase must keep pointing at the family engine, not at the copy: bReadTail calls
        // through it and would otherwise call itself.
        g_pBase = &prot::xProtEngine(kRocProtocol);
        master::MasterEngine x = *g_pBase;
        x.calls.iPoll = iPoll;
        x.calls.iWrite = iWrite;
        x.calls.iFreeze = iFreeze;
        x.calls.iPulse = iPulse;
        x.calls.pNewState = pNewState;
        x.calls.vFreeState = vFreeState;
        x.calls.vStarted = vStarted;
        x.file.uPollRecordSize = POLL_SIZE;
        x.file.bPollView = bPollView;
        x.file.bReadTail = bReadTail;
        x.log.sStartedText = kRocProtocol.sStarted;
        return x;
    }();
    return e;
}

void vfMySigHandler(int iSig) {
    if (iSig == SIGCHLD) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = vfMySigHandler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, nullptr);
        return;
    }
    if (iSig == SIGINT) {
        // Only the queue and the exit: nothing here may take a lock.
        timespec t{0, 850L * 1000000L};
        // SIGCHLD is not blocked while SIGINT is handled and can cut the sleep short; the loop
        // then finishes the 850 ms.
        while (nanosleep(&t, &t) != 0) {
        }
        if (_iMyMSQID > 0) saltrune::iQueueRemove(_iMyMSQID);
        // _exit skips atexit handlers, static destructors and stdio flushing, which could block on
        // locks held by the interrupted code.
        _exit(0);
    }
}

}  // namespace roc
