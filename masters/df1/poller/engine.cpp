// The engine descriptions of Df1Poller and CspPoller: their 28-byte
// parameter block, the circuits they run on, their poll records (old
// 32-byte records widened to 34 in memory) and their rules on the skeleton.
#include <cstring>

#include "df1.hpp"
#include "df1_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace df1p {

// Describes the DF1-family programs to the master skeleton as a table of callbacks, sizes, texts
// and circuits, which xEngineFor fills for the program it is given. The flag word steers the file
// side: one bit picks the size of a poll record in the file, another says whether a
// model-information record follows. Old records are widened on the way in, so bPollView and
// bPollRecAt decode one layout. The state makers produce the Df1State that uReadModelTail later
// finds on the node; without that state the tail is left unread.
int iDf1EnginePoll(RtuNode* p);
int iDf1EngineWrite(RtuNode* p);

namespace {

// Between the frame's pause word and L: the own station and the flags.
bool bReadParams(saltrune::ByteReader& r, master::RtuCommon& out) {
    // Read just to step over the word in front of the flags; dropping it would make the next read
    // return the wrong word.
    r.u32();
    // Bit 31 asks the Modbus family for copies to "SCAN"; these programs send none.
    out.uFlags = r.u32() & ~master::RTUF_COPY_SCAN;
    // One check at the end covers both reads, so a block that is cut short is refused here.
    return r.bOk();
}

// Depends on the flags that bReadParams stored, so the parameter block has to be read before the
// size of the first poll record can be known.
size_t uFileRecordSize(const master::RtuCommon& params) {
    return (params.uFlags & dc::FLAG_NEW_POLL_TABLE) ? dc::PollRecordNew::SIZE : dc::PollRecordOld::SIZE;
}

// An old record's point count is its read count.
void vWiden(const uint8_t* pFile, uint8_t* pMemory) {
    // The buffers differ in size: pFile supplies PollRecordOld::SIZE bytes and pMemory must have
    // room for PollRecordNew::SIZE, so the two must not be the same storage.
    saltrune::ByteReader r(pFile, dc::PollRecordOld::SIZE);
    dc::PollRecordOld o;
    o.bRead(r);
    dc::PollRecordNew n;
    std::memcpy(n.acAddress, o.acAddress, sizeof n.acAddress);
    n.bEncoding = o.bEncoding;
    n.bKind = o.bKind;
    // Both counts come from the single old one: a count of 10 becomes 10 elements read and 10
    // points stored. A widened record with a nonzero count therefore describes its own block and
    // never hands it to the next record, as a record with wPointCount 0 does in iCutReply.
    n.wReadCount = o.wCount;
    n.wPointCount = o.wCount;
    n.uPointAddress = o.uPointAddress;
    n.uDest = o.uDest;
    saltrune::ByteWriter w(pMemory, dc::PollRecordNew::SIZE);
    n.bWrite(w);
}

// Gives the skeleton the destination side of a record already in its widened form. The count is
// the number of points, not the number of elements read, and the two may differ in a new-style
// record.
bool bPollView(const uint8_t* p, master::PollView& out) {
    saltrune::ByteReader r(p, dc::PollRecordNew::SIZE);
    dc::PollRecordNew rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = static_cast<int32_t>(rec.uPointAddress);
    out.lCount = rec.wPointCount;
    out.lGlobalNode = static_cast<int32_t>(rec.uDest);
    out.bLogArea = rec.bKind == dc::KIND_COMMAND_LOG;
    return true;
}

// The family's state, and the one line a plain serial record gets: it
// carries no link block, so the link runs on the documented defaults.
void* pNewState(RtuNode* p, bool bCspProgram) {
    void* s = bCspProgram ? df1fam::pNewCspState(p) : df1fam::pNewDf1State(p);
    auto* d = static_cast<df1fam::Df1State*>(s);
    // The flag lives in the state, so a state that comes back here again does not repeat the line.
    // The null test matters because the state maker's result is passed on unchecked.
    if (d && d->link.bDefaults && !d->bDefaultsLogged) {
        d->bDefaultsLogged = true;
        vVxDiagLog(DIAG_STATUS,
                   "RTU %d: serial record without DF1 link parameters; full duplex, %s, ACK and reply time-out %u ms, "
                   "3 send and 3 receive tries",
                   static_cast<int>(p->lAddress), d->link.bCrc() ? "CRC-16" : "BCC", d->link.uReplyMs);
    }
    return s;
}
void* pNewDf1(RtuNode* p) { return pNewState(p, false); }
void* pNewCsp(RtuNode* p) { return pNewState(p, true); }
void* pNewPlc2(RtuNode* p) {
    // Has its own state maker, so it can't go through pNewState, whose flag chooses just between
    // the DF1 and CSP ones. The logging rule is the same and has to be kept in step with it.
    void* s = df1fam::pNewPlc2State(p);
    auto* d = static_cast<df1fam::Df1State*>(s);
    if (d && d->link.bDefaults && !d->bDefaultsLogged) {
        d->bDefaultsLogged = true;
        vVxDiagLog(DIAG_STATUS,
                   "RTU %d: serial record without DF1 link parameters; full duplex, %s, ACK and reply time-out %u ms, "
                   "3 send and 3 receive tries",
                   static_cast<int>(p->lAddress), d->link.bCrc() ? "CRC-16" : "BCC", d->link.uReplyMs);
    }
    return s;
}

// Flag bit 3: the file ends with the model-information record, whose second
// word is where every Diagnostic Status answer's words are stored.
bool bReadTail(RtuNode* p, const uint8_t* pTail, size_t n) {
    // The byte count is dropped here, and a missing model record does not reject the file: the
    // result is true either way. A program with a tail reader of its own can call uReadModelTail
    // and use the count to find what follows.
    uReadModelTail(p, pTail, n);
    return true;
}

int32_t lExchangeMs(const RtuNode* p) {
    // The Diagnostic Status request may come first: two exchanges of every try.
    return 2 * master::lTriesExchangeMs(p, 3);
}

// Differs from the CSP table in the TCP entry: here TCP runs on kEnipLink, there on kCspLink.
// Serial and DH+ use the same links in both.
const master::CircuitChoice kDf1Circuits[] = {
    {master::CIRCUIT_SERIAL, &df1fam::kSerialLink, false, true},
    {master::CIRCUIT_TCP, &df1fam::kEnipLink, true, false},
    {static_cast<int32_t>(saltrune::CIR_PATHS_DHPLUS), &df1fam::kDhpLink, false, false},
};
const master::CircuitChoice kCspCircuits[] = {
    {master::CIRCUIT_SERIAL, &df1fam::kSerialLink, false, true},
    {master::CIRCUIT_TCP, &df1fam::kCspLink, false, false},
    {static_cast<int32_t>(saltrune::CIR_PATHS_DHPLUS), &df1fam::kDhpLink, false, false},
};

}  // namespace

// Returns how far the caller should move on in the tail: 0 when there is no state or the flag is
// clear, all n bytes when the record is cut short, otherwise the record's fixed size. Taking all n
// bytes on a short record leaves nothing behind that could be read as something else.
size_t uReadModelTail(RtuNode* p, const uint8_t* pTail, size_t n) {
    auto* s = static_cast<df1fam::Df1State*>(p->pState);
    if (!s || !(s->params.uFlags & dc::FLAG_MODEL_RECORD)) return 0;
    saltrune::ByteReader r(pTail, n);
    r.u32();
    const uint32_t uAt = r.u32();
    if (!r.bOk()) {
        saltrune::vDiagLogEach(DIAG_ERROR, "RTU %d: model-information record missing; the PLC model is not stored",
                   static_cast<int>(p->lAddress));
        return n;
    }
    // Set after the length check, so a short record leaves the earlier address in place.
    s->lModelAddress = static_cast<int32_t>(uAt);
    vVxDiagLog(master::uRtuDiag(g_program == Program::Csp ? 0 : p->wDiagCategory, DIAG_STATUS),
               "Store PLC Model Info to %d", static_cast<int>(uAt));
    return dc::ModelRecord::SIZE;
}

// Works from its argument and not from g_program, because kDf1Engine and kCspEngine are built
// during static initialisation, before main sets g_program. Plc2 counts as a CSP program here and
// so gets the CSP circuits, the CSP buffer text and the log limit of 40001, but its own state
// maker and start text.
master::MasterEngine xEngineFor(Program eProgram) {
    const bool bCspProgram = eProgram != Program::Df1;
    const bool bPlc2Program = eProgram == Program::Plc2;
    return {
        .calls = {.iPoll = iDf1EnginePoll, .iWrite = iDf1EngineWrite,
                  .pNewState = bPlc2Program ? pNewPlc2 : bCspProgram ? pNewCsp : pNewDf1,
                  .vFreeState = df1fam::vFreeDf1State, .lExchangeMs = lExchangeMs},
        .file = {.uParamsSize = dc::Params::SIZE, .bReadParams = bReadParams,
                 .circuits = bCspProgram ? kCspCircuits : kDf1Circuits, .uPollRecordSize = dc::PollRecordNew::SIZE,
                 .uFilePollRecordSize = uFileRecordSize, .vWidenPoll = vWiden, .bPollView = bPollView,
                 .bReadTail = bReadTail},
        .line = {.uFrameSize = PCCC_AREA, .uHeadRoom = PCCC_HEAD_ROOM, .bPauseHighPorts = false},
        .log = {.sStartedText = bPlc2Program  ? "DF1/PLC2-RBE master protocol started"
                                : bCspProgram ? "CSP/PCCC master protocol started"
                                              : "DF1 master protocol started",
                .sNoBufferText = bCspProgram ? "Failed allocating CSP/PCCC cmd buf" : "Failed allocating DF1 cmd buf",
                .sPassLine = nullptr, .bOwnDeviceLines = true, .lLogHexFrom = bCspProgram ? 40001 : 30001},
        .loop = {.uErrorReplySize = 16, .xResultError = xDf1ResultError, .bQuietLoop = true},
        .control = {.lStopPauseMs = 2000, .bNodeStatSerialOnly = true,
                    .uClearStatsCircuits = master::uCircuitBit(master::CIRCUIT_SERIAL)},
    };
}

const master::MasterEngine kDf1Engine = xEngineFor(Program::Df1);
const master::MasterEngine kCspEngine = xEngineFor(Program::Csp);

size_t uPollRecs(const RtuNode* p) { return master::uPollCount(p); }

// Decodes a fresh copy on each call, so changing out does not touch the table. An index past the
// end gives false, which iCutReply uses to notice the end of the table.
bool bPollRecAt(const RtuNode* p, size_t uIndex0, PollRec& out) {
    if (!p || uIndex0 >= uPollRecs(p)) return false;
    saltrune::ByteReader r(p->pPolls + uIndex0 * dc::PollRecordNew::SIZE, dc::PollRecordNew::SIZE);
    dc::PollRecordNew rec;
    if (!rec.bRead(r)) return false;
    std::memcpy(out.acAddress, rec.acAddress, dc::POLL_ADDRESS_SIZE);
    // The address field may fill all its bytes in the file, so the terminator goes into the extra
    // byte that PollRec reserves.
    out.acAddress[dc::POLL_ADDRESS_SIZE] = 0;
    out.bForm = rec.bEncoding;
    out.bKind = rec.bKind;
    out.wRead = rec.wReadCount;
    out.wPoints = rec.wPointCount;
    out.uPoint = rec.uPointAddress;
    // The cast turns a stored 0xFFFFFFFF into -1, the value iWriteRtdb takes as "this channel's
    // own database".
    out.lDest = static_cast<int32_t>(rec.uDest);
    return true;
}

}  // namespace df1p
