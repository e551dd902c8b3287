// The DF1-family master programs Df1Poller and CspPoller on the master
// skeleton: PCCC requests built from the poll table, replies cut into
// point-database blocks, and the steps that tie them to the links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "master.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/wire.hpp"

namespace df1p {

namespace dc = saltrune::rtucfg::df1;
using master::RtuNode;

// The two programs differ in a handful of rules; one flag tells them apart.
// Plc2Poller keeps CspPoller's PCCC rules and adds the PLC-2 unsolicited
// writes and the spy.
enum class Program { Df1, Csp, Plc2 };
extern Program g_program;
inline bool bCsp() { return g_program != Program::Df1; }
inline bool bPlc2() { return g_program == Program::Plc2; }

// PCCC message layout at _pBfr.
inline constexpr size_t PCCC_HEAD = 6;          // DST SRC CMD STS TNS(2)
inline constexpr size_t PCCC_AREA = 539;        // bytes behind _pBfr
inline constexpr size_t PCCC_HEAD_ROOM = 59;    // in front of _pBfr (frame starts, encapsulation)
inline constexpr uint8_t CMD_UNPROT_READ = 0x01;
inline constexpr uint8_t CMD_DIAG = 0x06;
inline constexpr uint8_t CMD_UNPROT_BIT_WRITE = 0x05;
inline constexpr uint8_t CMD_UNPROT_WRITE = 0x08;
inline constexpr uint8_t CMD_EXTENDED = 0x0F;
inline constexpr uint8_t FN_DIAG_STATUS = 0x03;
inline constexpr uint8_t FN_RMW = 0x26;
inline constexpr uint8_t FN_TYPED_WRITE = 0x67;
inline constexpr uint8_t FN_TYPED_READ = 0x68;
inline constexpr uint8_t FN_MASKED_WRITE = 0xAB;

// PointDataType codes the rules look at.
inline constexpr uint16_t PT_BOOLEAN = 1;
inline constexpr uint16_t PT_UINT16 = 5;
inline constexpr uint16_t PT_REAL32 = 10;
inline constexpr uint16_t PT_STRING32 = 11;
inline constexpr uint16_t PT_STRING256 = 12;

// One poll record as held in memory (the 34-byte form; old files widened).
struct PollRec {
    char acAddress[dc::POLL_ADDRESS_SIZE + 1] = {};
    uint8_t bForm = 0;
    uint8_t bKind = 0;
    uint16_t wRead = 0;
    uint16_t wPoints = 0;
    uint32_t uPoint = 0;
    int32_t lDest = -1;
};
bool bPollRecAt(const RtuNode* p, size_t uIndex0, PollRec& out);
size_t uPollRecs(const RtuNode* p);
bool bLogicalForm(uint8_t bForm);
// The RTU flags of the parameter block (0 without DF1 state).
uint32_t uFlagsOf(const RtuNode* p);

// The PLC as identified (family 0: not identified).
struct PlcId {
    uint8_t bFamily = 0;
    uint8_t bModel = 0;
};

// What a request build needs besides the poll table: the message head,
// the RTU flags, the PLC, and the point database for types and read-backs.
struct BuildEnv {
    uint8_t bDst = 0;
    uint8_t bSrc = 0;
    uint16_t wTns = 0;
    uint32_t uFlags = 0;
    PlcId plc;
    uint16_t wCategory = 0;
    // PointDataType of a point; 0xFFFF when the database did not answer.
    std::function<uint16_t(int32_t lAddress)> wType;
    // The uCount (at most 16) booleans from lAddress packed into a word, and
    // the bits of those the database holds; false when it did not answer.
    std::function<bool(int32_t lAddress, uint16_t uCount, uint16_t& wOut, uint16_t& wHeld)> bPrevWord;
    // The packed-bit values written straight into the channel database.
    std::function<void(int32_t lAddress, int32_t lCount, const int32_t* plValues)> vDirectWrite;
};

// Results of a build besides its length.
struct BuildOut {
    bool bTarsel = false;   // the RTU's model becomes the SLC placeholder
    bool bPause20 = false;  // a single-float write pauses before it is sent
};

inline constexpr int BUILD_REFUSED = -1;
inline constexpr int BUILD_DB_GONE = -5;  // the point database did not answer

// The read of poll record uIndex0 into out (PCCC_AREA bytes): the message
// length, or BUILD_REFUSED / BUILD_DB_GONE.
int iBuildPoll(const BuildEnv& env, const RtuNode* p, size_t uIndex0, uint8_t* out);
// The write of N values from A: the message length, or a refusal.
int iBuildWrite(const BuildEnv& env, const RtuNode* p, int32_t lA, int32_t lN, const int32_t* plValues,
                uint8_t* out, BuildOut& extra);
// The record a write of N points from A goes to by rules (b) and (c).
bool bCoveringRecord(const BuildEnv& env, const RtuNode* p, int32_t lA, int32_t lN, PollRec& out);
// The Diagnostic Status request (7 bytes).
int iBuildDiagStatus(const BuildEnv& env, uint8_t* out);

// ----------------------------------------------------------- replies
// One point-database block cut from a poll reply.
struct Block {
    size_t uOffset = 0;     // into the reply
    size_t uBytes = 0;
    int iForm = 0;          // 0 words, 1 32-bit, 2 bits
    int32_t lCount = 0;     // points
    int32_t lAddress = 0;
    int32_t lDest = -1;
    size_t uRecord = 0;     // 0-based record index
    bool bSwapHalves = false;
};
// The bytes a block of c points of a data kind takes in a reply; -1 unknown kind.
long lKindBytes(uint8_t bKind, long c);
// Where the data of a poll's blocks lie in a reply of uLen bytes (from DST):
// 0, or -1 with the reason logged (continuation record, unknown kind,
// reply shorter than the data the record expects).
int iCutReply(const RtuNode* p, size_t uIndex0, const uint8_t* pReply, size_t uLen, Block* pBlocks,
              size_t uMax, size_t& nBlocks);
// Turns a block's data into point values (0/1 for bits); the count written.
size_t uBlockValues(const Block& b, const uint8_t* pReply, int32_t* plOut, size_t uMax);

// Result of a reply check: the reply is used, is foreign (receive again),
// or carries a PCCC error status.
enum class Check { Use, Foreign, Status };
Check xCheckReply(const uint8_t* pReply, size_t uLen, uint8_t bOwn, uint8_t bRtu, uint16_t wTns);
// The status texts of a reply (never out of the tables' bounds).
const char* sStatusText(const uint8_t* pReply, size_t uLen, bool* pbLocal);

// ----------------------------------------------------------- process
// Df1Poller's and CspPoller's engine descriptions.
extern const master::MasterEngine kDf1Engine;
extern const master::MasterEngine kCspEngine;
extern const master::MasterEngine kPlc2Engine;

// What the request loop keeps of an RTU's polls: the last result (0 good)
// and the number of polls made; an RTU with no good last poll is
// identified first.
struct PollHistory {
    int32_t lLastResult = 0;
    int32_t lRequests = 0;
};
PollHistory& xHistory(const RtuNode* p);

// Results of the steps besides the PCCC ones: the port or card could not
// be opened (error 7).
inline constexpr int RESULT_PORT = -7;

// The request loop's result mapping (codes 10, 11, 5 and their texts).
master::ResultError xDf1ResultError(int iResult);

// Point-database exchanges, each bounded: a database that does not answer
// fails the request.
int iWriteRtdb(const uint8_t* pData, int32_t lCount, int iForm, int32_t lAddress, int32_t lRtu, int32_t lDest);
// The PointDataType of a point: by address range while no database is
// known, else the database's answer; DBM_NO_ANSWER when it gave none.
uint16_t wDF1_GetRtdbRegType(RtuNode* p, int32_t lAddress);
// The 16 booleans from lAddress as a word: 0, the database's error code,
// or -1 when it did not answer.
int wGetPreviousWord(RtuNode* p, int32_t lAddress, uint16_t uCount, uint16_t& wOut, uint16_t& wHeld);
// Echo of a write's first value into the channel database (flag bit 6).
int wSaveCmdValues(RtuNode* p);
// Receives and checks the reply to the request just sent; index >= 0 the
// poll record whose data are stored, -1 a write, -2 a Diagnostic Status.
int iRecv(RtuNode* p, int iIndex);
int iUpdateRtdb(RtuNode* p, size_t uLen, size_t uIndex0);
// The steps.
int DF1Poll(RtuNode* p);
int DF1Cmd(RtuNode* p);
int DF1DiagStat(RtuNode* p);
int iVerifyDF1PollRecord(RtuNode* p, size_t uIndex1);
// The build environment of an RTU's next request (takes the next TNS).
BuildEnv xEnvFor(RtuNode* p);
// What Plc2Poller adds to the steps (raw DLE ENQ polls, unsolicited PLC-2
// writes, the spy); every hook may stay null.
inline constexpr int NOT_OWN = 0x7FFF;
struct Plc2Hooks {
    // True: the poll of this record goes without a Diagnostic Status first.
    bool (*bSkipIdentify)(RtuNode* p, size_t uIndex0) = nullptr;
    // The program's own poll of a record: 0 sent, -1 refused, -2 failed;
    // NOT_OWN for an ordinary PCCC read.
    int (*iSendOwnPoll)(RtuNode* p, size_t uIndex0) = nullptr;
    // The answer to a poll into _pBfr: its length (2 for a DLE link answer),
    // 0 or less for none; NOT_OWN when the link's own receive applies.
    int (*iRecvOwn)(RtuNode* p, size_t uIndex0) = nullptr;
    // An unprotected write (CMD 0x08) of uLen bytes at _pBfr received while
    // a poll of uIndex0 is served: 1 when taken, negative when refused.
    int (*iUnsolicited)(RtuNode* p, size_t uLen, size_t uIndex0) = nullptr;
    // An exchange of the main thread's on a line another reader shares
    // (the spy): true when taken, then given back once the try is over.
    bool (*bLineTake)(const RtuNode* p) = nullptr;
    void (*vLineGive)() = nullptr;
};
extern Plc2Hooks g_plc2Hooks;
// Df1Poller's, CspPoller's or Plc2Poller's engine description, for a
// program that adds its own tail reader.
master::MasterEngine xEngineFor(Program e);
// The model-information record at the start of a file's tail (flag bit 3):
// its bytes, 0 when the RTU has none.
size_t uReadModelTail(RtuNode* p, const uint8_t* pTail, size_t n);

inline constexpr int32_t BATCH_BOOLS = 800;
inline constexpr int32_t CSP_BLOCK_MAX = 1006;

}  // namespace df1p
