// SrtpPoller: GE SRTP over TCP (and the odd serial form) on the Prot-family
// library. Every request and reply starts with a 56-byte header; up to six
// data bytes of a reply travel inside it (bytes 44 to 49), longer data follow
// it. The builders, checks and decoders here are pure so that tests and the
// fuzz targets drive them without sockets.
//
// Request header (little-endian words):
//   0 0x02   2 sequence   4 bytes behind the header (long write)   9 mailbox
//   17 mailbox   30 message kind   31 0xC0/0x80   36 10 0E 00 00   40 01 01
//   42 service (4 read, 7 write) or the long write's data length
//   43 selector   44 device address from 0   46 device count
//   48 short write data / long write: 01 01 07 selector address count
// Reply: byte 31 0xD4 or 0x94 acknowledged, 0xD1 refused (byte 42 = 7 busy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "prot.hpp"
#include "saltrune/files/rtu_config_families.hpp"

namespace srtp {

using master::RtuNode;
using prot::ProtControlBlock;
using SrtpPollRecord = saltrune::rtucfg::srtp::PollRecord;

inline constexpr size_t HEADER = 56;
inline constexpr size_t AREA = 2104;  // a request or reply at most
inline constexpr size_t DATA_MAX = AREA - HEADER;
inline constexpr int LOCAL_PORT_BASE = 17000;
inline constexpr int STEP_BUSY = 8;     // the PLC refused as busy; retried
inline constexpr int STEP_CLOSED = 4;   // the peer closed the connection
inline constexpr int32_t SECONDS_1970_TO_1980 = 315532800;
inline constexpr long MT_TYPE_QUERY = 2232;
inline constexpr int32_t TYPE_UNKNOWN = 4;  // SINT16, when the database cannot tell

enum class Link : uint8_t { Down = 0, Opened = 1, Up = 3 };

// Per RTU: the SRTP session on its connection.
struct SrtpRtu {
    uint32_t uFlags = 0;
    Link link = Link::Down;
    bool bClose = false;      // a wait failed: the next send closes first
    bool bReconnect = false;  // this connection failed: the next send closes after sending
    int32_t lLastSend = 0;    // seconds
    int32_t lTtlLeft = 0;
    uint16_t wAddrIndex = 0;  // start of the last connection attempt
};
SrtpRtu& xSrtp(RtuNode* p);

// Process-wide session values of the request in progress.
struct Session {
    uint16_t wExpect = HEADER;  // bytes of the expected reply
    uint16_t wSeq = 0;
    uint16_t wDataBytes = 0;
    int32_t lPointType = TYPE_UNKNOWN;
};
extern Session _xSession;
extern volatile int32_t lUsedSignal;
extern int32_t _lMyChanNumb;

// ------------------------------------------------------------- frames
// Next sequence number: 65535 is followed by 1, never 0.
uint16_t wNextSeq(uint16_t w);
// Data bytes a read of the record asks for (the selector table).
size_t uReadDataBytes(const SrtpPollRecord& rec);
// The poll request into out (HEADER bytes): the connection message while the
// link is down, else a read. Moves the link state on and sets sequence and
// expected length. Selector 32 rewrites the record in memory. The length
// sent, or 0 when the reply could not fit the areas.
size_t uBuildPoll(uint8_t* out, Link& link, Session& s, SrtpPollRecord& rec);

// The write of a CMD_WRITE_DATA request: A, N and the values, the record
// that holds it, the point type T of A, the RTU's flags. abWords are the
// database's bits of the words a bit write touches (16 per word), so that
// their other bits keep their values; null writes them as 0.
struct WriteRequest {
    int32_t A = 0;
    int32_t N = 0;
    const int32_t* plValues = nullptr;
    int32_t T = TYPE_UNKNOWN;
    uint32_t uFlags = 0;
    const int32_t* plWordBits = nullptr;
};
// Bit position b (from 1) when the write is bits inside words, else 0, and
// the device address.
int iBitPosition(const WriteRequest& w, const SrtpPollRecord& rec, int32_t* plDevAddr);
// The frame into out (AREA bytes); its length, 0 when it cannot be built.
size_t uBuildWrite(uint8_t* out, const WriteRequest& w, const SrtpPollRecord& rec, uint16_t wSeq);

// Checks a reply of n bytes against the request: 0 good, 3 data error,
// 8 busy. The connection answer in link state Opened; else the sequence,
// the acknowledgement and the length.
int iCheckReply(const uint8_t* b, size_t n, Link link, const Session& s, uint16_t uCat);

// The values of a good read (receive area, data from byte 56) as one
// database block: address and values. False when the reply cannot give them.
struct Block {
    int32_t lAddress = 0;
    std::vector<int32_t> values;
};
bool bDecodeReply(const SrtpPollRecord& rec, uint32_t uFlags, int32_t lPointType, uint8_t* area, size_t n,
                  Block& out, uint16_t uCat);

// The serial receiver's frame rules: F0 6F DE, two check words.
struct SerialRx {
    size_t uPos = 0;
    // One byte into buf (size bytes); 1 when a good frame of size bytes is there.
    int iFeed(uint8_t* buf, size_t size, uint8_t b, uint16_t uCat);
};
bool bSerialFrameOk(const uint8_t* b, size_t n);

// ---------------------------------------------------------------- link
// Connection time-to-live before a send: true when the socket must close.
bool bTtlExpired(int32_t lTtl, int32_t lNow, int32_t& lLast, int32_t& lLeft);
// Entries of the next connection attempt: from one past the last start to
// the end of the table. Updates the kept start; returns the first entry.
size_t uAttemptStart(uint16_t& wAddrIndex, size_t nEntries);
int iModSendTcp(RtuNode* p, const uint8_t* pFrame, size_t n);
int iRecvMsgTcp(ProtControlBlock& c, RtuNode* p);
int iRecvMsgCom(ProtControlBlock& c, RtuNode* p);
void vTcpShut(RtuNode* p);

// ---------------------------------------------------------- process
int32_t lCheckDataType(ProtControlBlock& c, int32_t lAddress);
int iProtRecv(ProtControlBlock& c, RtuNode* p);
int ProtPoll(ProtControlBlock& c, RtuNode* p);
int ProtCmd(ProtControlBlock& c, RtuNode* p);
int ProtFreeze(ProtControlBlock& c, RtuNode* p);
int ProtPulse(ProtControlBlock& c, RtuNode* p);
void vAdjustEngine(master::MasterEngine& e);
extern const prot::ProtProtocol kSrtpProtocol;

}  // namespace srtp
