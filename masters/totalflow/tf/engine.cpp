// TotalflowPoller on the skeleton: the parameter block in its 47- and
// 60-byte forms, the per-RTU state, the circuits (serial with the wake-up
// preamble, TCP shared per address and port), the point-database port, and
// the engine description.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"
#include "totalflow.hpp"

namespace totalflow {

// The one context the engine callbacks work on. vTotalflowMain sets it before the master loop
// starts, and iPoll, iWrite and their neighbours use it without a null test.
TotalflowContext* pProt = nullptr;

using namespace saltrune::dbm;

// Valid only once pState holds the object made by pNewState; there is no check here.
TotalflowRtu& xTf(RtuNode* p) { return *static_cast<TotalflowRtu*>(p->pState); }
const TotalflowRtu& xTf(const RtuNode* p) { return *static_cast<const TotalflowRtu*>(p->pState); }

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

void vSleepMs(long lMs) {
    timespec t{lMs / 1000, (lMs % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in t, so the retry sleeps only the remainder
    // and signals do not stretch the pause.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// ------------------------------------------------------ point database
int iDbWrite(TotalflowContext& c, ModuleMessage* m, size_t uSend) {
    // A negative queue id means there is no database to ask, so the write counts as failed.
    if (c.lDbQid < 0) return -1;
    const ssize_t n = master::lDbmAsk(m, c.lDbQid, uSend, 16);
    return xWriteAck(*m, n).bOk() ? 0 : -1;
}

void vDbSend(TotalflowContext& c, ModuleMessage* m, size_t uSend) {
    if (c.lDbQid >= 0) master::xDbm().iTell(*m, c.lDbQid, uSend);
}

uint16_t wDbType(TotalflowContext& c, RtuNode* p, int32_t lAddress) {
    if (c.lDbQid < 0) return PT_SINT32;
    const uint16_t t = master::wGetRtdbType(p, c.lDbQid, lAddress);
    // The no-answer value has to be compared before the mask, which would turn it into an ordinary
    // type. Only the low five bits are kept: 0x29 becomes 0x09.
    return t == master::DBM_NO_ANSWER || t == 0 ? uint16_t{PT_SINT32} : static_cast<uint16_t>(t & 0x1F);
}

int iDbRead(TotalflowContext& c, RtuNode* p, int32_t lAddress, int32_t lCount, int32_t* plOut, size_t uMax) {
    if (c.lDbQid < 0) return -1;
    // One register (a skip test): the automation processor's trigger read.
    if (lCount == 1 && uMax == 1) return prot::wReadTriggerValue(c.lDbQid, _iMyMSQID, p->lAddress, lAddress, plOut) == 0 ? 1 : -1;
    ModuleMessage m{};
    const size_t uSend = uReadRequest(m, MT_ELEMENT_READ, _iMyMSQID, DbmReadRequest{p->lAddress, lAddress, lCount}, false);
    const ssize_t n = master::lDbmAsk(&m, c.lDbQid, uSend, MSG_TEXT_MAX);
    if (n < 0) {
        vVxDiagLog(DIAG_STATUS, "sParms @ failed MsgSnd to %d : %m", c.lDbQid);
        return -1;
    }
    // The echoed request and at least one value; a refusal that long is logged.
    const Answer a = eJudge(m, n, DbmReadRequest::SIZE + 4);
    if (a == Answer::Refused && ModuleMessage::uHave(static_cast<size_t>(n)) > DbmReadRequest::SIZE)
        vVxDiagLog(DIAG_STATUS, "sParms @ Error=0x%x", m.uCmd);
    if (a != Answer::Good) return -1;
    saltrune::ByteReader r = m.received(static_cast<size_t>(n));
    DbmReadRequest echo;
    echo.bRead(r);
    // The count echoed in the answer sets the loop, not the count asked for. uMax protects the
    // caller's buffer and bOk ends the loop when the message runs out, so the result may be
    // smaller than lCount.
    const int32_t k = echo.iCount;
    int got = 0;
    for (int32_t i = 0; i < k && static_cast<size_t>(got) < uMax; ++i) {
        const int32_t v = r.i32();
        if (!r.bOk()) break;
        plOut[got++] = v;
    }
    return got;
}

// ------------------------------------------------------------ circuits
// The wake-up preamble: the supervisory header over and over, with pauses.
int iPreamble(RtuNode* p, int fd, const uint8_t* pFrame, size_t n) {
    // The return value is how much of the frame is already on the line. After the preamble that is
    // 16, the last header copy serving as the frame's own; 0 means that nothing has been sent yet.
    if (n < 16) return 0;
    const TotalflowRtu& t = xTf(p);
    const uint32_t uCopies = uPreambleCopies(t.station.bLinkTime, t.station.uBaud);
    if (t.station.bLinkTime == 0) return 0;  // the frame goes out whole
    const int iPause = iPreamblePauseMs(t.station.uBaud);
    for (uint32_t k = 1; k <= uCopies; ++k) {
        if (!master::bComWriteAll(fd, pFrame, 16, 1000)) return -1;
        if (bPreamblePause(k, uCopies)) {
            // The output has to drain before the sleep, or the pause would run while bytes are
            // still leaving the port.
            iVxAllSentWait(fd, 1000);
            vSleepMs(iPause);
        }
    }
    return 16;
}

// ----------------------------------------------------------- parameters
bool bReadParams(saltrune::ByteReader& r, master::RtuCommon& out) {
    out.uFlags = r.u32();
    // The length left after the flags decides the form, not FLAG_EXTENDED. The station read here
    // is dropped: this only proves the block readable, and pNewState decodes it again from
    // pParams.
    if (r.uLeft() == rc::ExtendedStation::SIZE) {
        rc::ExtendedStation x;
        return x.bRead(r);
    }
    rc::Station s;
    return s.bRead(r);
}

size_t uParamsSizeFor(uint32_t uFlags) {
    return (uFlags & FLAG_EXTENDED) ? rc::ExtendedParams::SIZE : rc::Params::SIZE;
}

bool bPollView(const uint8_t* pRec, master::PollView& out) {
    saltrune::ByteReader r(pRec, POLL_SIZE);
    TotalflowPollRecord rec;
    if (!rec.bRead(r)) return false;
    // A log poll stores its values at the string address and is marked as log area; the other op
    // codes report the float address.
    if (rec.wOpCode == OPCODE_LOG) {
        out.bLogArea = true;
        out.lDbAddress = rec.wStringAddress;
    } else {
        out.lDbAddress = rec.wFloatAddress;
    }
    out.lCount = rec.wCount;
    return true;
}

// Returns null when memory runs out. The engine releases the object through
// vDeleteState<TotalflowRtu>, so it must come from plain new.
void* pNewState(RtuNode* p) {
    auto* t = new (std::nothrow) TotalflowRtu;
    if (!t) return nullptr;
    t->pLink = &xTfLinkFor(p->lCircuitType);
    if (p->params.uFlags & FLAG_EXTENDED) {
        rc::ExtendedParams x;
        saltrune::ByteReader r(p->pParams, rc::ExtendedParams::SIZE);
        x.bRead(r);
        t->station = x.ext.station;
        t->wSlot = x.ext.wSlotReplace;
        std::memcpy(t->acCommsName, x.ext.acCommsName, rc::COMMS_NAME_SIZE);
        t->acCommsName[rc::COMMS_NAME_SIZE - 1] = 0;  // at most 10 characters
    } else {
        TotalflowParams x;
        saltrune::ByteReader r(p->pParams, TotalflowParams::SIZE);
        x.bRead(r);
        t->station = x.ext;
    }
    t->abAppTypes[1] = 1;
    t->abAppTypes[2] = 0;
    // The type of slot n is at index n + 2, so slot 0 starts as 0 and the slots from 1 up as 0xFF,
    // which wGetParseDefs reports as unknown until real types are stored.
    std::memset(t->abAppTypes + 3, 0xFF, sizeof t->abAppTypes - 3);
    const rc::Station& s = t->station;
    vVxDiagLog(DIAG_DISPLAY, "Extra= <%s> <%s> %d %d %d %d", "****", "****", s.bLinkTime, static_cast<int>(s.uBaud),
               s.wFloComp, s.wCompressed);
    vVxDiagLog(DIAG_DISPLAY, "Poll table Size %d N %d (%d)", p->params.lPollBytes,
               p->params.lPollBytes / static_cast<int>(POLL_SIZE), static_cast<int>(POLL_SIZE));
    vVxDiagLog(DIAG_DISPLAY, "SOS table Size %d N %d (%d)", p->params.lCmdBytes, p->params.lCmdBytes / 134, 134);
    return t;
}

bool bReadTail(RtuNode* p, const uint8_t* pTail, size_t n) {
    // Returning true here means there is nothing to read, not that a section was read. Once the
    // control's pSpy is set, the tails of further listen-only RTUs are passed over.
    if (!(p->params.uFlags & FLAG_LISTEN_ONLY) || !pProt || !pProt->pSpy || pProt->pSpy->pSpy) return true;
    return prot::bReadSpySection(*pProt->pSpy, pTail, n);
}

int iPoll(RtuNode* p) { return ProtPoll(*pProt, p, _pMsg); }
int iWrite(RtuNode* p) { return ProtCmd(*pProt, p, _pMsg, master::_uRequestLen); }
int iPass(RtuNode* p) { return ProtPass(*pProt, p, _pMsg, master::_uRequestLen); }
int iFreeze(RtuNode* p) { return ProtFreeze(*pProt, p); }
int iPulse(RtuNode* p) { return ProtPulse(*pProt, p, _pMsg); }
// The result sits in the shared context, not in the RTU, so it has to be fetched before another
// poll overwrites it.
int32_t lPollReply(RtuNode*, int) { return pProt->lPollResult; }
int32_t lExchangeMs(const RtuNode* p) { return master::lTriesExchangeMs(p, 2); }

master::ResultError xResultError(int r) {
    switch (r) {
    case ST_FRAMING: return {ERR_FRAMING, "Poll response framing error from RTU %d"};
    case ST_INVALID: return {ERR_INVALID, "Invalid poll request to RTU %d"};
    case ST_DATA: return {ERR_DATA, "Poll response data error from RTU %d"};
    case ST_NO_PORT: return {ERR_DEVICE, "Failure writing to hardware RTU %d"};
    default: return {ERR_INVALID, "Poll timeout from RTU %d"};
    }
}

// Every circuit gets kNoLink because this master picks its own link: pNewState stores it in pLink
// by circuit type, and iSendMsg sends through xTfLink.
const master::CircuitChoice kCircuits[] = {
    {master::CIRCUIT_SERIAL, &master::kNoLink},
    {master::CIRCUIT_TCP, &master::kNoLink},
    {prot::CIRCUIT_NONE, &master::kNoLink},
};

}  // namespace

// The engine's side of the database port. Code that goes through c.pDb can be given another table
// of the same four functions, as the unit tests do.
const DbPort kQueueDb = {iDbWrite, vDbSend, wDbType, iDbRead};

int iSendMsg(TotalflowContext& c, RtuNode* p, const uint8_t* pFrame, size_t n) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // timezone is the offset in seconds west of UTC, so this is local standard time with no
    // daylight saving. It is stamped before the size check and the send, so a failed send changes
    // it too.
    c.sendTime.tv_sec = now.tv_sec - timezone;
    c.sendTime.tv_usec = now.tv_usec;
    if (n > master::_uFrameSize) return ST_INVALID;
    const int r = xTfLink(p).iSend(p, pFrame, n);
    if (r == 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Sending %d bytes", static_cast<int>(n));
        // The dump length is 16 bits wide, and without the limit a frame of 65536 bytes would be
        // cast to 0.
        vVxDiagHex(uCat(p, DIAG_DUMP), pFrame, static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n));
    }
    return r;
}

TotalflowContext* pNewContext() {
    auto* c = new (std::nothrow) TotalflowContext;
    if (!c) return nullptr;
    c->pWork = static_cast<ModuleMessage*>(std::calloc(1, sizeof(ModuleMessage)));
    c->pSpy = prot::pNewControl();
    // Both pointers are assigned before either is tested, so vFreeContext never meets an unset
    // one.
    if (!c->pWork || !c->pSpy) {
        vFreeContext(c);
        return nullptr;
    }
    return c;
}

void vFreeContext(TotalflowContext* c) {
    if (!c) return;
    std::free(c->pWork);
    prot::vFreeControl(c->pSpy);
    delete c;
}

const master::MasterEngine& xTotalflowEngine() {
    // Built on the first call and shared afterwards, so the returned reference stays valid for the
    // life of the process.
    static const master::MasterEngine e{
        .calls = {.iPoll = iPoll, .iWrite = iWrite, .iPass = iPass, .iFreeze = iFreeze, .iPulse = iPulse,
                  .pNewState = pNewState, .vFreeState = master::vDeleteState<TotalflowRtu>, .lExchangeMs = lExchangeMs,
                  .lPollReply = lPollReply},
        .file = {.uParamsSize = rc::Params::SIZE, .uParamsSizeFor = uParamsSizeFor, .bCmdWord = true,
                 .bReadParams = bReadParams, .circuits = kCircuits, .uPollRecordSize = POLL_SIZE,
                 .bPollView = bPollView, .bReadTail = bReadTail},
        .line = {.uFrameSize = SEND_BUF_SIZE, .iLinePreamble = iPreamble},
        .log = {.sStartedText = "ABB TotalFlow Master protocol started",
                .sNoBufferText = "Failed allocating Command buf",
                .lLogHexFrom = 1, .bLogUpperHex = true, .sLogFailMark = " ;("},
        .loop = {.xResultError = xResultError},
        .control = {.lStopPauseMs = 5000, .bTerminateNeedsReply = true,
                    .uClearStatsCircuits = master::uCircuitBit(master::CIRCUIT_SERIAL)},
    };
    return e;
}

[[noreturn]] void vTotalflowMain(int argc, char** argv) {
    pProt = pNewContext();
    if (!pProt) {
        vVxDiagLog(DIAG_FATAL, "Failed allocating control structure");
        std::exit(1);
    }
    // The family's spy thread hears the first RTU's line for listen-only
    // RTUs; it sizes frames by this master's poll records.
    static prot::ProtProtocol spy{};
    // The object is static because _pProtocol keeps its address. Both spy pointers are set before
    // vMasterMain, which does not return.
    spy.sStarted = "ABB TotalFlow Master protocol started";
    spy.uSpyFrameSize = uSpyFrameSize;
    prot::_pProtocol = &spy;
    prot::_pProtCtl = pProt->pSpy;
    master::vMasterMain(argc, argv, xTotalflowEngine());
}

}  // namespace totalflow
