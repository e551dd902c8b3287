// TanoPoller: TANO Model 100 RTUs over serial lines and the board's PIC
// Bell-202 modem, on the Prot-family library.
//
// TanoFrame: 0x01, RTU, frame byte 2, function, length/request byte, data,
// CRC-16 (reflected 0xA001, initial 0) low byte first. A reply carries the
// request's function with bit 7 set (0x84 acknowledges a function-17
// write) and its length byte L, so it is L + 7 bytes long. Requests:
//   poll      01 RTU b2 09 00 CRC
//   function3 01 RTU b2 03 00 CRC
//   analogue  01 RTU b2 11 03 lo hi index CRC      (address above 39999)
//   digital   01 RTU b2 11 01 index CRC            (address 39999 or below)
#pragma once

#include <cstddef>
#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "prot.hpp"
#include "saltrune/files/rtu_config_families.hpp"

namespace tano {

using master::RtuNode;
using prot::ProtControlBlock;
// Field names of the configuration's record: wMsgType the function,
// wGroup frame byte 2, wSourceType the value format, wConvert the flags,
// wPointAddress the database start, wFormat the data type, wResult the
// status address.
using TanoPollRecord = saltrune::rtucfg::tano::PollRecord;

inline constexpr size_t AREA = 268;
inline constexpr size_t FRAME_MIN = 7;
inline constexpr uint8_t START = 0x01;
inline constexpr uint16_t FN_POLL = 9;
inline constexpr uint16_t FN_WRITE = 17;
inline constexpr uint16_t FN_WRITE_EMPTY = 3;
inline constexpr uint16_t FN_SKIP = 254;
inline constexpr uint16_t FN_CONTINUATION = 255;
inline constexpr uint8_t ACK = 0x84;
inline constexpr int COIL_OFF = -999;
inline constexpr int32_t SECONDS_1970_TO_1980 = 315532800;
inline constexpr int32_t CIRCUIT_PIC = 7;

// Flags bits of a record.
inline constexpr uint16_t FL_INVERT = 1u << 0;
inline constexpr uint16_t FL_SWAP = 1u << 1;
inline constexpr uint16_t FL_BCD = 1u << 2;
inline constexpr uint16_t FL_REVERSE = 1u << 3;

// ------------------------------------------------------------- frames
uint16_t uTanoCrc(const uint8_t* p, size_t n);
// The records of a poll: the record at i and the continuations behind it.
size_t uPollSpan(const std::vector<TanoPollRecord>& t, size_t i);
// Reply length a poll of the record at i expects.
size_t uExpectedLength(const std::vector<TanoPollRecord>& t, size_t i, uint16_t uCat);
// Poll frame (7 bytes) into out; 0 when the record is no poll.
size_t uBuildPoll(uint8_t* out, uint8_t bRtu, const TanoPollRecord& rec);
// Write frame into out: its length, COIL_OFF, or 3 for a function without encoding.
int iBuildWrite(uint8_t* out, uint8_t bRtu, const TanoPollRecord& rec, int32_t A, int32_t N, const int32_t* pV);

int32_t Bcd2Bin(const uint8_t* p, int n);
int32_t BcdTank2Int16(const uint8_t* p, int n);
void vBin2Bcd(int32_t v, uint8_t* p, int n);
uint8_t* swap2of3(uint8_t* p, size_t uBytes);

// One point-database block of a decoded reply.
struct Block {
    int32_t lAddress = 0;
    std::vector<int32_t> values;
};
// The data of a good reply (len bytes, data from byte 5) through the poll
// record at i and its continuations. The bytes are transformed in place.
// False when the reply is shorter than the records describe.
bool bDecodeReply(const std::vector<TanoPollRecord>& t, size_t i, uint8_t* reply, size_t len,
                  std::vector<Block>& out);

// The RTUs a receiver recognises: address and poll records.
struct Peer {
    uint8_t bAddress = 0;
    const std::vector<TanoPollRecord>* pTable = nullptr;
};
// Bytes kept at the front of buf after a search for a reply header from
// position 1 on; E the frame length it announces (7 until known).
size_t wSearch4SpyHeader(const std::vector<Peer>& peers, size_t uHeld, uint8_t* buf, size_t* pE);

// The serial receiver's rules, byte by byte, against the request sent.
struct Receiver {
    const uint8_t* pReq = nullptr;  // the request: RTU, frame byte 2, function
    const std::vector<Peer>* pPeers = nullptr;
    size_t uHeld = 0;
    size_t uExpect = 0;  // 0: from the reply's length byte
    uint16_t uCat = 0;
    // A byte into buf (AREA): 1 when a good frame of uHeld bytes is there.
    int iFeed(uint8_t* buf, uint8_t b);
    bool bFirst() const { return uHeld == 1; }
};

// A frame of E bytes (E 0: as the frame's length byte gives it) in a
// received byte stream: offset of the first good one, or -1.
long lFindFrame(const uint8_t* p, size_t n, size_t E);

// ----------------------------------------------------------- process
// Per RTU: its records, as the receivers and the spy use them.
struct TanoRtu {
    std::vector<TanoPollRecord> table;
    struct timeval recvTime{};
    void* pPic = nullptr;  // the modem driver's view of a PIC RTU
    ~TanoRtu();
};
void vFreePic(void* p);
TanoRtu& xTano(RtuNode* p);
std::vector<Peer> xPeers();
int iProtRecv(ProtControlBlock& c, RtuNode* p, bool bWrite);
// The serial receiver: a reply of c.lReplyLen bytes (0: as its length
// byte says).
int iRecvMsgCom(ProtControlBlock& c, RtuNode* p);
int ProtPoll(ProtControlBlock& c, RtuNode* p);
int ProtCmd(ProtControlBlock& c, RtuNode* p);
bool bWriteFakeTano();
void vAdjustEngine(master::MasterEngine& e);
extern const prot::ProtProtocol kTanoProtocol;

// --------------------------------------------------------------- PIC
int iSendMsgPic(RtuNode* p, const uint8_t* pFrame, size_t n);
int iRecvMsgPic(ProtControlBlock& c, RtuNode* p, size_t E);
size_t uPicNodeStat(const RtuNode* p, ModuleMessage* m);

// --------------------------------------------------------------- spy
// The spy section of the first listen-only RTU; starts the thread.
bool bReadSpy(ProtControlBlock& c, const uint8_t* p, size_t n);
struct SpyStore;
// A spied frame under the first record that names it; true when stored.
bool bSpyStore(ProtControlBlock& c, const uint8_t* f, size_t n);
void vSpyAge(ProtControlBlock& c);
int iProtPollSpy(ProtControlBlock& c, RtuNode* p, int iIndex);
int iSpyMsgCom(ProtControlBlock& c, uint8_t* buf);

}  // namespace tano
