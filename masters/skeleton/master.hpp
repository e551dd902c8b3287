// The field-master skeleton shared by every master program: the process
// globals, the in-memory RTU list, the engine description a master program
// hands to the skeleton, the link-layer table each RTU carries, and the
// entry points that the request loop, the control thread, the circuits and
// a protocol engine call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <sys/time.h>
#include <sys/types.h>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"
#include "rtu_health.hpp"

namespace master {

struct RtuNode;

// ------------------------------------------------------------ results
// What an engine's poll, write and pass-through return. The request loop
// turns every failure into an error reply (xMapResult).
inline constexpr int RESULT_GOOD = 0;
inline constexpr int RESULT_GOOD_ALT = 1;    // counts as good as well
inline constexpr int RESULT_TIMEOUT = 2;
inline constexpr int RESULT_DATA = 3;
inline constexpr int RESULT_FRAMING = 4;
inline constexpr int RESULT_BUSY = 5;
inline constexpr int RESULT_RANGE = 6;
inline constexpr int RESULT_HARDWARE = 8;
inline constexpr int RESULT_INVALID = -1;    // database missing or refusing, request not carried
inline constexpr int RESULT_NOT_SENT = -2;

constexpr bool bResultGood(int r) { return r == RESULT_GOOD || r == RESULT_GOOD_ALT; }

// What a link layer's receive returns instead of a frame length.
inline constexpr int RECV_ERROR = -1;       // error, or the connection closed
inline constexpr int RECV_NO_REPLY = -2;    // nothing within the time
inline constexpr int RECV_BAD_HEADER = -3;  // a transport header that does not fit the request
inline constexpr int RECV_FRAMING = -4;     // bytes came, no frame among them

// The engine result of a receive that gave no frame.
constexpr int iRecvFailure(int iLen) {
    return iLen == RECV_BAD_HEADER ? RESULT_DATA : iLen == RECV_FRAMING ? RESULT_FRAMING : RESULT_TIMEOUT;
}

// --------------------------------------------------------- parameters
// The values every parameter block carries, whatever its program: the
// frame's three words, the flags word and the circuit section's lengths.
struct RtuCommon {
    int32_t lTries = 0;
    int32_t lTimeout = 0;       // reply time-out, ms
    int32_t lDelay = 0;         // ms between attempts and after every answered request
    uint32_t uFlags = 0;        // the program's flags; bit 31 RTUF_COPY_SCAN
    int32_t lCircuitBytes = 0;  // circuit type word + circuit record (L)
    int32_t lPollBytes = 0;     // P
    int32_t lCmdBytes = 0;      // S, where the program's file has the word
};

inline constexpr uint32_t RTUF_COPY_SCAN = saltrune::rtucfg::RTUF_COPY_SCAN;

// Circuit types as the file's path-count word gives them.
inline constexpr int32_t CIRCUIT_SERIAL = saltrune::CIR_PATHS_SERIAL;
inline constexpr int32_t CIRCUIT_TCP = saltrune::CIR_PATHS_TCP;
inline constexpr int32_t CIRCUIT_MBPLUS = saltrune::CIR_PATHS_MBPLUS;
// A circuit type's bit in a set of types (0 to 31; any other is in none).
constexpr uint32_t uCircuitBit(int32_t lType) { return lType >= 0 && lType < 32 ? 1u << lType : 0; }

struct CircuitState {
    const uint8_t* pRecord = nullptr;  // the circuit record as read from the file
    int32_t lSemOrCountdown = -1;      // serial: semaphore set id (-1 none yet); TCP: idle countdown
    int32_t lLastTries = 0;
    int32_t lTries = 0;
    int32_t lPolls = 0;
    int32_t lLifeTries = 0;
    int32_t lLifePolls = 0;
};

// ---------------------------------------------------------- link layers
// One table per circuit kind, chosen when the RTU is configured and kept in
// its node; the engine calls it without knowing the transport.
// A master whose circuit needs another connect (a fixed local port, a
// session to register, a terminal server) gives its own iOpen instead of
// asking for the circuit type in its engine.
struct LinkOps {
    int (*iSend)(RtuNode* pRtu, int iLen);  // the framed request at _pBfr: 0, or negative
    int (*iRecv)(RtuNode* pRtu);            // one reply into _pBfr: its length, or a RECV_ code
    int (*iRecvPass)(RtuNode* pRtu);        // a pass-through reply into _pBfr, unchecked: length or negative
    void (*vClose)(RtuNode* pRtu);          // drops the RTU's handle (and every RTU's that shares it)
    // The connection an RTU without one gets before its send: 0 with the
    // handle set, or -1 (the reason noted). Null on TCP: the skeleton's
    // walk over the address table.
    int (*iOpen)(RtuNode* pRtu) = nullptr;
    // What the peer sent since the last exchange, dropped before a send on
    // an open connection: 0, or -1 when the connection is no longer usable.
    // Null on TCP: the skeleton's bounded read-away.
    int (*iFlush)(RtuNode* pRtu) = nullptr;
    // A pass-through request at _pBfr, sent as it is: 0, or negative. Null: iSend.
    int (*iSendPass)(RtuNode* pRtu, int iLen) = nullptr;
};

// The link's pass-through send, iSend when it has none of its own.
inline int iLinkSendPass(RtuNode* pRtu, const LinkOps& l, int iLen) {
    return l.iSendPass ? l.iSendPass(pRtu, iLen) : l.iSend(pRtu, iLen);
}

// How a link layer's receiver reads its descriptor and passes time: the
// system's calls by circuit kind, or what a test or fuzz target hands out.
struct LineIo {
    // 1 readable, 0 nothing within iMs, -1 the wait failed, -2 an exception only.
    int (*iWait)(int fd, int iMs);
    // What has arrived, without waiting: bytes, 0 for a closed peer, -1
    // with errno (EAGAIN: nothing yet).
    ssize_t (*lRead)(int fd, uint8_t* p, size_t n);
    void (*vPause)(int iMs);
};
// The serial driver's reads; the socket (or card) reads.
extern const LineIo kSerialIo;
extern const LineIo kSocketIo;

// A circuit type an engine accepts and the link layer it gets.
struct CircuitChoice {
    int32_t lType;
    const LinkOps* pOps;
    bool bTcpTail = false;  // TCP: the EtherNet/IP slot tail behind the table is allowed
    // Serial: bytes behind the 44 of the plain record are the engine's (its
    // link parameters); the plain record alone is accepted as well.
    bool bSerialTail = false;
};

// A poll record as the skeleton sees it: where its points are.
struct PollView {
    int32_t lDbAddress = 0;
    int32_t lCount = 0;        // as the record counts its points (signed)
    int32_t lGlobalNode = -1;  // -1: the channel database under the RTU's address
    bool bLogArea = false;     // the command-log area: no poll
};

// What the request loop makes of a failed engine result.
struct ResultError {
    int32_t iCode;        // error code of the reply
    const char* sLog;     // level 4 text, one %d for the RTU
};

// ---------------------------------------------------- the engine description
// Everything the skeleton needs of one master program, in small records by
// kind. Each member's default is what most masters want, so a master's
// description names only what differs. Results as above.

// Bytes of the frame buffer at _pBfr and of the head room in front of it.
inline constexpr size_t FRAME_SIZE = 512;
inline constexpr size_t FRAME_HEAD_ROOM = 6;

// The parameter block's middle parts most programs have: the flags word
// alone, or the flags word and the program's extension record.
inline bool bReadFlagsOnly(saltrune::ByteReader& r, RtuCommon& out) {
    out.uFlags = r.u32();
    return r.bOk();
}
template <class Extension>
bool bReadFlagsAnd(saltrune::ByteReader& r, RtuCommon& out) {
    out.uFlags = r.u32();
    Extension x;
    return x.bRead(r) && r.bOk();
}
// The state's release when it is one object of State.
template <class State>
void vDeleteState(void* pState) {
    delete static_cast<State*>(pState);
}

// The engine's calls. A missing poll, write or pass-through is answered as
// an invalid request; a missing convert, freeze or pulse is an unknown command.
struct EngineCalls {
    int (*iPoll)(RtuNode* pRtu) = nullptr;   // CMD_POLL (request in _pMsg)
    int (*iWrite)(RtuNode* pRtu) = nullptr;  // CMD_WRITE_DATA
    // CMD_PASS_THRU: the reply length, or a negative value.
    int (*iPass)(RtuNode* pRtu) = nullptr;
    // CMD_PROT_CONVERT: fills the reply in _pMsg and returns its send size,
    // or a negative error code.
    int (*iConvert)(ModuleMessage* pMsg) = nullptr;
    // CMD_FREEZE and CMD_PULSE (request in _pMsg), answered with the
    // request's payload (size 24) when good.
    int (*iFreeze)(RtuNode* pRtu) = nullptr;
    int (*iPulse)(RtuNode* pRtu) = nullptr;
    // The per-RTU protocol state, made once the node is filled; null for none.
    void* (*pNewState)(RtuNode* pRtu) = nullptr;
    void (*vFreeState)(void* pState) = nullptr;
    // The longest one write or pass-through to the RTU can take (all tries,
    // time-outs, connects and pauses), ms. Null: requests are never refused
    // for their requester's give-up time.
    int32_t (*lExchangeMs)(const RtuNode* pRtu) = nullptr;
    // The word a good poll reply carries, from the engine's result; null: the result.
    int32_t (*lPollReply)(RtuNode* pRtu, int iResult) = nullptr;
    // Called once the hand-shake is done and the signal handlers are in
    // place (with the process's arguments); null: nothing.
    void (*vStarted)(int argc, char** argv) = nullptr;
};

// How the program's RTU file is laid out.
struct RtuFileLayout {
    // The parameter block (frame words to the last length word, as the
    // program counts it), and its size in the file when that depends on the
    // flags word (the block's fourth word); null: uParamsSize.
    size_t uParamsSize = 0;
    size_t (*uParamsSizeFor)(uint32_t uFlags) = nullptr;
    bool bCmdWord = false;  // S follows P
    // The reader of the block's middle part: what lies between the frame's
    // delay word and L (program words, flags, extension block). It fills uFlags.
    bool (*bReadParams)(saltrune::ByteReader& r, RtuCommon& out) = bReadFlagsOnly;
    std::span<const CircuitChoice> circuits;  // the circuit types accepted
    // The poll records' size in memory; their size in the file, when it
    // depends on the flags, and how one such record is widened; null: the
    // file's records are uPollRecordSize bytes.
    size_t uPollRecordSize = 0;
    size_t (*uFilePollRecordSize)(const RtuCommon& params) = nullptr;
    void (*vWidenPoll)(const uint8_t* pFile, uint8_t* pMemory) = nullptr;
    bool (*bPollView)(const uint8_t* pRecord, PollView& out) = nullptr;
    // The bytes behind the command table, handed over before the node joins
    // the list; false refuses the RTU. Null: ignored.
    bool (*bReadTail)(RtuNode* pRtu, const uint8_t* p, size_t n) = nullptr;
};

// The frame buffer and the line.
struct LineOptions {
    size_t uFrameSize = FRAME_SIZE;     // bytes of the frame buffer behind its head room
    size_t uHeadRoom = FRAME_HEAD_ROOM;  // bytes of head room in front of _pBfr
    // A serial send on a port above 50 pauses for the frame's line time.
    bool bPauseHighPorts = true;
    // Serial: writes the frame's leading bytes (a wake-up preamble) after
    // the port is flushed; the bytes of the frame it wrote, or -1 to fail
    // the send. Null: the frame goes out whole.
    int (*iLinePreamble)(RtuNode* pRtu, int fd, const uint8_t* pFrame, size_t n) = nullptr;
    // Asked before each TCP connect attempt; false skips that address.
    // Null: every address is tried.
    bool (*bProbeAddress)(RtuNode* pRtu, const uint8_t abAddr[4]) = nullptr;
    // The circuit types (uCircuitBit of each) whose RTUs' polls and tries
    // vCountPoll counts.
    uint32_t uCountedCircuits = uCircuitBit(CIRCUIT_SERIAL) | uCircuitBit(CIRCUIT_TCP);
};

// What the program logs in its own words.
struct LogTexts {
    const char* sStartedText = "Master protocol started";  // once the process is up
    // Logged, with the reason, when the frame buffer cannot be had.
    const char* sNoBufferText = "Failed allocating cmd buf";
    // The poll line with the 16-bit poll index and the RTU (two %d); null:
    // "Poll(%d) Command to RTU %d " with the index's low byte.
    const char* sPollLine = nullptr;
    // The pass-through line with one %d for the RTU; null: "Pass-thru to
    // RTU %d (%s)" with sPassMode, "Generic" when that is null.
    const char* sPassLine = "Pass-thru to RTU %d ";
    const char* (*sPassMode)() = nullptr;
    // A wrong terminate guard is logged "<text> 0x<guard>" (level 4); null: not logged.
    const char* sBadGuard = "BAD Magic Number";
    // The engine logs its own poll, write, freeze and pulse lines.
    bool bOwnDeviceLines = false;
    // Command-log lines show the first value in hex from this address up,
    // the values as bits below it; upper-case hex digits; the mark a failed
    // write's text ends in.
    int32_t lLogHexFrom = 40001;
    bool bLogUpperHex = false;
    const char* sLogFailMark = " :(";
};

// How the request loop answers and stops.
struct LoopOptions {
    size_t uPollReplySize = uSendLen(4);  // send size of a good poll reply
    // Send size of a failed poll's or write's error reply: 20 is the
    // request's first word behind the code, 16 the code alone.
    size_t uErrorReplySize = 20;
    // The error code and level-4 text (one %d, the RTU) of a failed engine
    // result; null: the skeleton's mapping.
    ResultError (*xResultError)(int iResult) = nullptr;
    // A pass-through that fails other than by silence or a bad frame is
    // answered as an invalid request, not as a time-out.
    bool bPassFailInvalid = false;
    // Replies on the request queue are dropped, unknown commands refused and
    // pass-through replies sent without a log line of their own.
    bool bQuietLoop = false;
    int32_t lStopIdleMs = 30;  // the loop's sleeps once a stop is under way
};

// How the control thread serves the program's queue.
struct ControlOptions {
    int32_t lStopPauseMs = 4500;  // pause of the stop sequence after the right terminate guard
    // A terminate without reply queue is dropped like any other request
    // that wants no answer (false: carried out all the same).
    bool bTerminateNeedsReply = false;
    // A control message the control thread does not serve (a reply, or a
    // request without reply queue other than a counter clear); null:
    // dropped without a word.
    void (*vUnserved)(const ModuleMessage* pMsg) = nullptr;
    // A reply the control thread took, with its received length (it may go
    // back on the queue whole); null: vUnserved, or dropped.
    void (*vStrayReply)(const ModuleMessage* pMsg, size_t uLen) = nullptr;
    // CMD_NODE_STAT reports the circuit of serial RTUs only; others get the RTU word.
    bool bNodeStatSerialOnly = false;
    // CMD_NODE_STAT of a circuit type the skeleton does not report (payload
    // from offset 4 written, send size returned); null: the RTU word alone.
    size_t (*uNodeStatOther)(const RtuNode* pRtu, ModuleMessage* pMsg) = nullptr;
    // The circuit types whose RTUs' counters CMD_CLEAR_STATS clears; the others keep theirs.
    uint32_t uClearStatsCircuits = uCircuitBit(CIRCUIT_SERIAL) | uCircuitBit(CIRCUIT_TCP);
};

struct MasterEngine {
    EngineCalls calls{};
    RtuFileLayout file{};
    LineOptions line{};
    LogTexts log{};
    LoopOptions loop{};
    ControlOptions control{};
};
// What a process without an engine (a test's) goes by.
inline const MasterEngine kDefaultEngine{};

// ------------------------------------------------------------- RTU node
// A request that holds a secret (a login's password), as its master marked
// it: the bytes just before the secret and its length. The frame is known
// by those bytes wherever it stands in a buffer, sent or read back.
inline constexpr size_t SECRET_HEAD_MAX = 32;
struct SecretMark {
    uint8_t abHead[SECRET_HEAD_MAX] = {};
    size_t uHead = 0;
    size_t uLen = 0;  // 0: nothing marked
};

// What a dump shows of a buffer: its first uShow bytes, those from uMaskAt
// on as '*'.
struct DumpView {
    size_t uShow;
    size_t uMaskAt;
};

// One per configured RTU, on the runtime's list (_pRtuList) behind its head.
struct RtuNode : ::RtuNode {
    RtuCommon params;
    int32_t lCircuitType = 0;      // CIRCUIT_*
    CircuitState* pCircuit = nullptr;
    uint8_t* pPolls = nullptr;     // params.lPollBytes bytes of records
    const uint8_t* pParams = nullptr;  // the parameter block as read
    uint8_t* pCmds = nullptr;      // params.lCmdBytes bytes of command table
    int32_t lSpare = -1;
    int32_t iHandle = -1;          // serial descriptor, TCP socket or card descriptor
    uint16_t wDiagCategory = 0;    // 16 x position in the list
    int32_t lLastSend = 0;         // seconds of the last TCP send
    int32_t lIdleLeft = 0;         // TCP idle seconds still to run
    uint16_t wAddrIndex = 0;       // TCP address-table index of the last connection attempt
    int16_t wLogFirst = 0, wLogLast = 0, wLogNext = 0;  // command-log range; first 0 unsearched, -1 none
    uint8_t bLastFunction = 0;     // function of the last request; replies are matched against it
    const LinkOps* pLink = nullptr;
    const LineIo* pIo = nullptr;   // null: the system's reads of the circuit kind
    const MasterEngine* pEngine = nullptr;
    void* pState = nullptr;        // the engine's, opaque here
    RtuHealth health;              // up or down as the polls tell, and why
    // The circuit record, read once at configuration.
    saltrune::CirSerial serial;
    saltrune::CirTcp tcp;
    saltrune::CirMbPlus mbplus;
    // Owned storage behind the pointers above.
    CircuitState circuitStore;
    uint8_t* pBlock = nullptr;     // parameters, circuit record, poll and command tables
    SecretMark secret;             // the frame of a secret its dumps mask

    RtuNode* next() const { return static_cast<RtuNode*>(pNext); }
};

// The reads an RTU's receiver uses.
inline const LineIo& xLineIo(const RtuNode* p) {
    return p->pIo ? *p->pIo : p->lCircuitType == CIRCUIT_SERIAL ? kSerialIo : kSocketIo;
}

// Diagnostic code of an RTU's line: its category (already 16 x position) and a level.
constexpr uint16_t uRtuDiag(uint16_t wCategory, uint16_t uLevel) {
    return static_cast<uint16_t>(wCategory | (uLevel & 0xF));
}

// The frame holds a secret of uLen bytes at uAt: every later dump of the
// RTU's frames, sent or received, masks it and ends with it, since what
// follows (a check over the frame) would give it back. The mark holds
// until the next one; uLen 0 clears it.
void vMarkSecret(RtuNode* p, const uint8_t* pFrame, size_t uAt, size_t uLen);
// How n bytes are dumped under the mark: in full, unless the marked head
// is among them; then up to the head, the secret's bytes as '*', no more.
DumpView xDumpView(const SecretMark& m, const uint8_t* pData, size_t n);
// The one hex dump of the RTU's frames, under its mark.
void vDumpFrame(const RtuNode* p, uint16_t uCode, const uint8_t* pData, size_t n);

// The first RTU of the list; every node on it is a master's.
inline RtuNode* pFirstRtu() { return static_cast<RtuNode*>(::_pRtuList); }

// ------------------------------------------------------------- globals
extern int32_t _cRtu;
extern uint8_t* _pBfr;            // 512 bytes of frame, 6 bytes of head room before it (engine's own sizes)
extern ModuleMessage* _pTrig;     // trigger-record messages
extern uint8_t _abDiagMask[512];
extern int32_t _iDbmMSQID;
extern int32_t _iGdbmMSQID;
extern int32_t _iParentMSQID;
extern struct timeval _PollTime;
extern int32_t _lPThruCmd;
extern uint8_t abGarbage[4096];
extern uint16_t wGarbage;
extern volatile uint8_t _bUsedSigPipe;
// Bytes of the request in _pMsg after its type word, as received.
extern size_t _uRequestLen;
// The requester's reply queue of the request in _pMsg (-1: none).
extern int32_t _iRequesterQid;
// The frame bytes the pass-through request in _pMsg holds behind its RTU
// and count words, as its sender counted them: a count past these would
// take an earlier message's bytes.
inline size_t uPassBytesHeld() {
    const size_t uSent = ModuleMessage::uSent(_uRequestLen);
    return uSent > 8 ? uSent - 8 : 0;
}

// Bytes of frame at _pBfr: the engine's frame size, FRAME_SIZE by default.
extern size_t _uFrameSize;
// The engine the process runs (set at start-up; null in tests without one).
extern const MasterEngine* _pEngine;
// The running engine's description, or the defaults where there is none.
inline const MasterEngine& xRunningEngine() { return _pEngine ? *_pEngine : kDefaultEngine; }

// The whole master process (start-up, control thread, request loop); never returns.
[[noreturn]] void vMasterMain(int argc, char** argv, const MasterEngine& engine);

// Loads one RTU file and appends its node; 0, or the error code (7) to answer.
int iConfigureRtu(const MasterEngine& engine, const char* sPath);
RtuNode* pFindRtu(uint16_t wAddress);

// Poll records of an RTU through its engine's view.
size_t uPollCount(const RtuNode* pRtu);
// Record of a poll index (from 1); false when the index names none.
bool bPollAt(const RtuNode* pRtu, size_t uIndex, PollView& out);
// Record uIndex0 (from 0) of the RTU's poll table, read as Record.
template <class Record>
bool bReadPollRecord(const RtuNode* pRtu, size_t uIndex0, Record& out) {
    if (uIndex0 >= uPollCount(pRtu)) return false;
    saltrune::ByteReader r(pRtu->pPolls + uIndex0 * Record::SIZE, Record::SIZE);
    return out.bRead(r);
}
// The RTU's state of one object of State; a node built by hand gets one at first use.
template <class State>
State& xStateOf(RtuNode* pRtu) {
    if (!pRtu->pState) pRtu->pState = new State;
    return *static_cast<State*>(pRtu->pState);
}

// The PointDataType of one point (bounded query on message type 1923).
uint16_t wGetRtdbType(RtuNode* pRtu, int32_t iDbmQid, int32_t lAddress);
// Marks the points of a failed poll record invalid.
void vMarkPollInvalid(RtuNode* pRtu, int iPollIndex);
// Marks lCount points from lStart of the RTU invalid in the database iQid
// (one QualityWrite, no answer asked).
void vMarkPointsInvalid(RtuNode* pRtu, int32_t iQid, int32_t lStart, int32_t lCount);
// The same under another node number (a poll whose values go to the root's "DBM").
void vMarkNodePointsInvalid(int32_t iQid, int32_t lNode, int32_t lStart, int32_t lCount);

// ------------------------------------------------------ point database
// Longest wait for an answer of the point database, ms (tests shorten it).
extern int32_t _lDbmAnswerMs;
// Sends m (send size uSend) to the database queue iQid and takes its
// answer, the message of m's own type on the own queue, into m (at most
// uLimit bytes after the type word), waiting at most _lDbmAnswerMs. Answers
// of that type still queued from an earlier exchange that gave up are
// dropped first. The answer's length; DBM_SEND_FAILED, or DBM_NO_ANSWER_IN_TIME.
inline constexpr ssize_t DBM_SEND_FAILED = -1;
inline constexpr ssize_t DBM_NO_ANSWER_IN_TIME = -2;
ssize_t lDbmAsk(ModuleMessage* m, int32_t iQid, size_t uSend, size_t uLimit);
// The exchange lDbmAsk runs on (bound _lDbmAnswerMs), for a master that
// takes its answers with the client's own calls.
saltrune::Exchange& xDbm();
// The wait of lDbmAsk alone: one message of type lType from the own queue
// (uLimit bytes after the type word) within lMs; its length, or -1 with
// errno (ETIMEDOUT when the time ran out: that type's answer may still come).
ssize_t lDbmAwait(ModuleMessage* m, size_t uLimit, long lType, int32_t lMs);
// Before sending a request whose answer lDbmAwait takes: drops answers of
// lType that came after their wait ran out.
void vDbmDropLate(long lType);
// The point database removes its queue only as it ends, and a channel's
// stop ends it before the masters: a send that failed with iErrno on a
// queue that is gone is that stop (or the channel's restart), not a fault
// of the data or of the device. Noted for the request in progress, whose
// poll then leaves its RTU's state alone; true when it was that.
bool bNoteDbmGone(int iErrno);
// The request in progress found the point database gone.
bool bDbmGone();
// A request begins: forgets what the last one found.
void vDbmGoneForget();
// The level of a failed exchange with the point database: a notice once the
// request in progress found it gone, else uLevel (category bits kept).
uint16_t uDbmFailLevel(uint16_t uLevel);
// After every poll: the CircuitState counters (of the engine's counted circuit types).
void vCountPoll(RtuNode* pRtu, int32_t lTriesLeft);
// Milliseconds since the last request went out (_PollTime).
int iMsSincePoll();

// ------------------------------------------------------------ circuits
// The RTU's serial port for one exchange: opened (or taken over from an
// RTU on the same port) and configured at first use, its semaphore set
// looked up once, then the semaphore taken and the port's pending bytes
// discarded. 0, or -1 when the port cannot be had; vGiveBackPort ends the
// exchange.
int iComTake(RtuNode* pRtu);
// Serial send with the port's semaphore taken (kept until the receive ends).
int iModSendCom(RtuNode* pRtu, int iLen);
// n bytes onto a non-blocking serial descriptor within lMs (20 ms at the least).
bool bComWriteAll(int fd, const uint8_t* p, size_t n, int32_t lMs);
// Gives back the port's semaphore taken for the exchange in progress.
void vGiveBackPort();
void vGetRes(int iSemId);
void vRelRes(int iSemId);
// Serial circuits keep their descriptor for the life of the process.
void vCloseNothing(RtuNode* pRtu);
// The entries of a link that carries nothing itself, for engines whose steps
// do their own transport: the send fails, the receives give RECV_ERROR.
int iSendNothing(RtuNode* pRtu, int iLen);
int iRecvNothing(RtuNode* pRtu);
// Such a link with nothing to close.
extern const LinkOps kNoLink;

// Shared TCP connections.
void vOpenSameCircuit(RtuNode* pRtu, uint16_t wIndex, const uint8_t abAddr[4], int32_t lPort);
void vCloseSameCircuit(RtuNode* pRtu);
// Before a send: the idle time-out, the connection (made through the
// address table when there is none) and the peer's stale bytes, read only
// when the connection's last exchange did not end with vTcpReplyWhole; 0,
// or -1 with the connection closed.
int iTcpReady(RtuNode* pRtu);
// A receiver took a whole, good reply and nothing after it: the next send
// on the connection needs no flush read.
void vTcpReplyWhole(RtuNode* pRtu);
// The connection on the RTU's socket, as a number that changes with every
// connection iTcpReady makes and every close: state kept per connection
// (a session on top of TCP) is known stale without asking the socket.
// 0 for a descriptor no connection was made on here.
uint32_t uTcpConnection(const RtuNode* pRtu);
// All n bytes on the RTU's connection, or -1 with the connection closed.
int iTcpSendAll(RtuNode* pRtu, const uint8_t* p, size_t n);
// The first wait of a receive on an open connection, logged; false ends it.
bool bTcpFirstWait(RtuNode* pRtu, int iMs);
// 1 readable, 0 nothing within iMs, -1 the wait failed, -2 an exception.
int iTcpWait(const RtuNode* pRtu, int iMs);
// A receive that ended on its read: RECV_ERROR, the connection closed
// unless the read only found nothing.
int iTcpReadFailed(RtuNode* pRtu, ssize_t n, int iErrno);
// False, logged, when the RTU has no connection to receive on.
bool bTcpOpenForRecv(RtuNode* pRtu);
// The idle time-out starts again (after a reply).
void vTcpRearmIdle(RtuNode* pRtu);
// Closes the RTU's connection for it and every RTU sharing it.
void vTcpClose(RtuNode* pRtu);
// A pass-through reply on TCP, without any protocol check: length or -1.
int iTcpRecvPass(RtuNode* pRtu);
// A pass-through reply on the RTU's serial port into pOut (at most uMax
// bytes), without any protocol check: it ends when the line stays quiet
// (110 ms, or the reply time-out x 20 us below a time-out of 1 s), at once
// behind a third byte when the first is 1 or '{' and the second above 40,
// or when uMax bytes are in. The length, RECV_NO_REPLY, or RECV_ERROR. The
// port's semaphore is given back.
int iComRecvPass(RtuNode* pRtu, uint8_t* pOut, size_t uMax);

// ------------------------------------------------ engine helpers
// The first bytes of _pMsg (type, command, reply queue, request words),
// kept across an engine's database exchanges so that the request loop can
// still reply to the request.
class HeaderKeep {
public:
    HeaderKeep() { std::memcpy(ab_, _pMsg, sizeof ab_); }
    ~HeaderKeep() { vRestore(); }
    void vRestore() const { std::memcpy(_pMsg, ab_, sizeof ab_); }
    HeaderKeep(const HeaderKeep&) = delete;
    HeaderKeep& operator=(const HeaderKeep&) = delete;

private:
    uint8_t ab_[sizeof(long) + MSG_HEAD_LEN + 8];
};

// The longest exchange of an RTU whose every try is iWaitsPerTry reply
// time-outs (and, on a TCP circuit without a connection, up to twice the
// time-out per address to connect), the tries separated by the delay,
// plus a margin; capped at INT32_MAX.
int32_t lTriesExchangeMs(const RtuNode* p, int iWaitsPerTry);

}  // namespace master
