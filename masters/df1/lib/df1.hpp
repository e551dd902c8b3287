// The DF1 family library: what every PCCC master (Df1Poller, CspPoller and
// the PLC-2 and CIP masters after them) links. PLC identification and the
// model table, data-table address encoders, the PCCC status texts, and the
// four links a PCCC message travels: DF1 serial lines (full and half duplex,
// BCC or CRC-16), the DH+ card, PCCC over EtherNet/IP and CSP over TCP.
//
// The links work on the skeleton's RtuNode and the process-wide PCCC buffer
// master::_pBfr, which must keep HEAD_ROOM bytes in front of it (the serial
// frame start and the encapsulation headers are built there) and RECV_AREA
// bytes behind it (pAllocPcccBuffer sets that up). The family's per-RTU state
// is a Df1State in RtuNode::pState (pNewDf1State / pNewCspState as the
// engine's pNewState, vFreeDf1State as its vFreeState).
//
// PCCC message at _pBfr: DST, SRC, CMD, STS, TNS (u16 LE), FNC, data.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <span>

#include "master.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace df1fam {

using master::RtuNode;

// ------------------------------------------------------------ buffer
inline constexpr size_t HEAD_ROOM = 59;
inline constexpr size_t RECV_AREA = 539;
inline constexpr size_t BUFFER_SIZE = HEAD_ROOM + RECV_AREA;  // 598

// Allocates the zeroed 598-byte buffer, points master::_pBfr 59 bytes into
// it and sets master::_uFrameSize to RECV_AREA; returns the allocation
// (free it with vFreePcccBuffer), or null.
uint8_t* pAllocPcccBuffer();
void vFreePcccBuffer(uint8_t* pAlloc);

// PCCC message offsets from DST.
inline constexpr size_t PCCC_DST = 0, PCCC_SRC = 1, PCCC_CMD = 2, PCCC_STS = 3, PCCC_TNS = 4, PCCC_FNC = 6;

// One transaction counter for the process: 0xFFFF at start, incremented
// before each request (the first carries 0).
extern uint16_t _uTransactionNumber;
uint16_t uNextTransaction();
// The point database of the first poll (model store, bit read-back); -1 until known.
extern int32_t _lDbmMSQID;

// ------------------------------------------------------- status texts
// Codes outside a table read "Unknown".
extern const char* const aLocSTSerrCodes[9];    // by STS & 0x0F
extern const char* const aRmtSTSerrCodes[16];   // by STS >> 4
extern const char* const aEXT_STScmd0F[37];     // by the EXT STS byte
const char* sLocStsText(unsigned uCode);
const char* sRmtStsText(unsigned uCode);
const char* sExtStsText(unsigned uCode);

// -------------------------------------------------------- model table
inline constexpr uint8_t FAMILY_PLC2 = 1, FAMILY_PLC5 = 2, FAMILY_SLC = 3, FAMILY_OTHER = 4;
// 32 bytes: family, model code, NUL-padded name.
struct PlcModelEntry {
    uint8_t bFamily;
    uint8_t bModel;
    char acName[30];
};
static_assert(sizeof(PlcModelEntry) == 32);
inline constexpr size_t PLC_MODEL_ROWS = 35;
// Process data: CspPoller changes model codes in its rows before bit writes.
extern PlcModelEntry atPlcModel[PLC_MODEL_ROWS];
extern PlcModelEntry tGenericPlc2Model;  // family 1, model 0, "GENERIC PLC2"
extern PlcModelEntry tTarselPlc;         // family 3, model 0, "TARSEL_SLC5"
// The first row with both values, or null.
PlcModelEntry* pGetPlcModelEntry(uint8_t bFamily, uint8_t bModel);

// ------------------------------------------------- Diagnostic Status
inline constexpr uint8_t CMD_DIAG = 0x06, FNC_DIAG_STATUS = 0x03;
inline constexpr size_t DIAG_REQUEST_LEN = 7;
// The model a Diagnostic Status answer names (data from its first data
// byte, reply byte 6); uFlags: the RTU flags (bit 2 maps SLC codes). Null
// when the table has no such model.
PlcModelEntry* pIdentifyPlc(std::span<const uint8_t> data, uint32_t uFlags);
// The model-information store: a CMD_WRITE_DATA of 5 (9 above 144 bytes)
// words into m; returns the send size, 0 when the data are too short.
size_t uBuildModelInfoWrite(ModuleMessage* m, int32_t lRtu, int32_t lAddress, std::span<const uint8_t> data);
// Builds the request in _pBfr with the next transaction number and sends it:
// 0, SEND_PORT_FAILED (port or device cannot be opened), or -2.
int iSendDiagStatCmd(RtuNode* pRtu);
// pData: the reply from its byte 6 (data byte k at pData[k]); uLen: the reply
// length minus 7, so pData[0..uLen] are read. Stores (when the RTU has a model-information address and _lDbmMSQID is
// known) and decodes the answer; the RTU's model is replaced. Returns 0.
int iParseDiagStatReply(RtuNode* pRtu, const uint8_t* pData, size_t uLen);

// ---------------------------------------------------- address encoders
// Minimum output sizes.
inline constexpr size_t PLC5_BIN_MAX = 8, CPLX_BIN_MAX = 9, PLC5_ASCII_MAX = 28;
// The 16-bit PLC-2 byte address of a poll record's text (form 0 octal word
// address w gives 2w, form 1 numeric with automatic base, doubled), or -1.
int iPlc2AddrEncode(const char* sAddress, uint8_t bForm);
int iPlc2AddrEncode(const saltrune::rtucfg::df1::PollRecordNew& rec);
// PLC-5 logical binary "0.file.element[.x]": 07 00 file element; 4, 6 or 8 bytes, or -1.
int iPlc5LogicBinEncode(const char* sAddress, std::span<uint8_t> out, int iOffset);
// Three-field form of the SLC masked write: 02 file 89 element 00; 5, 7 or 9 bytes, or -1.
int iCpLxLogicBinEncode(const char* sAddress, std::span<uint8_t> out, int iOffset);
// Logical ASCII: 00 "$N7:" element+offset NUL; its length, or -1 ("Invalid ASCII address").
int iPlc5LogicAsciiEncode(const char* sAddress, std::span<uint8_t> out, int iOffset);

// ------------------------------------------------------- per-RTU state
enum class TcpKind : uint8_t { Enip, Csp };

// Df1LinkParams of a serial circuit (or the documented defaults).
struct LinkParams {
    uint32_t uAckMs = 0;
    uint32_t uSendTries = 3;
    uint32_t uReplyMs = 0;
    uint32_t uRecvTries = 3;
    uint32_t uFlags = 0;        // bit 0 CRC-16, bit 1 full duplex
    bool bDefaults = false;     // plain serial record: no link block
    bool bCrc() const { return uFlags & 1u; }
    bool bFull() const { return uFlags & 2u; }
};
inline constexpr uint32_t LINK_CRC = 1u << 0, LINK_FULL_DUPLEX = 1u << 1;

struct Df1State {
    saltrune::rtucfg::df1::Params params;  // the 28-byte parameter block
    bool bCsp = false;                     // CspPoller: no categories, CSP on TCP
    TcpKind eTcp = TcpKind::Enip;          // what runs on a TCP circuit
    PlcModelEntry* pModel = nullptr;       // null while not identified
    int32_t lModelAddress = 0;             // 0: Diagnostic Status words not stored

    // Serial (circuit type 1).
    uint32_t uComKey = 0;
    int32_t lComPort = 0;
    SerialSettings settings;
    LinkParams link;
    int32_t iSemId = -1;  // the root's COM-port semaphore set, -1 none
    bool bDefaultsLogged = false;

    // DH+ (circuit type 5).
    saltrune::CirDhPlus dhp;

    // TCP (circuit type 3).
    uint8_t bSlot = 0;            // EnipConnectParams
    uint8_t bSerialCounter = 0;   // incremented by every Forward Open
    uint16_t wVendor = 0;
    uint32_t uSession = 0;        // RegisterSession handle
    uint32_t uConnId = 0;         // O->T connection id
    uint16_t wSequence = 0;       // connected sequence count
    uint32_t uCspSession = 0;
    uint32_t uCspMessageId = 0;   // incremented before each data request
    uint8_t abLastDstSrc[2] = {}; // of the request in flight (CSP reply fills them in)
};
inline Df1State* pDf1(RtuNode* p) { return static_cast<Df1State*>(p->pState); }
inline const Df1State* pDf1(const RtuNode* p) { return static_cast<const Df1State*>(p->pState); }
// The engine's pNewState: parses parameter block and circuit record of the
// filled node. Null when the circuit record does not fit its type.
void* pNewDf1State(RtuNode* pRtu);
void* pNewCspState(RtuNode* pRtu);
// Plc2Poller: CSP on TCP, with categories and port semaphores.
void* pNewPlc2State(RtuNode* pRtu);
void vFreeDf1State(void* pState);
// The RTU's diagnostic code at a level (no category for CspPoller).
uint16_t uDiag(const RtuNode* pRtu, uint16_t uLevel);

// ------------------------------------------------------ link dispatch
// Results of the senders besides 0: -1 (not acknowledged / refused / write
// failed), SEND_PORT_FAILED when the port or device cannot be opened (the
// request fails with error 7; the next request opens it again).
inline constexpr int SEND_PORT_FAILED = -7;
// Logs and hands the message at _pBfr to the RTU's link: 0, SEND_PORT_FAILED, or -2.
int iSendMsg(RtuNode* pRtu, int iLen);
// The reply of the RTU's link into _pBfr: its length from DST, or negative.
// The TCP links carry no DST and SRC; they give the request's, swapped.
int iRecvMsg(RtuNode* pRtu);
// Link tables for the engine's CircuitChoice rows.
extern const master::LinkOps kSerialLink;
extern const master::LinkOps kDhpLink;
extern const master::LinkOps kEnipLink;
extern const master::LinkOps kCspLink;

// ------------------------------------------------------ DF1 framing
inline constexpr uint8_t DLE = 0x10, SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06,
                         NAK = 0x15;
// Longest frame of a message of n bytes: every byte doubled, header and trailer.
constexpr size_t uMaxFrame(size_t n) { return 2 * n + 10; }
uint8_t bBcc(std::span<const uint8_t> p, uint8_t bStart = 0);
// CRC-16/ARC (reflected 0xA001, initial 0, no final XOR).
uint16_t wDf1Crc(std::span<const uint8_t> p, uint16_t wInit = 0);
// The frame of a message: full duplex DLE STX data DLE ETX check, half
// duplex DLE SOH STN DLE STX data DLE ETX check; 0x10 data doubled. Its
// length, or 0 when out cannot hold it.
size_t uBuildFrame(std::span<const uint8_t> msg, bool bCrc, bool bFull, uint8_t bStn, std::span<uint8_t> out);
// Half-duplex poll DLE ENQ STN BCC (3 bytes).
size_t uBuildPoll(uint8_t bStn, uint8_t (&out)[4]);

// The receiver of one reply frame, byte by byte (explicit states).
class FrameReceiver {
public:
    enum class State : uint8_t { Data, AfterDle, Check1, Check2 };
    enum class Event : uint8_t {
        None,      // keep feeding
        Frame,     // a complete frame, check good: uCount() data bytes at the output
        BadCheck,  // a complete frame whose check failed
        Eot,       // DLE EOT in half duplex: the slave has nothing
        Overflow,  // the frame no longer fitted; the buffer restarted
        Stx,       // DLE STX: buffer restarted
        Etx,       // DLE ETX: check bytes follow
        LinkAck,   // DLE ACK or DLE NAK inside the reply (ignored)
        BadDle,    // another byte after DLE (ignored)
    };
    // out: the receive area (data, then ETX and check bytes behind them).
    FrameReceiver(std::span<uint8_t> out, bool bCrc, bool bFull) : out_(out), bCrc_(bCrc), bFull_(bFull) {}
    Event eFeed(uint8_t b);
    size_t uCount() const { return n_; }
    State eState() const { return st_; }
    uint8_t bLastByte() const { return last_; }

private:
    bool bComplete();
    std::span<uint8_t> out_;
    bool bCrc_, bFull_;
    State st_ = State::Data;
    size_t n_ = 0;
    uint8_t ab_[2] = {};
    uint8_t last_ = 0;
};

// ------------------------------------------------------ serial link
// Sends the message at _pBfr (iLen bytes) and waits for DLE ACK: 0, -1, or
// SEND_PORT_FAILED. Opens (or shares) the RTU's port on its first use.
int iDF1SendCom(RtuNode* pRtu, int iLen);
// One reply frame into _pBfr: its data bytes, -1 read error / poll write
// failed, -2 all receive tries failed or the half-duplex timer ran out.
int iDF1RecvCom(RtuNode* pRtu);
// Opens (or shares) the RTU's port: 0, or SEND_PORT_FAILED.
int iDF1OpenCom(RtuNode* pRtu);
// Bytes as they are, no framing and no acknowledgement wait: 0 or -1.
int iDF1WriteRaw(RtuNode* pRtu, const uint8_t* p, size_t n);
// The root's COM-port semaphore (semaphore 0 of the set): 9 ms retries; -1 does nothing.
using master::vGetRes;
using master::vRelRes;

// -------------------------------------------------------- DH+ link
// The card is a device under SALTRUNE_ROOT that keeps message boundaries:
// "/dev/dh+" is a SOCK_SEQPACKET unix socket. Each packet the master sends
// starts with an operation byte; packets it reads are whole PCCC messages.
inline constexpr char DHP_DEVICE[] = "/dev/dh+";
inline constexpr uint8_t DHP_OP_CONFIGURE = 'C';  // + the 34-byte DhpConfigRecord
inline constexpr uint8_t DHP_OP_FLUSH = 'F';      // discard received messages
inline constexpr uint8_t DHP_OP_WRITE = 'W';      // + one PCCC message
inline constexpr size_t DHP_READ_MAX = 240;
struct DhpConfigRecord {
    uint8_t ab[34];
};
DhpConfigRecord xDhpConfig(const saltrune::CirDhPlus& c, uint32_t uOwnStation);
// Shares another DH+ RTU's open device or opens and configures it, then
// writes the message: 0, SEND_PORT_FAILED, or the negative write result.
int iDF1SendDhp(RtuNode* pRtu, int iLen);
// One PCCC message into _pBfr: its length, -2 none within the reply
// time-out, -1 closed or a failed (or one-byte) read, which closes the
// device for every DH+ RTU.
int iDF1RecvDhp(RtuNode* pRtu);
// Discards what the card holds (a reply that did not match): 0 or -1.
int iDF1DhpFlush(RtuNode* pRtu);

// ---------------------------------------------------- TCP: common
// Non-blocking connect within iTimeoutMs: the connected socket, or -1 (the
// reason noted for pRtu when given).
int iDF1ConnectTcp(const sockaddr_in& addr, int iTimeoutMs, RtuNode* pRtu = nullptr);
// "shutting down TCP connection to RTU %d", shutdown both ways, close, descriptor -1.
void vDF1TcpShutdown(RtuNode* pRtu);
// Through the RTU's link (EtherNet/IP or CSP, chosen with its state).
int iDF1SendTcp(RtuNode* pRtu, int iLen);
int iDF1RecvTcp(RtuNode* pRtu);

// ---------------------------------------------- PCCC over EtherNet/IP
inline constexpr size_t ENCAP_HEADER = 24;
inline constexpr size_t REGISTER_SIZE = 28;
inline constexpr size_t FORWARD_OPEN_SIZE = 88;
inline constexpr size_t CONNECTED_HEADER = 59;     // n + 57 bytes for an n-byte message
inline constexpr size_t CONNECTED_POST_HEADER = 26;
inline constexpr uint32_t SERIAL_DEFAULT = 0x0A0B0C0D;
extern uint32_t _Serial;  // originator serial of the Forward Open
// "eth0" MAC bytes 2-5 big-endian, or SERIAL_DEFAULT.
uint32_t uSerialFromMac();
// True for an accepted reply; its session handle.
bool bParseRegisterReply(std::span<const uint8_t> in, uint32_t& uSession);
// Connection serial (RTU x 256 + counter) uses the counter before its increment.
size_t uBuildForwardOpen(std::span<uint8_t> out, uint32_t uSession, int32_t lRtu, uint8_t& bCounter,
                         uint16_t wVendor, uint32_t uSerial, uint8_t bSlot);
// A complete Forward Open reply (header + announced data): 0 with the
// O->T connection id, -1 header fault, -2 length fault, -3 general status.
int iParseForwardOpenReply(std::span<const uint8_t> in, uint32_t uSession, uint32_t& uConnId);
// The 59-byte connected-request header for an n-byte message (from DST).
size_t uBuildConnectedHeader(std::span<uint8_t> out, uint32_t uSession, uint32_t uConnId, uint16_t wSeq, size_t n);
struct EnipHeader {
    uint16_t wCommand = 0, wLength = 0;
    uint32_t uSession = 0, uStatus = 0;
    bool bRead(saltrune::ByteReader& r);
};
// The 26 bytes behind the connected reply's header: 0 with the data item
// length L and the additional-status size s (words); negative faults.
struct ConnectedPost {
    uint16_t wDataLen = 0;  // L
    uint8_t bStatus = 0;    // general status
    uint8_t bAddSize = 0;   // words
};
int iParseConnectedPost(std::span<const uint8_t> in, ConnectedPost& out);
// Where the rest of a connected reply goes: uRest bytes (L - 6) read to
// start uLead bytes (2s + 5) in front of _pBfr, so that CMD lands at
// _pBfr + 2. 0 when it fits the head room and the receive area and holds a
// PCCC reply; negative when the reply must be read away and the try failed.
int iEnipReplyLayout(const EnipHeader& h, const ConnectedPost& post, size_t& uRest, size_t& uLead);
// Connects through the address table and opens the EtherNet/IP session: 0, or -1 shut down.
int iEnipOpen(RtuNode* pRtu);
// Opens the connection when needed, then sends the connected request: 0,
// -1 or the negative send result.
int iEnipSendTcp(RtuNode* pRtu, int iLen);
// The PCCC reply's length from DST (CMD at _pBfr + 2), or -1 (connection shut down).
int iEnipRecvTcp(RtuNode* pRtu);

// ------------------------------------------------------- CSP over TCP
inline constexpr size_t CSP_HEADER_SIZE = 28;
inline constexpr uint32_t CSP_ESTABLISH_WORD = 0x05000400;
inline constexpr uint8_t CSP_FROM_MASTER = 1, CSP_FROM_PLC = 2, CSP_KIND_SESSION = 1, CSP_KIND_DATA = 7;
// Length big-endian, the rest little-endian.
struct CspHeader {
    uint8_t bDirection = 0;
    uint8_t bKind = 0;
    uint16_t wLength = 0;
    uint32_t uSession = 0;
    uint32_t uStatus = 0;
    uint32_t uWord12 = 0;  // establish: CSP_ESTABLISH_WORD; data: message id
    bool bRead(saltrune::ByteReader& r);
    bool bWrite(saltrune::ByteWriter& w) const;
};
// Data request: header, DST 5 SRC 0, message from CMD; n + 30 bytes, or 0.
size_t uBuildCspRequest(std::span<uint8_t> out, uint32_t uSession, uint32_t uMsgId, std::span<const uint8_t> msg);
bool bCspSessionReplyOk(const CspHeader& h);
// Connects through the address table and registers the CSP session: 0, or -1 shut down.
int iCspOpen(RtuNode* pRtu);
int iCspSendTcp(RtuNode* pRtu, int iLen);
// L - 2 with DST and SRC filled from the request, or -1. A reply of another
// session, message id or with a non-zero status is read away and skipped
// like a foreign reply; the wait goes on within the reply time-out.
int iCspRecvTcp(RtuNode* pRtu);

// --------------------------------------------------------- alarm
// SIGALRM flag: set by the handler; the serial link clears it before it arms its timer.
extern volatile std::sig_atomic_t _lTimeout;
// Sets _lTimeout only (no sockets, no logging in the handler).
void DF1_Alarm_Handler(int iSig);
// Installs DF1_Alarm_Handler for SIGALRM (empty mask, no flags).
void vInstallAlarmHandler();
// Main loop: shuts down TCP connections idle longer than their circuit's
// idle seconds, never pServing's. tNow: the current time (tests inject it).
void CheckAlarm(const RtuNode* pServing = nullptr, std::time_t tNow = 0);
// One request (a poll or a write) with the other RTUs' idle connections
// aged before and after it; the one being served is never closed under it.
int iAgedRequest(RtuNode* p, int (*iRequest)(RtuNode*));

}  // namespace df1fam
