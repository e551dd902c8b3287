// The Modbus master engine on the field-master skeleton: its parameter
// block, its per-RTU state, framing, link layers, polls, writes,
// pass-through and protocol conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "master.hpp"
#include "saltrune/rtu_config.hpp"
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

// What a Modbus RTU keeps beside the skeleton's node.
struct ModbusState {
    uint16_t wTransaction = 0;  // MBAP transaction identifier of the last request
};
// The RTU's state; a node built by hand gets one at first use.
ModbusState& xMbState(RtuNode* pRtu);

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
