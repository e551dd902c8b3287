// S7Poller: the Siemens S7 master of one channel on the field-master
// skeleton. A poll reads one S7 area range through the S7 layer (dave/)
// and stores it in the point database; host writes go to the PLC as typed
// writes; pass-through carries the host's bytes on the RTU's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "master.hpp"
#include "nodave.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/files/rtu_config_families.hpp"

namespace master::s7p {

namespace cfg = saltrune::rtucfg::s7;

// Item codes of a poll record (S7ItemCode).
enum S7ItemCode : uint16_t {
    ITEM_OUTPUTS = 0,
    ITEM_INPUTS = 10,
    ITEM_MFLAGS = 20,
    ITEM_TIMERS = 30,
    ITEM_COUNTERS = 40,
    ITEM_DATABLOCK = 50,
    ITEM_XTRA_DBLOCK = 60,
    ITEM_SZL_DIAGS = 70,
    ITEM_LOG_RANGE = 254,
};
// Data formats of a poll record (S7DataFormat).
enum S7DataFormat : uint16_t {
    FMT_BITS_BYTES = 0,
    FMT_WORD16 = 1,
    FMT_WORD32 = 2,
    FMT_STRING = 3,
    FMT_VALUE64 = 4,
};

inline constexpr uint16_t SZL_CLOCK = 0x8AE;
inline constexpr uint32_t FLAG_DAVE_MADE = 1u << 16;  // the S7 layer's interface exists
inline constexpr uint32_t BIT_POINTS_BELOW = 20000;   // point addresses below hold single bits
inline constexpr size_t WORK_BUFFER = 1536;
inline constexpr size_t PASS_REPLY_MAX = 512;
inline constexpr long MT_TYPE_QUERY = 2737;
inline constexpr long MT_DB_STORE = 2531;
inline constexpr long MT_DB_NOTE = MT_REQUEST;  // quality, status and trigger writes without answer
inline constexpr uint16_t RTU_NO_PING_FROM = 65000;

// Engine results of their own (the skeleton maps the rest).
inline constexpr int NOT_A_POLL = -3;

// The read the transport carries out for the poll in progress (S7ReadRequest).
struct S7ReadRequest {
    uint32_t uItem = 0;
    uint32_t uDbOrSzl = 0;
    uint32_t uFormat = 0;
    uint32_t uStart = 0;
    uint32_t uBytes = 0;
};

// Per RTU, behind the skeleton's node.
struct RtuState {
    cfg::Extension ext;
    dave::daveInterface* di = nullptr;
    dave::daveConnection* dc = nullptr;
    int fdMade = -1;              // descriptor the connection was made on
    uint32_t uConnMade = 0;       // and the skeleton's number of its connection: a new socket on a reused descriptor differs
    S7ReadRequest req;
    int iCurrentPoll = -1;
    int32_t lSkipValue = 0;
    uint8_t bPollState = 2;
    uint16_t wLastPollFailed = 0;
    bool bSkip = false;
};
RtuState& xState(RtuNode* pRtu);

extern const MasterEngine kS7Engine;
extern uint8_t _abTxBfr[5000];

// Area names, by item code / 10 ("UNKNOWN" and the numerals for the rest).
const char* sItemName(uint32_t uItem);
// The S7 area a poll reads (S7-200 column with flag bit 0) and a write goes to; -1: none.
int iReadArea(uint32_t uItem, bool b200);
int iWriteArea(uint32_t uItem);
// Bytes a read asks for; uPrevious for a format above 4.
uint32_t uByteCount(uint16_t wFormat, int16_t iCount, uint32_t uPoint, uint32_t uPrevious);

bool bPollRecord(const RtuNode* pRtu, size_t uIndex, cfg::PollRecord& out);

// Main-loop handlers (request in _pMsg).
int Series5Poll(RtuNode* pRtu);
int Series5Cmd(RtuNode* pRtu);
int Series5Pass(RtuNode* pRtu);

// How far a pass-through reply has come, from the bytes behind its header
// (flag bit 1: six bytes of header in front): whole, more to wait for, or
// not the RTU's (dropped, and the wait starts again).
enum class PassReply { Whole, More, Foreign };
PassReply ePassReply(std::span<const uint8_t> body, int32_t lRtu);
// A pass-through reply on the RTU's TCP connection: the bytes behind the
// header, at _pBfr; their count, or RECV_ERROR.
int iSeries5RecvTcp(RtuNode* pRtu);

// The links of the two circuits (transport.cpp).
extern const LinkOps kSerialLink;
extern const LinkOps kTcpLink;
// The transport: the S7 read of the request in the RTU's state (bPass:
// the n bytes at _pBfr as they are); 0 or negative.
int iSendMsg(RtuNode* pRtu, int iLen, bool bPass = false);
// The RTU's S7 connection, made on its socket when there is none; null
// when it cannot be had.
dave::daveConnection* pConnection(RtuNode* pRtu);
// Closes a TCP RTU's connection after a failed exchange.
void vFailExchange(RtuNode* pRtu);
// A write's S7 connection, the TCP socket made ready first or the serial
// port taken with its semaphore (null: none, and no port held).
dave::daveConnection* pWriteConnection(RtuNode* pRtu);
// After a write's exchange on TCP: a failed one closes the link; an
// answered one needs no flush read before the next send. A serial link
// stays as it is.
void vWriteEnded(RtuNode* pRtu, int r);
// The end of a write that got its connection: a serial port is given back.
void vWritePortBack(RtuNode* pRtu);
// The ping probe of one address before a connect: true when it answered.
bool bPingProbe(RtuNode* pRtu, const uint8_t abAddr[4]);
// The ping command's argument vector (no shell) and its result file.
struct PingCommand {
    char sWait[12];
    char sAddr[16];
    const char* argv[8];
};
void vPingCommand(PingCommand& c, int32_t lTimeoutMs, const uint8_t abAddr[4]);

// Point type and value (as a 32-bit integer) of one point; type 5 and
// no value when the database does not answer in time.
uint16_t uGetDataType(RtuNode* pRtu, int32_t lAddress, int32_t* plValue, bool* pbAnswered = nullptr);
// Stores values in the point database without a device (message type 2531).
void vStoreValues(RtuNode* pRtu, int32_t lAddress, uint16_t wType, const uint8_t* pValues, size_t uBytes,
                  int32_t lCount);
// A message to a database queue that waits out a full queue, bounded.
bool bSendBounded(int32_t iQid, const ModuleMessage* m, size_t uSize);

// ---------------------------------------------------- reply conversion
struct ConvertIn {
    uint16_t wItem = 0;
    uint16_t wFormat = 0;
    uint16_t wSzl = 0;
    int16_t iCount = 0;
    uint32_t uPoint = 0;
    uint16_t wFirstType = 0;
    std::span<const uint8_t> answer;  // result bytes (or the SZL list)
};
struct ConvertOut {
    int32_t lValues = 0;  // the data block's count
    bool bUnknownItem = false;
    bool bStringLenDiffers = false;
    int iStringLen = 0;
    char sClock[32] = {};
    bool bClock = false;
};
// The values of one answer appended to w (4 bytes each, 8 for format 4,
// 32 or 256 for texts); values that do not fit w are left out.
ConvertOut xConvert(const ConvertIn& in, saltrune::ByteWriter& w);
// The answer of the poll with 0-based index into the point database.
int iRecv(RtuNode* pRtu, int iIndex);

// ----------------------------------------------------------- writes
// The device bytes of one typed write: bytes at pOut, their byte address
// and count; false when the type has no device form here.
struct WriteBytes {
    int iByte = 0;       // first byte written
    int iLen = 0;        // bytes
    int iFirstBit = 0;   // bit runs: bit of the first value in the first byte
    bool bBits = false;
};
bool bPackWrite(uint16_t wType, int32_t lOffset, int32_t lStart, const uint8_t* pValues, size_t uHave,
                int32_t lCount, uint8_t* pOut, size_t uRoom, WriteBytes& out);

}  // namespace master::s7p
