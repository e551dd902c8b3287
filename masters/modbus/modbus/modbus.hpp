// The Modbus master engine on the field-master skeleton: its parameter
// block, its per-RTU state, framing, link layers, polls, writes,
// pass-through and protocol conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "master.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"

namespace master {

// ---------------------------------------------------- parameter block
// RtuParams of a ModbusPoller file (24 bytes after the name): tries, reply
// time-out, delay, flags, circuit bytes, poll bytes.
inline constexpr size_t MODBUS_PARAMS_SIZE = saltrune::rtucfg::ModbusParams::SIZE;

inline constexpr uint32_t RTUF_ASCII = saltrune::rtucfg::RTUF_ASCII;
inline constexpr uint32_t RTUF_MBAP = saltrune::rtucfg::RTUF_MBAP;
inline constexpr uint32_t RTUF_PAIR_OFFSET = saltrune::rtucfg::RTUF_PAIR_OFFSET;
inline constexpr uint32_t RTUF_MULTI_COIL = saltrune::rtucfg::RTUF_MULTI_COIL;

// ------------------------------------------------------------ variants
// What a master program built on this engine does differently from
// ModbusPoller (the SOS master). Every RTU's state names the variant of its
// program; a default value or a null hook is ModbusPoller's way.
struct PollExtras;

struct ModbusVariant {
    // --- polls
    // Function and start address of a record; false: it has no read function.
    bool (*bPollTarget)(uint32_t uRegister, uint8_t bFormat, uint8_t& bFunction, uint16_t& uStart) = nullptr;
    bool bQuietPollLines = false;   // no offset-addressing and trigger-read lines
    uint8_t bDataFormatMask = saltrune::rtucfg::POLL_FORMAT_MASK;  // data format of a reply from the format byte
    bool bSplit32 = true;           // 32-bit formats split into halves for points of 16 bits or less
    bool bFitCheck = true;          // a read reply's byte count must fit its record
    bool bExceptionIsData = false;  // every exception code is a data error
    int iTriggerReplyMin = -32768;  // lowest count whose reply is taken as a trigger reply
    // A record whose request the program builds itself: true, with iResult
    // the record's index (iLen the request length) or a negative result;
    // false for the engine's own records.
    bool (*bOwnRequest)(RtuNode* pRtu, int iIndex, const saltrune::rtucfg::ModbusPollRecord& rec, int& iLen,
                        int& iResult) = nullptr;
    // The built request of the record (before a trigger record's values go
    // in): its bytes may change, never its length.
    void (*vPatchRequest)(RtuNode* pRtu, int iIndex, uint8_t* pReq, int iLen) = nullptr;
    // Before the engine's checks of a reply: 0 goes on, anything else is the
    // poll's result.
    int (*iCheckReply)(RtuNode* pRtu, int iIndex, const uint8_t* b, int iLen) = nullptr;
    // Reply data the program converts itself: the point count (values and
    // their width filled), or -1 for the engine's own conversion.
    int (*iOwnValues)(RtuNode* pRtu, const saltrune::rtucfg::ModbusPollRecord& rec, const uint8_t* b, int iLen,
                      std::vector<uint8_t>& abValues, uint32_t& uWidth) = nullptr;
    // Blocks written before the poll's data block in the same database
    // write, and a value appended to the data block.
    void (*vPollExtras)(RtuNode* pRtu, int iIndex, uint8_t bFormat, int iReplyLen, PollExtras& out) = nullptr;
    // --- links
    uint32_t uExtraReplyForms = 0;  // frame forms the receivers know beyond the engine's (modbus_pdu.hpp)
    bool bWrapPassThru = false;     // pass-through requests get the MBAP header too
    bool bSeqLines = true;          // the MBAP sequence-number lines
    bool bShortMbapEmpty = false;   // an MBAP reply without unit and function is empty (0), not a bad header
    // --- writes
    int64_t llLowestStart = 49999;  // the lowest point address a write that no record holds is judged by
    bool bLowerAboveFour = false;   // every record passed over with a format above 4 lowers it (not 5..12 only)
    bool bBitsByHalfWord = false;   // register bits only where format byte and high byte together say 15 or 16
    bool bMultiCoil = true;         // RTUF_MULTI_COIL writes one coil with function 15
    bool bPairOffset = true;        // formats 9 to 12: two registers per point of offset
    bool bWriteLines = false;       // the search's lines ("Found Poll", "Mapping Coil", "No Poll")
    // Records the write search passes over (besides trigger records).
    bool (*bWritePassOver)(const saltrune::rtucfg::ModbusPollRecord& rec) = nullptr;
};

// What a program adds to the database write of a poll.
struct PollExtras {
    static constexpr size_t ROOM = 240;  // 20 one-point blocks
    uint8_t abLead[ROOM] = {};           // whole DbmWriteBlocks
    size_t uLead = 0;
    bool bAppend = false;                // one more point behind the poll's values
    uint32_t uAppend = 0;
    // A one-point block (address, 1, value); false when full.
    bool bAddBlock(int32_t lAddress, int32_t lValue);
};

// The variant of ModbusPoller itself.
extern const ModbusVariant kModbusVariant;

// What a Modbus RTU keeps beside the skeleton's node.
struct ModbusState {
    uint16_t wTransaction = 0;  // MBAP transaction identifier of the last request
    const ModbusVariant* pVariant = &kModbusVariant;
    virtual ~ModbusState() = default;
};
// The variant of the RTU's program.
const ModbusVariant& xVariant(RtuNode* pRtu);
// The RTU's state; a node built by hand gets one at first use.
ModbusState& xMbState(RtuNode* pRtu);

// The poll-record view of every master of the Modbus family: 16-byte
// Modbus-form poll records (the flags word alone between the delay word and
// L is the skeleton's default reader).
bool bModbusPollView(const uint8_t* p, PollView& out);

// The engine description ModbusPoller runs the skeleton with.
extern const MasterEngine kModbusEngine;

// Per-exchange state of the engine.
extern int32_t _fPassingModbus, _f64BitData, _fRetryHalf;

// ------------------------------------------------------------ framing
uint16_t uModtoAscii(uint8_t* pBuf, uint16_t n);       // in place; 2n + 5
uint16_t uAsciitoMod(uint8_t* pBuf, uint16_t uLen);     // in place; (len - 1) / 2
uint8_t uLrc(const uint8_t* p, size_t n);               // two's complement of the byte sum
// Frames the n-byte request at _pBfr for the RTU (ASCII or CRC appended); the framed length.
int iFrameRequest(RtuNode* pRtu, int n);
uint16_t uModbusToOpenTcp(RtuNode* pRtu, uint8_t* pBuf, uint16_t uLen);
int16_t wOpenTcpToModbus(RtuNode* pRtu, uint8_t* pBuf, uint16_t uLen);

// ---------------------------------------------------------- link layers
// The tables of the three circuit kinds.
extern const LinkOps kSerialLink;
extern const LinkOps kTcpLink;
extern const LinkOps kMbPlusLink;
// Sends the frame in _pBfr on the RTU's circuit: 0, or -2.
int iSendMsg(RtuNode* pRtu, int iLen);
// Receives one reply into _pBfr: its length, or a RECV_ code.
int iRecvMsg(RtuNode* pRtu);
int iModSendTcp(RtuNode* pRtu, int iLen);
int iModSendMbp(RtuNode* pRtu, int iLen);
int iModRecvCom(RtuNode* pRtu);
int iModRecvTcp(RtuNode* pRtu);
int iModRecvMbp(RtuNode* pRtu);
int iModRecvPassTcp(RtuNode* pRtu);
int iModRecvPassCom(RtuNode* pRtu);
void vCloseCard(RtuNode* pRtu);

// --------------------------------------------------------------- polls
int ModPoll(RtuNode* pRtu);
int iSendPoll(RtuNode* pRtu);
int iRecv(RtuNode* pRtu, int iIndex);
// An exception code as an engine result.
int iExceptionToResult(uint8_t bCode);

// ----------------------------------------------- writes and pass-through
int ModCmd(RtuNode* pRtu);
int ModPass(RtuNode* pRtu);

// -------------------------------------------------- protocol conversion
int iProtConvert(ModuleMessage* pMsg);

}  // namespace master
