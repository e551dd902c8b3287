// RocPoller: the Fisher ROC Plus master of one channel, on the Prot-family
// library. Requests and replies are ROC Plus frames
//   dest unit, dest group, src unit, src group, opcode, n, n data bytes, CRC-16 (low first)
// with the CRC-16 of polynomial 0xA001 and initial value 0. Through one to
// three store-and-forward hops a request travels inside an opcode-24 frame to
// the first hop, whose data start with the five (unit, group) pairs of the
// route. Poll records are the 78-byte opcode records of the RTU file; the
// reply data are typed by parse definitions (three bytes: tag, data-type
// code, size) from the built-in point-type tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "prot.hpp"

namespace roc {

using prot::ProtControlBlock;
using prot::RtuNode;
using PollRecord = saltrune::rtucfg::roc::PollRecord;

inline constexpr size_t POLL_SIZE = PollRecord::SIZE;
inline constexpr size_t CFG_TABLES = 16;
inline constexpr size_t CFG_TABLE_BYTES = 141;  // header and 44 TLPs, 3 bytes each, and room
inline constexpr size_t CFG_TABLE_DEFS = 138;
inline constexpr size_t DATA_MAX = 255;         // one length byte
inline constexpr size_t FRAME_MAX = 18 + DATA_MAX + 2;
inline constexpr uint8_t OP_STORE_FORWARD = 24;
inline constexpr uint8_t OP_ERROR = 255;
inline constexpr uint16_t OP_CONTINUE_BIT = 0x100;  // 256, 512, 768 continue the record before
inline constexpr uint16_t OP_MORE_BOTH = 768;
inline constexpr uint16_t OP_DEFAULT_WRITE = 225;

// Data-type codes of the parse definitions.
inline constexpr uint8_t DT_SINT8 = 2, DT_UINT8 = 3, DT_SINT16 = 4, DT_UINT16 = 5, DT_SINT24 = 6, DT_UINT24 = 7,
                         DT_SINT32 = 8, DT_UINT32 = 9, DT_REAL32 = 10, DT_REAL64 = 15, DT_TLP = 103;

// The skip byte pair of a record: the comparison in the low byte, the adjust code in the high one.
inline uint8_t bSkipTest(const PollRecord& r) { return static_cast<uint8_t>(r.wSkipTest & 0xFF); }
inline uint8_t bSkipAdjust(const PollRecord& r) { return static_cast<uint8_t>(r.wSkipTest >> 8); }

// Per RTU: the family's state, the ROC route and the configurable opcode tables.
struct RocRtu : prot::ProtRtu {
    uint8_t bHostUnit = 0, bHostGroup = 0;
    uint8_t abHop[3][2] = {};  // unit, group
    uint8_t bHops = 0;
    uint8_t* apCfgTable[CFG_TABLES] = {};
    uint32_t auCfgCheck[CFG_TABLES] = {};
    uint16_t wCfgIndex = 0xFFFF;
    uint16_t wTlpType = 0, wTlpLogical = 0, wTlpParm = 0, wTlpPos = 0;
    struct timeval firstByte{};  // of the reply last received
    ~RocRtu();
};
RocRtu& xRoc(RtuNode* p);
const RocRtu& xRoc(const RtuNode* p);
// The route of the parameter block (bytes 16 to 23) into the RTU's state.
void vReadRoute(RocRtu& r, const uint8_t* pParams);

// ------------------------------------------------------------ globals
extern ProtControlBlock* pProt;
extern int _iChan;
extern uint8_t _abParseDef[4096];
extern uint16_t _uParseLen;
extern uint8_t _iUseTLPs;
// The pauses while an RTU file is read (tests and fuzz targets go without).
extern bool _bPaceConfig;

// ------------------------------------------------------- point types
// Copies definitions of a point type (count 0: its whole table) into pDest
// (at most uMax bytes); *pwLen gets the bytes copied. Unknown types copy
// nothing and leave *pwLen.
void vSavePointDefs(uint16_t wType, uint16_t wFirst, uint16_t wCount, uint8_t* pDest, uint16_t* pwLen,
                    size_t uMax = sizeof _abParseDef);
// The whole built-in table of a key ("Date", 0, 8, 18, 19, 50, ... 1050, 1180); null when none.
const uint8_t* pTable(const char* sName, size_t* puBytes);
// Definitions from TLP triples kept in the point database (bounded wait).
void vGetRtdbPointDefs(RtuNode* p, uint16_t wStart, uint8_t* pDest, int16_t iCount);
// The Params text into bytes (at most uMax); their number.
int wGetParmsFromString(const PollRecord& rec, uint8_t* pOut, size_t uMax = 64);
const char* psCmdName(uint16_t wCode);
uint16_t wGetDataType(RtuNode* p, int32_t lAddress, int32_t iQid);
// The Params text as logs and files show it (a login's password masked).
std::string sShownParams(const PollRecord& rec);

// ------------------------------------------------------------ records
size_t uRecords(const RtuNode* p);
bool bRecord(const RtuNode* p, size_t i, PollRecord& out);

// -------------------------------------------------------------- frames
// Clock data of an opcode-8 request from a broken-down local time (7 bytes).
void vClockData(const struct tm& t, uint8_t* pOut);
// Builds the poll request of record i (continuations read behind it);
// sends it unless the RTU listens only. 0 sent, -1 refused (nothing sent),
// else the send result.
int iProtSendPoll(ProtControlBlock& c, RtuNode* p, size_t uIndex);
// Builds and sends the write of the CMD_WRITE_DATA in _pMsg through a record
// whose area starts at wBase. -1 refused (nothing sent), else the send result.
int iProtSendCmd(ProtControlBlock& c, RtuNode* p, const PollRecord& rec, uint16_t wBase);
// The frame head and finish for a request of n data bytes already placed at
// uDataAt(p): the whole frame length, 0 when it does not fit.
size_t uDataAt(const RtuNode* p);
size_t uFinishFrame(RtuNode* p, uint8_t* pFrame, uint8_t bOpcode, size_t n);
// Sends the frame in the transmit area (copied to the command buffer first).
int iSendBuilt(ProtControlBlock& c, RtuNode* p, size_t uLen, bool bLogin);

// ------------------------------------------------------------- receive
// The byte-wise search for the reply to a request.
class Receiver {
public:
    Receiver(const uint8_t* pReq, bool bRelayed) : q_(pReq), bRelayed_(bRelayed) {}
    // One byte; true once a whole frame (uLength bytes at pFrame) is in.
    bool bFeed(uint8_t b);
    const uint8_t* pFrame() const { return ab_; }
    size_t uCount() const { return k_; }
    bool bErrorSeen() const { return bError_; }
    bool bFirstByte() const { return bFirst_; }  // the last byte began or re-began the frame

private:
    bool bAccept(uint8_t b);
    void vRestartWith(uint8_t b);
    const uint8_t* q_;
    bool bRelayed_;
    uint8_t ab_[FRAME_MAX + 8] = {};
    size_t k_ = 0;
    size_t uLen_ = 257;
    bool bError_ = false;
    bool bFirst_ = false;
};
// A complete frame: 0 good, 3 bad CRC or error reply (logged).
int iCheckFrame(RtuNode* p, const uint8_t* pFrame, size_t n, bool bRelayed);
int iRecvMsgCom(ProtControlBlock& c, RtuNode* p);
int iRecvHopMsgCom(ProtControlBlock& c, RtuNode* p);
int iConRecvTcp(ProtControlBlock& c, RtuNode* p);
int iRocRecv(ProtControlBlock& c, RtuNode* p);
// A datagram against the request in the command buffer: 0, 3, or -1.
int iCheckDatagram(ProtControlBlock& c, RtuNode* p, const uint8_t* pData, size_t n);

// --------------------------------------------------------------- parse
// The CMD_WRITE_DATA of a reply (RTU word, blocks, end block, zero word)
// into m, asking the answer on the own queue; its send length, or 0 when
// nothing is to be sent (*pbNoAck set when no acknowledgement is wanted).
size_t uBuildReplyWrite(RtuNode* p, const PollRecord& rec, const uint8_t* pFrame, size_t uLen, ModuleMessage& m,
                        bool* pbNoAck, bool* pbSend);
int wParseReply(ProtControlBlock& c, RtuNode* p, const PollRecord& rec, const uint8_t* pFrame, int32_t lLen);

// --------------------------------------------------------------- steps
int ProtPoll(ProtControlBlock& c, RtuNode* p, ModuleMessage* m);
int ProtCmd(ProtControlBlock& c, RtuNode* p);
int ProtFreeze(ProtControlBlock& c, RtuNode* p);
int ProtPulse(ProtControlBlock& c, RtuNode* p);
int wMarkPollAsBad(ProtControlBlock& c, RtuNode* p, const PollRecord& rec);
// The skip comparison of a record: true skips the poll.
bool bSkipPoll(uint8_t bTest, int32_t V, int32_t T);
// The skip register after a good poll; bKnown false logs the unknown code.
int32_t lSkipAdjust(uint8_t bCode, int32_t V, bool* pbKnown);
// Write search over the poll table: the record and area base holding A..A+N-1.
bool bFindWriteRecord(RtuNode* p, int32_t A, int32_t N, PollRecord& out, uint16_t& wBase);

// ---------------------------------------------------------- command table
// The work directory, made in-process (0700) and cleared of this master's files.
std::string sWorkDir();
void vPrepareWorkDir();
std::string sCmdTablePath(int iChan, int32_t lRtu);
// Searches the RTU's records for the one owning A, writing the listing;
// true with the record in out.
bool pCreateCmdTable(RtuNode* p, int32_t A, PollRecord* pOut = nullptr);

// ----------------------------------------------------------- process
extern const prot::ProtProtocol kRocProtocol;
const master::MasterEngine& xRocEngine();
void vfMySigHandler(int iSig);

}  // namespace roc
