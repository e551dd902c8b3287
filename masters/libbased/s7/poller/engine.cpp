// S7Poller's engine description: the 44-byte parameter block with its
// 20-byte S7 block, serial and TCP circuits, 22-byte poll records, and the
// per-RTU state with the S7 layer's connection.
#include <cstdio>
#include <cstring>
#include <new>

#include "s7_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace master::s7p {

// Ties the S7 master to the field-master skeleton: kS7Engine hands over the handlers, record
// sizes, circuit links and limits by which the skeleton drives this engine. pNewState parses an
// RTU's S7 parameter block into an RtuState, where the transport later keeps its connection until
// vFreeState releases it. The item and format mappings turn the codes of a record into an S7 area
// and a byte count. The buffer declared first carries a short description of the read in progress
// for the trace.
uint8_t _abTxBfr[5000];

namespace {

constexpr size_t kExtensionAt = 16;  // behind tries, time-out, pause and flags

bool bPollView(const uint8_t* p, PollView& out) {
    saltrune::ByteReader r(p, cfg::PollRecord::SIZE);
    cfg::PollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = static_cast<int32_t>(rec.uPointAddress);
    // The count is signed from here on: a stored 0xFFFF becomes -1, and uByteCount takes anything
    // below 1 as nothing to read.
    out.lCount = static_cast<int16_t>(rec.wCount);
    out.lGlobalNode = -1;
    out.bLogArea = rec.wArea == ITEM_LOG_RANGE;
    return true;
}

void* pNewState(RtuNode* pRtu) {
    auto* s = new (std::nothrow) RtuState;
    if (!s) return nullptr;
    saltrune::ByteReader r(pRtu->pParams + kExtensionAt, cfg::Extension::SIZE);
    s->ext.bRead(r);
    uint16_t w[10];
    // A second, raw copy of the same 20 bytes, for the log line alone; the engine works from the
    // fields bRead filled in.
    std::memcpy(w, pRtu->pParams + kExtensionAt, sizeof w);
    vVxDiagLog(DIAG_STATUS, "Extra=%d,%d,%d,%04x,%04x,%04x,%04x,%04x,%04x,%04x", w[0], w[1], w[2], w[3], w[4], w[5],
               w[6], w[7], w[8], w[9]);
    return s;
}

void vFreeState(void* p) {
    auto* s = static_cast<RtuState*>(p);
    if (!s) return;
    // The connection was built on the interface, so it goes first; the RtuState holding both
    // pointers goes last.
    dave::daveFreeConnection(s->dc);
    dave::daveFreeInterface(s->di);
    delete s;
}


const CircuitChoice kCircuits[] = {
    {CIRCUIT_SERIAL, &kSerialLink},
    {CIRCUIT_TCP, &kTcpLink},
};

// A reply on the control thread's message type: nobody here waits for one,
// so it is dropped (putting it back would bring it round again for ever).
void vStrayReply(const ModuleMessage* m, size_t uLen) {
    vVxDiagLog(DIAG_DUMP, "ChkRtuMsgs dropping unexpected response 0x%x from %d (%d bytes)", m->uCmd,
               static_cast<int>(m->iReplyId), static_cast<int>(uLen));
}

int32_t lExchangeMs(const RtuNode* p) { return lTriesExchangeMs(p, 2); }

// Indexed by item code / 10, which is why there are 26 entries: the log range, code 254, lands on
// 25, the last one.
constexpr const char* kItemNames[26] = {
    "OUTPUTS", "INPUTS", "MFLAGS", "TIMERS", "COUNTERS", "DATABLOCK", "XTRA-DBLOCK", "SZL DIAGS", "UNKNOWN",
    "9",       "10",     "11",     "12",     "13",       "14",        "15",          "16",        "17",
    "18",      "19",     "20",     "21",     "22",       "23",        "24",          "LogCmd2String"};

}  // namespace

RtuState& xState(RtuNode* pRtu) { return xStateOf<RtuState>(pRtu); }

const char* sItemName(uint32_t uItem) {
    const uint32_t i = uItem / 10;
    return i < 26 ? kItemNames[i] : "UNKNOWN";
}

// An unlisted code reads as a data block, whereas iWriteArea refuses it. SZL requests do not get
// this far, as the transport handles them before asking for an area.
int iReadArea(uint32_t uItem, bool b200) {
    switch (uItem) {
    case ITEM_OUTPUTS: return dave::daveOutputs;
    case ITEM_INPUTS: return b200 ? dave::daveAnaIn : dave::daveInputs;
    case ITEM_MFLAGS: return b200 ? dave::daveSysFlags : dave::daveFlags;
    case ITEM_TIMERS: return b200 ? dave::daveTimer200 : dave::daveTimer;
    case ITEM_COUNTERS: return b200 ? dave::daveCounter200 : dave::daveCounter;
    case ITEM_DATABLOCK: return dave::daveDB;
    case ITEM_XTRA_DBLOCK: return dave::daveDI;
    default: return dave::daveDB;
    }
}

int iWriteArea(uint32_t uItem) {
    switch (uItem) {
    case ITEM_OUTPUTS: return dave::daveOutputs;
    case ITEM_INPUTS: return dave::daveInputs;
    case ITEM_MFLAGS: return dave::daveFlags;
    case ITEM_TIMERS: return dave::daveTimer;
    case ITEM_COUNTERS: return dave::daveCounter;
    case ITEM_DATABLOCK: return dave::daveDB;
    case ITEM_XTRA_DBLOCK: return dave::daveDI;  // written where the poll reads it
    default: return -1;  // SZL lists, the clock and unknown codes have no writable area
    }
}

// For bit points the count is packed eight to a byte: 10 points at address 100 need (10 + 7) / 8 =
// 2 bytes, while 10 points at address 20000 hold a byte each and need 10. A negative count gives 0
// for the known formats.
uint32_t uByteCount(uint16_t wFormat, int16_t iCount, uint32_t uPoint, uint32_t uPrevious) {
    const int32_t n = iCount > 0 ? iCount : 0;
    switch (wFormat) {
    case FMT_BITS_BYTES: return uPoint < BIT_POINTS_BELOW ? static_cast<uint32_t>((n + 7) / 8) : static_cast<uint32_t>(n);
    case FMT_WORD16: return static_cast<uint32_t>(2 * n);
    case FMT_WORD32: return static_cast<uint32_t>(4 * n);
    case FMT_STRING: return static_cast<uint32_t>(n);
    case FMT_VALUE64: return static_cast<uint32_t>(8 * n);
    default: return uPrevious;
    }
}

bool bPollRecord(const RtuNode* pRtu, size_t uIndex, cfg::PollRecord& out) {
    return bReadPollRecord(pRtu, uIndex, out);
}

const MasterEngine kS7Engine{
    .calls = {.iPoll = Series5Poll, .iWrite = Series5Cmd, .iPass = Series5Pass, .pNewState = pNewState,
              .vFreeState = vFreeState, .lExchangeMs = lExchangeMs},
    .file = {.uParamsSize = cfg::Params::SIZE, .bReadParams = bReadFlagsAnd<cfg::Extension>, .circuits = kCircuits,
             .uPollRecordSize = cfg::PollRecord::SIZE, .bPollView = bPollView},
    .line = {.uFrameSize = WORK_BUFFER,
             .bProbeAddress = [](RtuNode* p, const uint8_t abAddr[4]) {
                 // Addresses from RTU_NO_PING_FROM up count as reachable without a ping, since the
                 // left side of the test already decides.
                 return p->lAddress >= RTU_NO_PING_FROM || bPingProbe(p, abAddr);
             }},
    .log = {.sStartedText = "Siemens S7 protocol started", .sNoBufferText = "Failed allocating Siemens cmd buf",
            .sPollLine = "Poll-%d Request to RTU %d "},
    .control = {.lStopPauseMs = 3700, .vStrayReply = vStrayReply},
};

}  // namespace master::s7p
