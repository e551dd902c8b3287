// The field-master skeleton shared by every master program: the process
// globals, the in-memory RTU list and the entry points that the request
// loop, the control thread, the circuits and a protocol engine call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "saltrune/message.hpp"

namespace master {

// RtuParams of a ModbusPoller file (24 bytes after the name).
struct RtuParams {
    int32_t lTries = 0;
    int32_t lTimeout = 0;     // reply time-out, ms
    int32_t lDelay = 0;       // ms between attempts and after every answered request
    uint32_t uFlags = 0;      // RtuFlags
    int32_t lCircuitBytes = 0;  // circuit type word + circuit record
    int32_t lPollBytes = 0;
};

inline constexpr uint32_t RTUF_ASCII = 1u << 0;
inline constexpr uint32_t RTUF_MBAP = 1u << 1;
inline constexpr uint32_t RTUF_PAIR_OFFSET = 1u << 2;
inline constexpr uint32_t RTUF_MULTI_COIL = 1u << 3;
inline constexpr uint32_t RTUF_COPY_SCAN = 1u << 31;

// Circuit types as the file's path-count word gives them.
inline constexpr int32_t CIRCUIT_SERIAL = 1;
inline constexpr int32_t CIRCUIT_TCP = 3;
inline constexpr int32_t CIRCUIT_MBPLUS = 4;

struct CircuitState {
    const uint8_t* pRecord = nullptr;  // SerialCircuit, TcpCircuit or MbPlusCircuit bytes
    int32_t lSemOrCountdown = -1;      // serial: semaphore set id (-1 none yet); TCP: idle countdown
    int32_t lLastTries = 0;
    int32_t lTries = 0;
    int32_t lPolls = 0;
    int32_t lLifeTries = 0;
    int32_t lLifePolls = 0;
};

struct RtuNode {
    RtuNode* pNext = nullptr;
    int32_t lAddress = 0;          // low byte: the Modbus unit address
    char acName[16] = {};
    RtuParams params;
    int32_t lCircuitType = 0;      // CIRCUIT_*
    CircuitState* pCircuit = nullptr;
    uint8_t* pPolls = nullptr;     // PollTable: params.lPollBytes bytes of 16-byte records
    int32_t lSpare = -1;
    int32_t iHandle = -1;          // serial descriptor, TCP socket or card descriptor
    uint16_t wDiagCategory = 0;    // 16 x position in the list
    uint16_t wTransaction = 0;     // MBAP transaction identifier
    int32_t lLastSend = 0;         // seconds of the last TCP send
    int32_t lIdleLeft = 0;         // TCP idle seconds still to run
    uint16_t wAddrIndex = 0;       // TCP address-table index of the last connection attempt
    int16_t wLogFirst = 0, wLogLast = 0, wLogNext = 0;  // command-log range; first 0 unsearched, -1 none
    uint8_t bLastFunction = 0;
    // Owned storage behind the pointers above.
    CircuitState circuitStore;
    uint8_t* pBlock = nullptr;     // circuit record and poll table, one allocation
};

// SerialCircuit (44 bytes), TcpCircuit (12 + 8n), MbPlusCircuit (16) field offsets.
inline constexpr size_t SERIAL_KEY = 0, SERIAL_PORT = 4, SERIAL_SETTINGS = 8, SERIAL_LINE_MODE = 32;
inline constexpr size_t SERIAL_PRE_DELAY = 36, SERIAL_POST_DELAY = 40, SERIAL_CIRCUIT_SIZE = 44;
inline constexpr size_t TCP_KEY = 0, TCP_IDLE = 4, TCP_TABLE_BYTES = 8, TCP_TABLE = 12, TCP_ADDR_SIZE = 8;
inline constexpr size_t MBP_PATH = 4, MBP_CARD = 12, MBP_CIRCUIT_SIZE = 16;

// Diagnostic code of an RTU's line: its category (already 16 x position) and a level.
constexpr uint16_t uRtuDiag(uint16_t wCategory, uint16_t uLevel) {
    return static_cast<uint16_t>(wCategory | (uLevel & 0xF));
}

// ------------------------------------------------------------- globals
extern RtuNode* _pRtuList;
extern int32_t _cRtu;
extern uint8_t* _pBfr;            // 512 bytes of frame, 6 bytes of head room before it
extern ModuleMessage* _pTrig;     // trigger-record messages
extern uint8_t _abDiagMask[512];
extern int32_t _iDbmMSQID;
extern int32_t _iGdbmMSQID;
extern int32_t _iParentMSQID;
extern struct timeval _PollTime;
extern int32_t _lPThruCmd;
extern int32_t _fPassingModbus, _f64BitData, _fRetryHalf;
extern uint8_t abGarbage[4096];
extern uint16_t wGarbage;
extern volatile uint8_t _bUsedSigPipe;

inline constexpr size_t FRAME_SIZE = 512;
inline constexpr size_t FRAME_HEAD_ROOM = 6;

// ----------------------------------------------------- the protocol engine
// What the skeleton's request loop calls for one program. Results: 0 or 1
// good; 2 time-out, 3 data error, 4 framing, 5 busy, 6 range, 8 hardware;
// negative: not sent / database missing (ModPass: reply length or < 0).
struct MasterEngine {
    const char* sStartedText;                 // "Modbus master protocol started"
    int (*iPoll)(RtuNode* pRtu);              // CMD_POLL (request in _pMsg)
    int (*iWrite)(RtuNode* pRtu);             // CMD_WRITE_DATA
    int (*iPass)(RtuNode* pRtu);              // CMD_PASS_THRU
    // CMD_PROT_CONVERT: fills the reply in _pMsg and returns its send size,
    // or a negative error code. Null: unknown command.
    int (*iConvert)(ModuleMessage* pMsg);
};

// The whole master process (start-up, control thread, request loop); never returns.
[[noreturn]] void vMasterMain(int argc, char** argv, const MasterEngine& engine);

// Loads one RtuConfigFile and appends its node; 0, or the error code (7) to answer.
int iConfigureRtu(const char* sPath);
RtuNode* pFindRtu(uint16_t wAddress);

// The PointDataType of one point (blocking query on message type 1923).
uint16_t wGetRtdbType(RtuNode* pRtu, int32_t iDbmQid, int32_t lAddress);
// Marks the points of a failed poll record invalid.
void vMarkPollInvalid(RtuNode* pRtu, int iPollIndex);
// After every poll: the CircuitState counters (serial and TCP).
void vCountPoll(RtuNode* pRtu, int32_t lTriesLeft);

// ------------------------------------------------------------ circuits
// Serial send with the port's semaphore taken (kept until the receive ends).
int iModSendCom(RtuNode* pRtu, int iLen);
void vGetRes(int iSemId);
void vRelRes(int iSemId);
void vOpenSameCircuit(RtuNode* pRtu, uint16_t wIndex, const uint8_t abAddr[4], int32_t lPort);
void vCloseSameCircuit(RtuNode* pRtu);

}  // namespace master
