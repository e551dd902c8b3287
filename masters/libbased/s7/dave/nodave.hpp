// The S7 layer: the S7comm jobs the master needs (Setup Communication, Read
// Var, Write Var, SZL and clock reads through user data), behind the call
// surface of the libnodave library the master was written against, on one
// of two links: ISO-on-TCP (TPKT over TCP, COTP class 0) or MPI through a
// PC adapter on a serial line (see frame::mpi).
//
// One request is in flight per connection; every wait is bounded by the
// interface's time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dave {

// Protocols of daveNewInterface.
inline constexpr int daveProtoMPI = 0;
inline constexpr int daveProtoISOTCP = 122;
inline constexpr int daveProtoISOTCP243 = 123;

// Area codes of the S7comm item address.
inline constexpr int daveSysFlags = 0x05;   // S7-200
inline constexpr int daveAnaIn = 0x06;      // S7-200
inline constexpr int daveAnaOut = 0x07;     // S7-200
inline constexpr int daveCounter = 0x1C;
inline constexpr int daveTimer = 0x1D;
inline constexpr int daveCounter200 = 0x1E;
inline constexpr int daveTimer200 = 0x1F;
inline constexpr int daveInputs = 0x81;
inline constexpr int daveOutputs = 0x82;
inline constexpr int daveFlags = 0x83;
inline constexpr int daveDB = 0x84;
inline constexpr int daveDI = 0x85;

// Negative results: the exchange failed (positive ones are the PLC's own
// code for the item or the job).
inline constexpr int daveErrTimeout = -1;      // no (whole) answer within the time-out
inline constexpr int daveErrIo = -2;           // the descriptor failed or the peer closed
inline constexpr int daveErrFrame = -3;        // an answer that is not the one asked for
inline constexpr int daveErrTooLong = -4;      // refused: more than the layer can carry
inline constexpr int daveErrNotConnected = -5; // no connection made
inline constexpr int daveErrProtocol = -6;     // the adapter refused the message (NAK)
inline constexpr int daveErrArgs = -7;

inline constexpr size_t DEFAULT_PDU = 480;   // asked for in Setup Communication
inline constexpr size_t MIN_PDU = 240;       // a peer offering less is taken at this
inline constexpr size_t RESULT_MAX = 8192;   // one read's answer
inline constexpr size_t FRAME_MAX = 4096 + 7;  // TPKT + COTP around the largest PDU

struct LinkOps;

struct daveInterface {
    const LinkOps* link = nullptr;  // by protocol, set by daveNewInterface
    int fdRead = -1;
    int fdWrite = -1;
    char name[16] = {};
    int localMPI = 0;
    int protocol = daveProtoISOTCP;
    int speed = 0;
    int timeoutUs = 5000000;
    // The CP 243 form's TSAPs (hex texts such as "4D57" or "10.00").
    char localTsap[8] = {};
    char remoteTsap[8] = {};
};

struct daveConnection {
    int AnswLen = 0;                 // bytes of the last answer
    uint8_t* resultPointer = nullptr;  // its data; null when the PLC gave none
    int maxPDUlength = 0;            // negotiated; 0 until connected
    int PDUrequest = 0;              // asked for at connect; 0: DEFAULT_PDU
    daveInterface* iface = nullptr;
    int MPIAdr = 2;
    int rack = 0;
    int slot = 0;
    int routingSubnetFirst = 0;
    int routingSubnetSecond = 0;
    bool routed = false;
    bool connected = false;
    uint16_t pduRef = 0;
    size_t getPos = 0;               // daveGetSeconds' read position in the result
    uint8_t result[RESULT_MAX] = {};
    uint8_t frame[FRAME_MAX] = {};
    // Bytes read behind the last answer's frame (the start of the next one).
    uint8_t ahead[FRAME_MAX] = {};
    size_t aheadLen = 0;
    // MPI: the connection references (ours, the PLC's) and the number of
    // our last data message.
    uint8_t mpiLocalRef = 0;
    uint8_t mpiRemoteRef = 0;
    uint8_t mpiSendNr = 0;
    size_t aheadPos = 0;  // MPI reads the line bytes in ahead from here
};

daveInterface* daveNewInterface(int fdRead, int fdWrite, const char* name, int localMPI, int protocol, int speed);
void daveFreeInterface(daveInterface* di);
void daveSetTimeout(daveInterface* di, int timeoutUs);
daveConnection* daveNewConnection(daveInterface* di, int MPI, int rack, int slot);
void daveFreeConnection(daveConnection* dc);
int daveSetRoutingDestination(daveConnection* dc, int subnetFirst, int subnetSecond, int addrLen,
                              const uint8_t* plcAddress);
// TPKT/COTP connection request, then Setup Communication: 0, or a negative error.
int daveConnectPLC(daveConnection* dc);
// Ends the connection: ISO-on-TCP forgets it (the caller closes the
// socket); MPI asks the PLC to end it (bounded). 0.
int daveDisconnectPLC(daveConnection* dc);
// MPI: the port on fd was closed; its adapter is initialised again before
// the next connect on it.
void daveMpiForgetAdapter(int fd);
// buffer null: the answer stays in the connection.
int daveReadBytes(daveConnection* dc, int area, int DB, int start, int len, void* buffer);
int daveWriteBytes(daveConnection* dc, int area, int DB, int start, int len, const void* buffer);
int daveSetBit(daveConnection* dc, int area, int DB, int byteAdr, int bitAdr);
int daveClrBit(daveConnection* dc, int area, int DB, int byteAdr, int bitAdr);
// The SZL list (from its id word on) into buffer (and the result), at most buflen bytes.
int daveReadSZL(daveConnection* dc, int ID, int index, void* buffer, int buflen);
// The 10 clock bytes (reserved, year high and low, month, day, hour,
// minute, second, ms and weekday), BCD, in the result.
int daveReadPLCTime(daveConnection* dc);
// The next 2 result bytes as an S5TIME, in seconds.
float daveGetSeconds(daveConnection* dc);
float daveGetSecondsAt(const uint8_t* p);
const char* daveStrerror(int code);

// ------------------------------------------------------------ frames
// Pure builders and parsers, used by the calls above and by the tests.
namespace frame {

// The S7 PDU alone (header, parameter, data), as MPI carries it; its
// length, or 0 when it does not fit.
size_t uS7Pdu(std::span<uint8_t> out, uint8_t rosctr, uint16_t ref, std::span<const uint8_t> param,
              std::span<const uint8_t> data);
struct Reply;
bool bParsePdu(std::span<const uint8_t> in, Reply& out);

inline constexpr size_t TPKT_HEAD = 4;
inline constexpr size_t COTP_DT_HEAD = 3;
inline constexpr size_t S7_JOB_HEAD = 10;
inline constexpr size_t S7_ACK_HEAD = 12;
inline constexpr uint8_t ROSCTR_JOB = 1;
inline constexpr uint8_t ROSCTR_ACK = 2;
inline constexpr uint8_t ROSCTR_ACK_DATA = 3;
inline constexpr uint8_t ROSCTR_USERDATA = 7;
inline constexpr uint8_t FN_SETUP = 0xF0;
inline constexpr uint8_t FN_READ = 0x04;
inline constexpr uint8_t FN_WRITE = 0x05;
inline constexpr uint8_t ITEM_OK = 0xFF;

// The TSAP pair: from rack and slot (PG connection), or from the two hex texts.
struct Tsaps {
    uint16_t wLocal = 0x0100;
    uint16_t wRemote = 0x0100;
};
Tsaps xTsapsFromRack(int rack, int slot);
// False when a text holds anything but hex digits and dots, or no digit.
bool bTsapFromText(const char* s, uint16_t& out);

// TPKT + COTP CR; its length, or 0 when it does not fit.
size_t uConnectRequest(std::span<uint8_t> out, const Tsaps& t);
// A whole TPKT holding a COTP CC.
bool bConnectConfirm(std::span<const uint8_t> in);

// TPKT + COTP DT + S7 header (job or user data) + parameter + data.
size_t uS7Frame(std::span<uint8_t> out, uint8_t rosctr, uint16_t ref, std::span<const uint8_t> param,
                std::span<const uint8_t> data);

// One S7 answer in a whole TPKT.
struct Reply {
    uint8_t rosctr = 0;
    uint16_t ref = 0;
    uint8_t errClass = 0;
    uint8_t errCode = 0;
    std::span<const uint8_t> param;
    std::span<const uint8_t> data;
};
bool bParseReply(std::span<const uint8_t> in, Reply& out);

// Parameters of the jobs.
size_t uSetupParam(std::span<uint8_t> out, uint16_t wPdu);
// The PDU size the peer granted; 0 when the answer is no Setup Communication.
uint16_t wSetupPdu(const Reply& r);

// One item address: the transport size and the address follow from the area
// (timers and counters count elements; the rest bits).
struct Item {
    int area = daveDB;
    int db = 0;
    int start = 0;   // byte, or element for timers and counters
    int bit = 0;     // bit accesses
    int len = 0;     // bytes, or elements for timers and counters
    bool bBit = false;
};
bool bIsTimerOrCounter(int area);
size_t uReadParam(std::span<uint8_t> out, const Item& it);
size_t uWriteParam(std::span<uint8_t> out, const Item& it);
size_t uWriteData(std::span<uint8_t> out, const Item& it, std::span<const uint8_t> bytes);
// The single item of a Read Var answer: 0 with its bytes, the item's
// return code, or a negative frame error.
int iReadItem(const Reply& r, std::span<const uint8_t>& bytes);
// The single item of a Write Var answer: 0, the item's return code, or negative.
int iWriteItem(const Reply& r);

// User data: SZL read (group 4, sub-function 1) and clock read (group 7, sub-function 1).
size_t uSzlParam(std::span<uint8_t> out);
size_t uSzlData(std::span<uint8_t> out, uint16_t id, uint16_t index);
size_t uClockParam(std::span<uint8_t> out);
size_t uClockData(std::span<uint8_t> out);
// The payload of a user-data answer: 0 with its bytes, a positive error, or negative.
// pbMore: further data units follow (pSeq: the sequence to ask them with).
int iUserDataPayload(const Reply& r, uint8_t group, std::span<const uint8_t>& bytes, bool* pbMore = nullptr,
                     uint8_t* pSeq = nullptr);
// The follow-up request parameter and data of a long SZL answer.
size_t uSzlNextParam(std::span<uint8_t> out, uint8_t seq);

// Most data bytes one read or write may carry in a PDU of the size given.
constexpr size_t uReadRoom(size_t pdu) { return pdu > 18 ? pdu - 18 : 0; }
constexpr size_t uWriteRoom(size_t pdu) { return pdu > 28 ? pdu - 28 : 0; }

// A TPKT receive as a resumable state: what is still missing of the frame
// seen so far. A frame is whole once uNeed() is 0. A read may take more
// than the frame (uRoom()): the bytes behind it are surplus(), the start
// of the next frame.
class TpktReceiver {
public:
    explicit TpktReceiver(std::span<uint8_t> buf) : buf_(buf) {}
    // Bytes still missing of the frame, given what is held.
    size_t uNeed() const;
    // Bytes a read may take now.
    size_t uRoom() const { return buf_.size() - have_; }
    uint8_t* pNext() { return buf_.data() + have_; }
    // k bytes arrived at pNext(); false: the header announces a frame that
    // cannot be (bad version, shorter than its header, longer than the buffer).
    bool bAdd(size_t k);
    bool bWhole() const { return bHead() && have_ >= uTotal(); }
    std::span<const uint8_t> frame() const { return buf_.first(bWhole() ? uTotal() : have_); }
    std::span<const uint8_t> surplus() const {
        return bWhole() ? std::span<const uint8_t>(buf_).subspan(uTotal(), have_ - uTotal()) : std::span<const uint8_t>();
    }
    void vReset() { have_ = 0; }

private:
    bool bHead() const { return have_ >= TPKT_HEAD; }
    size_t uTotal() const { return (static_cast<size_t>(buf_[2]) << 8) | buf_[3]; }
    std::span<uint8_t> buf_;
    size_t have_ = 0;
};

// ------------------------------------------------------------ MPI
// The PC adapter's serial protocol. Every message goes with the character
// handshake: the sender's STX, the receiver's DLE (ready), the message with
// each DLE doubled, DLE ETX, then the block check character (the XOR of
// every byte after STX up to ETX); the receiver's DLE accepts it, NAK
// refuses it. Messages (bytes before doubling):
//   adapter initialisation  01 0D 02 <local> 00 <highest station 1F> <bus speed> 00
//   its answer              01 0D 20 <status, 0 ok>
//   bus messages            04 <80|dst> <80|src> <dst ref> <src ref> <function> ...
//     connect request       E0 01 <rack*32+slot>    (dst ref 0)
//     connect confirm       D0
//     data                  F1 <message number> <S7 PDU>
//     data acknowledgement  B0 01 <message number>
//     disconnect request    80;  confirm C0
// Each side numbers its data messages 1 to 255 and round; the receiver of
// a data message acknowledges it with its number.
namespace mpi {

inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ETX = 0x03;
inline constexpr uint8_t DLE = 0x10;
inline constexpr uint8_t NAK = 0x15;
inline constexpr size_t BODY_MAX = 1024;
inline constexpr uint8_t HIGHEST_STATION = 0x1F;

inline constexpr uint8_t FN_CONNECT = 0xE0;
inline constexpr uint8_t FN_CONFIRM = 0xD0;
inline constexpr uint8_t FN_DATA = 0xF1;
inline constexpr uint8_t FN_ACK = 0xB0;
inline constexpr uint8_t FN_DISCONNECT = 0x80;
inline constexpr uint8_t FN_DISCONNECTED = 0xC0;
inline constexpr size_t BUS_HEAD = 6;  // 04, addresses, references, function

// A message as it goes on the line after the handshake: doubled DLEs,
// DLE ETX and the check; its length, or 0 when it does not fit.
size_t uEncode(std::span<uint8_t> out, std::span<const uint8_t> body);

size_t uInitBody(std::span<uint8_t> out, int localMpi, int speed);
// 0 for the adapter's good answer, its status when it refused, -1 when it is none.
int iInitAnswer(std::span<const uint8_t> body);

struct Address {
    uint8_t dst = 2;
    uint8_t src = 0;
    uint8_t dstRef = 0;
    uint8_t srcRef = 0;
};
size_t uConnectBody(std::span<uint8_t> out, const Address& a, int rack, int slot);
size_t uDataBody(std::span<uint8_t> out, const Address& a, uint8_t nr, std::span<const uint8_t> pdu);
size_t uAckBody(std::span<uint8_t> out, const Address& a, uint8_t nr);
size_t uDisconnectBody(std::span<uint8_t> out, const Address& a);

// A bus message: its addresses (as sent), function, message number (data
// and acknowledgement) and the S7 PDU of a data message.
struct Message {
    Address a;
    uint8_t fn = 0;
    uint8_t nr = 0;
    std::span<const uint8_t> pdu;
};
bool bParseMessage(std::span<const uint8_t> body, Message& out);

// The receive of one message after our DLE to the sender's STX, a byte at
// a time: doubled DLEs made single, DLE ETX and the check judged.
class Receiver {
public:
    enum class State { Body, Dle, Check, Whole, BadCheck, Bad };
    explicit Receiver(std::span<uint8_t> buf) : buf_(buf) {}
    // False once the message is whole or refused.
    bool bAdd(uint8_t b);
    State state() const { return st_; }
    std::span<const uint8_t> body() const { return buf_.first(have_); }

private:
    std::span<uint8_t> buf_;
    size_t have_ = 0;
    uint8_t bcc_ = 0;
    State st_ = State::Body;
};

}  // namespace mpi

}  // namespace frame

// The link under the S7 jobs, one table per protocol: its own connect up
// to the S7 Setup Communication, one job's request and answer, its end.
struct LinkOps {
    int (*iConnect)(daveConnection* dc);
    int (*iJob)(daveConnection* dc, uint8_t rosctr, std::span<const uint8_t> param, std::span<const uint8_t> data,
                frame::Reply& out);
    int (*iDisconnect)(daveConnection* dc);
    size_t uPduMax;  // the longest PDU one message of the link carries
};
extern const LinkOps kIsoTcpLink;
extern const LinkOps kMpiLink;

// How the layer reads and writes its descriptors: the system's calls, or a
// test's. Wait: 1 readable, 0 time-out, -1 failure.
struct Io {
    int (*iWait)(int fd, int ms);
    long (*lRead)(int fd, uint8_t* p, size_t n);
    long (*lWrite)(int fd, const uint8_t* p, size_t n);
};
extern const Io kSystemIo;
void vSetIo(const Io* io);  // null: the system's

}  // namespace dave
