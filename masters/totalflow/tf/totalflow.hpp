// TotalflowPoller: ABB Totalflow flow computers in DB2 X-Frames over serial
// lines (with the wake-up preamble) and TCP, on the field-master skeleton.
// The process context, the per-RTU state, the X-Frame builders, the reply
// receiver, the parse definitions, the reply parsers and the request steps.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "master.hpp"
#include "prot.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"
#include "saltrune/files/rtu_config_families.hpp"

namespace totalflow {

using master::RtuNode;
namespace rc = saltrune::rtucfg::totalflow;
using TotalflowPollRecord = rc::PollRecord;
using TotalflowParams = rc::Params;

inline constexpr size_t FRAME_MAX = 4556;  // build area and receive buffer
inline constexpr size_t RECV_KEEP_MAX = 4555;
inline constexpr size_t SEND_BUF_SIZE = 9004;
inline constexpr size_t POLL_SIZE = TotalflowPollRecord::SIZE;
inline constexpr size_t PARSE_DEF_SIZE = 16384;
inline constexpr size_t ELEMENT_ADDR_SIZE = 6;
inline constexpr size_t STATION_ID_SIZE = 10;
inline constexpr uint16_t OPCODE_LOG = 254;
inline constexpr uint32_t FLAG_LISTEN_ONLY = rc::FLAG_LISTEN_ONLY;
inline constexpr uint32_t FLAG_EXTENDED = rc::FLAG_EXTENDED;

// Step results as the request loop maps them (0 good, 2 time-out, 3 data
// error, 4 framing error, -1 invalid, 8 port unavailable).
inline constexpr int ST_GOOD = 0;
inline constexpr int ST_TIMEOUT = 2;
inline constexpr int ST_DATA = 3;
inline constexpr int ST_FRAMING = 4;
inline constexpr int ST_INVALID = -1;
inline constexpr int ST_NO_PORT = master::RESULT_HARDWARE;

// Private message types on which the master waits for the point database.
inline constexpr long MT_PARSE = MT_DBM_WRITE;
inline constexpr long MT_ELEMENT_READ = 2213;

// ------------------------------------------------------ parse definitions
struct ParseDefEntry {
    uint8_t bCount = 0;
    uint8_t bType = 0;  // PointDataType, + 0x20 4-byte union, + 0x40 8-byte union
    uint8_t bSize = 0;  // text bytes; 1 scalars; 0 ends an element list
};
inline constexpr int DEF_ARRAY = 2;
inline constexpr int DEF_STRUCT = 4;

// ------------------------------------------------------------- per RTU
enum class WritePhase : uint8_t { Poll = 0, Request = 1, Payload = 2 };

struct TotalflowRtu {
    rc::Station station;
    uint16_t wSlot = 0;
    char acCommsName[rc::COMMS_NAME_SIZE + 1] = {};
    // Byte 1 + k mirrors register k of the system application's array 3; slot s is byte s + 2.
    uint8_t abAppTypes[256] = {};
    WritePhase phase = WritePhase::Poll;
    const struct TfLink* pLink = nullptr;  // the circuit's, chosen when configured
};
TotalflowRtu& xTf(RtuNode* p);
const TotalflowRtu& xTf(const RtuNode* p);

// --------------------------------------------------------- the database
// What leaves the process for the point database, behind one table so that
// tests and fuzz targets see every message.
struct TotalflowContext;
struct DbPort {
    // A CMD_WRITE_DATA (message type 2) in m, waited for: 0 stored, -1 refused or unanswered.
    int (*iWrite)(TotalflowContext& c, ModuleMessage* m, size_t uSend);
    // A message sent without waiting (quality marks, skip adjust, local saves).
    void (*vSend)(TotalflowContext& c, ModuleMessage* m, size_t uSend);
    // The point's PointDataType; 8 when it cannot be had.
    uint16_t (*wType)(TotalflowContext& c, RtuNode* p, int32_t lAddress);
    // Up to uMax values (4-byte slots) from lAddress: how many came, -1 error.
    int (*iRead)(TotalflowContext& c, RtuNode* p, int32_t lAddress, int32_t lCount, int32_t* plOut, size_t uMax);
};
extern const DbPort kQueueDb;

// ------------------------------------------------------ process context
struct TotalflowContext {
    uint8_t abFrame[FRAME_MAX] = {};  // the request under construction
    int32_t lFrameLen = 0;
    uint8_t abRecv[FRAME_MAX] = {};   // the reply as received
    int32_t lRecvCount = 0;
    int32_t lDbQid = -1;              // from the most recent PollRequest
    int32_t lRtu = 0;
    int32_t lSlot = 0;
    char acStation[20] = {};
    int32_t lPollResult = 0;
    int32_t lPassLen = 0;
    struct timeval sendTime{};
    uint16_t wRecordCounter = 0;
    uint16_t wReplySelector = 0;
    // The current parse definition.
    uint8_t _abParseDef[PARSE_DEF_SIZE] = {};
    uint16_t _uParseLen = 0;
    const DbPort* pDb = &kQueueDb;
    // The reply parsers' definition loader (tests hand in definitions of their own).
    int (*iLoadDefs)(TotalflowContext& c, RtuNode* p, const uint8_t* pAddr) = nullptr;
    ModuleMessage* pWork = nullptr;   // parser and write messages
    uint8_t abWriteValues[MSG_PAYLOAD_ROOM] = {};  // the values of the write being served
    prot::ProtControlBlock* pSpy = nullptr;  // spy hand-over and captures
};
extern TotalflowContext* pProt;

TotalflowContext* pNewContext();
void vFreeContext(TotalflowContext* c);
const master::MasterEngine& xTotalflowEngine();
[[noreturn]] void vTotalflowMain(int argc, char** argv);

// ------------------------------------------------------------ records
bool bPollRecord(const RtuNode* p, size_t i, TotalflowPollRecord& out);  // i from 0
size_t uPollRecords(const RtuNode* p);

// --------------------------------------------------- element addresses
// Params of the record into the 6-byte element address (cleared first); bytes filled.
int wGetParmsFromString(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec,
                        uint8_t abAddr[ELEMENT_ADDR_SIZE]);

// ------------------------------------------------------------- frames
// The 10 bytes the RTU is addressed by (DB2 comms name, else its name, blank-padded).
void vStationId(const RtuNode* p, uint8_t abOut[STATION_ID_SIZE]);
void vSetStation(TotalflowContext& c, RtuNode* p);
uint16_t wSecureSeed(const char acCode[rc::CODE_SIZE]);
// Supervisory header (16 bytes) at pOut.
void vSuperHeader(uint8_t* pOut, const uint8_t abStation[STATION_ID_SIZE], uint8_t bMode, uint16_t wSeed);
// Appends a block {L, ~L, data, CRC}; false when it does not fit.
bool bPutBlock(saltrune::ByteWriter& w, const uint8_t* pData, uint16_t wLen);
// The poll request for record i and the records that join it, into the
// build area: its length, 0 when the group cannot be framed.
size_t uBuildPoll(TotalflowContext& c, RtuNode* p, size_t i);
// The write request (29 bytes).
size_t uBuildWriteRequest(TotalflowContext& c, RtuNode* p, uint8_t bKind);
int iProtSendPoll(TotalflowContext& c, RtuNode* p, size_t i);
int iSendMsg(TotalflowContext& c, RtuNode* p, const uint8_t* pFrame, size_t n);
// Copies of the wake-up preamble for a link time and baud rate, and the pause after a copy.
uint32_t uPreambleCopies(uint8_t bLinkTime, uint32_t uBaud);
int iPreamblePauseMs(uint32_t uBaud);
// After copy k (from 1): a pause when a multiple of 20 copies is still to go, and after the last.
bool bPreamblePause(uint32_t k, uint32_t uCopies);

// ------------------------------------------------------------ receiver
enum class RxForm : uint8_t { Register, Record };
enum class RxStep : uint8_t { More, Done, Refused };
// One reception's checks, byte by byte, as they arrive.
class Db2Receiver {
public:
    Db2Receiver(const RtuNode* p, const char* sStation, RxForm form, WritePhase phase, uint8_t* pBuf, size_t uMax);
    RxStep xFeed(uint8_t b);
    size_t uKept() const { return n_; }
    size_t uHeaderLen() const { return form_ == RxForm::Register ? 24 : 42; }
    bool bFull() const { return n_ >= max_; }

private:
    void vDrop() { n_ = 0; }
    RxStep xRestartOrDrop(uint8_t b);
    const RtuNode* p_;
    const char* sStation_;
    RxForm form_;
    WritePhase phase_;
    uint8_t* buf_;
    size_t max_;
    size_t n_ = 0;
    uint8_t bConfirms_ = 0;
};
const char* sDeviceError(uint8_t bCode);
// 0 frame (received count set), 2 time-out, 3 refused, -1 failure.
int iProtRecv(TotalflowContext& c, RtuNode* p, int iPollIndex);
// The reception over a descriptor, with the circuit's waits.
int iRecvFrame(TotalflowContext& c, RtuNode* p, RxForm form);

// The rules of one circuit kind beneath the send and the receive; the
// steps call them without knowing the circuit.
struct TfLink {
    // One frame out: 0 sent, -1 failed, ST_NO_PORT, ST_DATA no transport.
    int (*iSend)(RtuNode* p, const uint8_t* pFrame, size_t n);
    bool bReceives;  // false: a circuit accepted without a transport
    int iGapMs;      // the silence that ends a reply once it began
    // The deadline's share beyond the first wait: a full buffer at the line's speed.
    long long (*llCarryMs)(const RtuNode* p);
    // A full buffer ends the reply (checked as a whole), or starts it over.
    bool bEndAtFull;
    bool bCloseOnFail;  // a failed read drops the connection
    void (*vReadFailed)(const RtuNode* p, int fd, bool bPeerEnd);
    void (*vEnd)(RtuNode* p, int fd, bool bClose);  // the exchange's end
    // A pass-through's reply, unchecked, into pOut: its length, or a RECV_ code.
    int (*iRecvPass)(RtuNode* p, uint8_t* pOut, size_t uMax);
};
// The table of a circuit type, and the one of an RTU (its configured one,
// else by its circuit type).
const TfLink& xTfLinkFor(int32_t lCircuitType);
const TfLink& xTfLink(const RtuNode* p);

// ------------------------------------------------- parse definitions
int wGetParseDefs(TotalflowContext& c, RtuNode* p, const uint8_t abAddr[ELEMENT_ADDR_SIZE]);
int wGetDSID_Defs(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec);
const char* psCmdName(const RtuNode* p, const char* sParams, char (&sOut)[64]);
const char* psDsidName(const TotalflowPollRecord& rec, char (&sOut)[64]);
const char* sAppTypeName(uint8_t bType);
ParseDefEntry xDefEntry(const TotalflowContext& c, size_t i);
size_t uTextLen(const RtuNode* p);  // 65 with FloComp Type 4, else 25

// --------------------------------------------------------------- parse
int wParseReply(TotalflowContext& c, RtuNode* p, size_t iRecord, const uint8_t* pBuf, int32_t lLen);
int wParseAbbReply(TotalflowContext& c, RtuNode* p, size_t iRecord, const uint8_t* pBuf, int32_t lLen);

// --------------------------------------------------------------- steps
int ProtPoll(TotalflowContext& c, RtuNode* p, ModuleMessage* m);
int ProtCmd(TotalflowContext& c, RtuNode* p, ModuleMessage* m, size_t uLen);
int ProtFreeze(TotalflowContext& c, RtuNode* p);
int ProtPulse(TotalflowContext& c, RtuNode* p, ModuleMessage* m);
int ProtPass(TotalflowContext& c, RtuNode* p, ModuleMessage* m, size_t uLen);
// Two-phase write of the values through record iRecord's element address.
int iProtSendCmd(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec, int32_t lBase, int32_t lFirst,
                 int32_t lCount, const uint8_t* pValues, size_t uValueBytes);
int wMarkPollAsBad(TotalflowContext& c, RtuNode* p, size_t iRecord);
int16_t wLocateElementInPoll(TotalflowContext& c, const TotalflowPollRecord& rec, uint8_t abAddr[ELEMENT_ADDR_SIZE],
                             int32_t lPoint);

// ----------------------------------------------------------------- spy
// Frame size the spy expects from an RTU: 3 + its poll records' bytes.
size_t uSpyFrameSize(const RtuNode* p);
int iProtPollSpy(TotalflowContext& c, RtuNode* p, size_t iRecord);

}  // namespace totalflow
