// The Prot-family masters (FinsPoller and the request/reply masters after
// it) on the field-master skeleton: the process-wide control block, the
// per-RTU state, the request steps with their tries, the transport dispatch
// (serial line or network), the poll-table routines, the Host Link receiver
// and the listen-only (spy) reception. A master program supplies its
// protocol through one ProtProtocol.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "master.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/word_swap.hpp"

namespace prot {

using master::RtuNode;
namespace rc = saltrune::rtucfg::prot;

// Step results, as the request loop maps them to error codes: 0 good,
// 2 time-out (5), 3 data error (10), 4 framing error (11), -1 invalid (5),
// 8 port unavailable (7).
inline constexpr int STEP_GOOD = 0;
inline constexpr int STEP_TIMEOUT = 2;
inline constexpr int STEP_DATA = 3;
inline constexpr int STEP_FRAMING = 4;
inline constexpr int STEP_INVALID = -1;
inline constexpr int STEP_NO_PORT = master::RESULT_HARDWARE;

inline constexpr size_t XMIT_SIZE = 2556;
inline constexpr size_t RECV_SIZE = 2556;
inline constexpr size_t CMD_BUF_SIZE = 5004;
inline constexpr size_t PASS_REPLY_MAX = 256;
inline constexpr size_t SPY_FRAME_MAX = 512;
inline constexpr size_t HOSTLINK_MAX = 132;

using ProtRtuParams = rc::Params;
using ProtPollRecord = rc::ProtPollRecord;
using SosRecord = rc::SosRecord;
using SpyHeader = rc::SpyHeader;
using SpyFilter = rc::SpyFilter;
inline constexpr size_t POLL_SIZE = ProtPollRecord::SIZE;
inline constexpr uint32_t FLAG_LISTEN_ONLY = rc::FLAG_LISTEN_ONLY;
inline constexpr int32_t CIRCUIT_NONE = 7;  // accepted, without a transport

// One per filter of the spy section: the newest frame that matched it.
struct SpyResponseRecord {
    SpyFilter filter;
    uint32_t uAge = 0;  // 0 stale; TTL + 1 when stored, one less each second
    uint16_t wLength = 0;
    uint8_t abFrame[SPY_FRAME_MAX] = {};
    SpyResponseRecord* pNext = nullptr;
};

// One per process, handed to every step and to the spy thread. The reply
// header, reply size, pause and the copy to "SCAN" are the skeleton's
// request loop's.
struct ProtControlBlock {
    uint8_t abXmit[XMIT_SIZE] = {};
    uint32_t uXmitLen = 0;
    uint8_t abRecv[RECV_SIZE] = {};
    int32_t lReplyLen = 0;     // set by the send step, replaced by the receive
    uint8_t* pCmdBuf = nullptr;  // CMD_BUF_SIZE: the frame as sent, then the decoded reply
    int32_t lGdbmQid = -1;     // the root's "DBM"
    bool bGdbmAsked = false;   // a failed look-up is not repeated
    int32_t lPollQid = -1;     // the database of the current poll's values
    int32_t lPollNode = 0;     // the node they are written under
    int32_t lPollResult = 0;
    int32_t lPassLen = 0;
    struct timeval sendTime{};
    volatile uint8_t bSpyRequest = 0;
    volatile uint8_t bSpyAck = 0;
    uint16_t wSpyTtl = 0;
    uint16_t wSpyDemark = 0;
    SpyResponseRecord* pSpy = nullptr;
};

// Per RTU, beside the skeleton's node: the parameter block, the sequence
// counter and the network address.
struct ProtRtu {
    ProtRtuParams prm;
    uint8_t bSequence = 0;
    struct sockaddr_in addr{};
};
ProtRtu& xProt(RtuNode* p);
const ProtRtu& xProt(const RtuNode* p);

// What a Prot-family program supplies.
struct ProtProtocol {
    const char* sStarted;
    // Builds a poll (write) request into the transmit area, copies it to the
    // command buffer, sets the transmit and reply lengths and sends it with
    // iSendMsg (a listen-only RTU: not sent). -1 refused, nothing sent.
    int (*iProtSendPoll)(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec) = nullptr;
    int (*iProtSendCmd)(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec) = nullptr;
    // The reply in the command buffer into the point database: 0 or 1, or 3.
    int (*wParseReply)(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec, const uint8_t* pCmd,
                       int32_t lLen) = nullptr;
    // Network circuit: send one request, receive and check one reply (0, or a step result).
    int (*iNetSend)(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n) = nullptr;
    int (*iNetRecv)(ProtControlBlock& c, RtuNode* p) = nullptr;
    // Serial circuit: the request as it goes on the line (null: as built;
    // the result is its length, 0 when it cannot be framed) and the receive
    // (null: iRecvMsgCom).
    size_t (*uLineFrame)(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n, uint8_t* pOut,
                         size_t uMax) = nullptr;
    int (*iSerialRecv)(ProtControlBlock& c, RtuNode* p) = nullptr;
    // A stored spied frame into what wParseReply reads; its length (0: unusable).
    int32_t (*lSpyImage)(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec, const uint8_t* pFrame,
                         size_t n) = nullptr;
    const char* (*sFunctionName)(uint16_t wCode) = nullptr;
    // Programs with poll records of their own form: the frame size the spy
    // expects from an RTU and the request code of poll record i (from 0;
    // false when there is none). Null: the 20-byte records.
    size_t (*uSpyFrameSize)(const RtuNode* p) = nullptr;
    bool (*bSpyCode)(const RtuNode* p, size_t i, uint16_t* pwCode) = nullptr;
    // The spy matches a frame's first byte with the low byte of the RTU
    // address (the unit of a two-byte address), not the whole address.
    bool bSpyLowByte = false;
    // A circuit type of the program's own beside serial and network (TANO's
    // PIC modem): its sender (0 sent, the port kept for the reply; -1
    // failed), its receive (a step result), and the end of a pass-through
    // on it, which takes no reply there (its step result). Null: no
    // transport, 3; no receiver, -1; no reply, -1.
    int (*iOwnSend)(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n) = nullptr;
    int (*iOwnRecv)(ProtControlBlock& c, RtuNode* p) = nullptr;
    int (*iOwnPassEnd)(ProtControlBlock& c, RtuNode* p) = nullptr;
};

// The transport of one circuit kind beneath the request steps: the serial
// line, the network (the program's iNetSend and iNetRecv) or the
// program's own circuit (iOwnSend, iOwnPassEnd). The steps call it without
// knowing the circuit.
struct ProtLink {
    // One frame out: 0 sent, -1 failed, 3 no transport, STEP_NO_PORT.
    int (*iSend)(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n);
    // One reply received and checked: a step result.
    int (*iRecv)(ProtControlBlock& c, RtuNode* p);
    // A pass-through's reply into the request message, or its end where
    // none comes: a step result.
    int (*iRecvPass)(ProtControlBlock& c, RtuNode* p);
};
// The table of an RTU's circuit (serial, network, any other the program's own).
const ProtLink& xProtLink(const RtuNode* p);

// -------------------------------------------------------------- process
extern ProtControlBlock* _pProtCtl;
extern const ProtProtocol* _pProtocol;
// The whole master: control block, engine description, skeleton.
[[noreturn]] void vProtMain(int argc, char** argv, const ProtProtocol& proto);
// The same with the engine description adjusted first (a master whose
// parameter block, records or steps differ from the family's).
[[noreturn]] void vProtMainWith(int argc, char** argv, const ProtProtocol& proto,
                                void (*vAdjust)(master::MasterEngine& e));
// The same with an engine the program derived from xProtEngine (its own
// steps, poll records or per-RTU state).
[[noreturn]] void vProtMainEngine(int argc, char** argv, const ProtProtocol& proto, const master::MasterEngine& e);
// The engine description of the family (tests and fuzz targets configure
// RTUs through it).
const master::MasterEngine& xProtEngine(const ProtProtocol& proto);
// A control block with its command buffer (tests); freed with vFreeControl.
ProtControlBlock* pNewControl();
void vFreeControl(ProtControlBlock* c);

// ---------------------------------------------------------- request steps
int ProtPoll(ProtControlBlock& c, RtuNode* p, ModuleMessage* m);
int ProtCmd(ProtControlBlock& c, RtuNode* p);
int ProtFreeze(ProtControlBlock& c, RtuNode* p);
int ProtPulse(ProtControlBlock& c, RtuNode* p);
int ProtPass(ProtControlBlock& c, RtuNode* p);
int iSendPass(ProtControlBlock& c, RtuNode* p);
int iRecvPass(ProtControlBlock& c, RtuNode* p);
// 0 sent, -1 transport failed, 3 no transport, STEP_NO_PORT port not opened.
int iSendMsg(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n);
// The same without its log line and dump (the caller shows a masked copy).
int iSendMsgQuiet(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n);
int iProtRecv(ProtControlBlock& c, RtuNode* p, int iPollIndex);
int32_t GetGdbmMSQID();
void vGetRes(int iSemId);
void vRelRes(int iSemId);
// Milliseconds since the last send.
int iMsSinceSend(const ProtControlBlock& c);

// ---------------------------------------------------------- poll table
size_t uPollRecords(const RtuNode* p);
bool bPollRecord(const RtuNode* p, size_t i, ProtPollRecord& out);  // i from 0
// Index (from 0) of the first record with the code; uPollRecords when none.
size_t GetPollEntry(const RtuNode* p, uint16_t wCode);
int wFindInitPolls(const RtuNode* p, uint16_t wCode);  // from 1, or -1
// Index of the record itself: the first with its code and database start.
size_t uRecordPosition(const RtuNode* p, const ProtPollRecord& rec);
int wMarkPollAsBad(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec);
// bTwoPoints: always the low and the high half, so that a small value never
// leaves a stale high half beside it (a time kept in two points).
int wSaveRtuStatus(int32_t iDbQid, int32_t iOwnQid, int32_t lRtu, int32_t lAddress, int32_t lStatus,
                   bool bTwoPoints = false);
int wReadTriggerValue(int32_t iDbQid, int32_t iOwnQid, int32_t lRtu, int32_t lAddress, int32_t* plOut);
const uint8_t* GetSosPtr(const RtuNode* p, int16_t iKey);
size_t wGetSosCmd(const RtuNode* p, const uint16_t* pwKey, uint8_t* pOut, size_t uMax);
size_t wGetSosCmdData(const uint8_t* pSosRecord, uint8_t* pOut, size_t uMax);
uint8_t GetHexDigit(char c);
uint8_t GetHexByte(char hi, char lo);
uint8_t* swap2of3(uint8_t* p, size_t uWords);
void vInvertBits(uint8_t* p, size_t uBytes);
int wParseDi(const uint8_t* pPacked, int32_t* plOut, int iCount, int iMax);
// Swaps the bytes of every 16-bit word over n bytes.
void vSwapBytes(uint8_t* p, size_t n);

// ------------------------------------------------------- packed bits
// Bit k of a packed buffer is bit k % 8 of byte k / 8.
// Bit order of every byte reversed (bit 7 becomes bit 0).
void vReverseBits(uint8_t* p, size_t n);
// The first n packed bits moved up by a positions in place; the vacated and
// the unused top bits are 0. The bytes now holding them, (a + n + 7) / 8.
uint16_t wPad1stBits(int a, int n, uint8_t* p);
// n packed bits into n bytes of 0 or 1, in place.
void vWidenBits(int n, uint8_t* p);
// n bytes into n packed bits (non-zero gives 1), in place; top bits 0.
void vCollapseBits(int n, uint8_t* p);

// ----------------------------------------------------------- serial line
// Writes the frame (a request in the transmit area through the protocol's
// line framing, anything else as given), keeping the COM
// semaphore for the reply. 0, -1, or STEP_NO_PORT.
int iSendMsgCom(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n);
// One Host Link response ("@", unit, header code, end code, data, FCS, "*",
// CR) whose characters 1 to 4 repeat the request's in the command buffer,
// into pOut (HOSTLINK_MAX). Its length, or 2 time-out, -1 failed wait or
// read, -3 bad FCS or a frame too short to hold one. The COM semaphore is
// given back.
int iRecvHostLink(ProtControlBlock& c, RtuNode* p, uint8_t* pOut, size_t* puLen);
// Host Link receive with the words decoded into the command buffer: 0, 2, 3, -1.
int iRecvMsgCom(ProtControlBlock& c, RtuNode* p);
// FCS of a Host Link frame: exclusive OR of its characters.
uint8_t bHostLinkFcs(const uint8_t* p, size_t n);

// ----------------------------------------------------------------- UDP
// One datagram to the RTU's first address (socket opened on first use).
int iUdpSend(RtuNode* p, const uint8_t* pFrame, size_t n);
// One datagram from the RTU's address within the reply time-out into
// pOut: its length; -1 nothing, a foreign sender or a failed read.
int iUdpRecv(RtuNode* p, uint8_t* pOut, size_t uMax);

// ----------------------------------------------------------------- spy
// Reads the spy section of the first listen-only RTU and starts the thread.
bool bReadSpySection(ProtControlBlock& c, const uint8_t* p, size_t n);
// Frame size the spy expects from an RTU: 3 + its poll records' bytes.
size_t uSpyFrameSize(const RtuNode* p);
// One frame from the first RTU's line into pOut (SPY_FRAME_MAX): its
// length, 1 failed wait, -1 failed read, -2 silence.
int iSpyMsgCom(ProtControlBlock& c, uint8_t* pOut);
// Files a frame under the first matching filter.
void vSpyStore(ProtControlBlock& c, const uint8_t* pFrame, size_t n);
// One second passed: every fresh record ages.
void vSpyAge(ProtControlBlock& c);
int iProtPollSpy(ProtControlBlock& c, RtuNode* p, int iPollIndex);
void* vSpyOmronResponses(void* pCtl);

}  // namespace prot
