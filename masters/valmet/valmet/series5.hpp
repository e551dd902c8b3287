// The Valmet Series 5 master engine on the field-master skeleton: the
// per-RTU protocol state, the function table, the frame envelope and its
// two checks, the request builders and reply parsers (pure, so tests drive
// them with their own clock), the exchanges and the two link layers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "master.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/wire.hpp"

namespace valmet {

namespace rc = saltrune::rtucfg::valmet;
using master::RtuNode;
using master::_pBfr;
using master::_iDbmMSQID;

// ------------------------------------------------------------ functions
enum Function : uint8_t {
    FN_NONE = 0,
    FN_SCAN_AI = 1,
    FN_SCAN_PI = 2,
    FN_SCAN_DI = 3,
    FN_DO_SELECT = 4,
    FN_DO_EXECUTE = 5,
    FN_ACCM_FRZ = 7,
    FN_ACCM_RST = 8,
    FN_ACCM_BOTH = 9,
    FN_COS_DUMP = 10,
    FN_STATUS_CLR = 11,
    FN_CFG_RQST = 12,
    FN_AI_DBAND = 13,
    FN_ABE_CNT = 14,
    FN_ABE_READ = 15,
    FN_AO_SELECT = 16,   // + group 0..3
    FN_AO_EXECUTE = 20,  // + group 0..3
    FN_AO_IMMED = 24,    // + group 0..3
    FN_AO_SCAN = 28,
    FN_TIME_SYNC = 29,
    FN_TSCOS_DUMP = 30,
    FN_PULSE_ACK = 35,
};
inline constexpr uint8_t FUNCTION_MASK = 0x3F;
inline constexpr uint8_t BIT_ABE_ACK = 0x40;
inline constexpr uint8_t BIT_COS_ACK = 0x80;
inline constexpr uint16_t FUNCTION_LOG_AREA = 0x00FF;
inline constexpr uint8_t BROADCAST = 0x80;

// The name of a function code in log lines ("None" for codes without a use).
const char* sOpName(unsigned uCode);

// ------------------------------------------------------------- checks
// XOR of the bytes; a frame with its LRC-8 XORs to 0.
uint8_t uValLrc8(const uint8_t* p, size_t n);
// The runtime's CRC-16 (reflected 0xA001) started from 0.
uint16_t uCrc16(const uint8_t* p, size_t n);
// Bytes of the check: 1 with FLAG_LRC8, else 2.
constexpr size_t uCheckBytes(uint32_t uFlags) { return (uFlags & rc::FLAG_LRC8) ? 1 : 2; }
// Appends the check to the n bytes at p (room for two more); the framed length.
size_t uAppendCheck(uint8_t* p, size_t n, uint32_t uFlags);
// Whether the n bytes at p, check included, pass it.
bool bCheckGood(const uint8_t* p, size_t n, uint32_t uFlags);

// Reply bytes a frame can hold: the serial link reads at most this many.
inline constexpr size_t REPLY_ROOM = 256;
// Events one dump reply can carry within the reply room.
inline constexpr uint8_t COS_EVENTS_MAX = (REPLY_ROOM - 5) / 2;    // 125
inline constexpr uint8_t TSCOS_EVENTS_MAX = (REPLY_ROOM - 5) / 4;  // 62
// Length of an exception reply in the CRC-16 form.
inline constexpr size_t EXCEPTION_LEN = 5;
// 300 s of 1/160 s ticks: the sync cycle.
inline constexpr int32_t TICKS_PER_S = 160;
inline constexpr int32_t TICK_CYCLE = 300 * TICKS_PER_S;
inline constexpr uint16_t SYNC_INTERVAL_MIN = 60;

// ------------------------------------------------------------ RTU state
// What a Series 5 RTU keeps beside the skeleton's node, from configuration
// until the process ends.
struct State {
    rc::Extension extra;
    int16_t iExpected = 0;      // reply length awaited, CRC-16 form
    uint8_t bEventCount = 0;    // byte 2 of the last poll reply (not a dump's)
    uint8_t bEventSeq = 0;      // stamped into dumped event words
    bool bCosAck = false;       // set by a dump reply, cleared by the next valid poll reply
    bool bAbeAck = false;       // set by an ABE Read reply with entries
    uint8_t bAbeCount = 0;      // 0..64
    bool bCfgReceived = false;
    uint8_t bGoodPolls = 0;     // dump requests since the last failed poll, held at 10
    bool bLastPollFailed = false;
    bool bSkip = false;         // the request just built is not to be sent
    uint32_t uSyncTime = 0;     // epoch seconds of configuration, then of the last sync
    int32_t lSyncTicks = 0;     // 0 .. TICK_CYCLE - 1
    uint16_t wTxCount = 0;      // TCP header: transmit counter
    // The request in flight and, for select/execute commands, its second frame.
    uint8_t abTx[6] = {};
    uint8_t abSecond[6] = {};
    uint8_t bTxLen = 0;
    bool bSecond = false;
    bool bBroadcast = false;    // a TimeSync to every RTU: no reply comes
};

State& xState(RtuNode* pRtu);
const State& xState(const RtuNode* pRtu);

// The engine description ValmetPoller runs the skeleton with.
extern const master::MasterEngine kSeries5Engine;

// ------------------------------------------------------ requests (pure)
// Reply length a poll of this function awaits (CRC-16 form) for the
// record's count and the RTU's event and ABE counts; -1 for a function that
// is no poll.
int iPollReplyLength(uint8_t bFunction, uint16_t wCount, const State& st);

// What a poll request became.
enum class Built { Send, Skip, NotAPoll, TooLarge };

// Builds the request of one poll record into st.abTx (without check) and
// sets st.iExpected; uNow is the current epoch seconds. A TimeSync record
// with start below 60 is raised to 60 in rec (the caller stores it back).
Built eBuildPoll(State& st, uint8_t bRtu, rc::PollRecord& rec, uint32_t uNow);

// A write request: address, values as the message carries them.
struct WriteRequest {
    int32_t lAddress = 0;
    int32_t lCount = 0;
    const int32_t* plValues = nullptr;
    size_t nValues = 0;  // values the message carries
};

// Why a write is refused before anything is sent.
enum class Refused { None, Range, Count, Value, NoTripCode };

// Builds a command's request (and its second frame) into st from the
// write and the poll table (the accumulator and StatusClr records);
// Refused::None when there is something to send.
Refused eBuildCommand(State& st, uint8_t bRtu, const WriteRequest& w, const uint8_t* pPolls, size_t uPollBytes);

// ---------------------------------------------------- replies (pure)
// Where the parsed points go: {address, count, values} blocks.
class BlockSink {
public:
    BlockSink(uint8_t* p, size_t n) : w_(p, n) {}
    // One block; false when the message has no room left.
    bool bBlock(int32_t lAddress, const int32_t* plValues, int32_t lCount);
    bool bEnd();
    size_t uBytes() const { return w_.uPos(); }
    bool bOk() const { return w_.bOk(); }

private:
    saltrune::ByteWriter w_;
};

// Outcome of the reply check before any data is taken.
struct ReplyClass {
    int iResult = 0;        // 0: a valid reply; otherwise the engine result
    bool bException = false;
    uint8_t bCode = 0;      // the exception code
};
// Classifies n (a link result or a frame length) for the request in st.
ReplyClass xClassify(const uint8_t* p, int n, uint32_t uFlags);

// The data of a valid poll reply of n bytes (check included) for the
// record, into the sink; the protocol state follows. uNow: epoch seconds
// (period start of time-stamped events); iSyncType: the PointDataType of
// the TimeSync point (asked only for TimeSync). The engine result (0).
int iParsePollReply(State& st, const rc::PollRecord& rec, uint8_t* p, size_t n, uint32_t uFlags, uint32_t uNow,
                    uint16_t wSyncType, BlockSink& sink);

// ------------------------------------------------------------ exchanges
int Series5Poll(RtuNode* pRtu);
int Series5Cmd(RtuNode* pRtu);
int Series5Pass(RtuNode* pRtu);
int iSendPoll(RtuNode* pRtu);
int iSendCmd(RtuNode* pRtu);
int iRecv(RtuNode* pRtu, int iIndex);
int iRecvPass(RtuNode* pRtu);

// --------------------------------------------------------- link layers
extern const master::LinkOps kSerialLink;
extern const master::LinkOps kTcpLink;
// Sends the n bytes at _pBfr on the RTU's circuit; 0 or -2.
int iSendMsg(RtuNode* pRtu, int iLen);
int iSeries5SendTcp(RtuNode* pRtu, int iLen);
// One reply of st.iExpected bytes (one less with LRC-8) into _pBfr: its
// length, or a RECV_ code.
int iSeries5RecvCom(RtuNode* pRtu);
int iSeries5RecvTcp(RtuNode* pRtu);
// The TCP header in front of frames with FLAG_TCP_HEADER.
inline constexpr size_t TCP_HEADER = 6;

}  // namespace valmet
