// The Modbus master engine: framing, link layers, polls, writes,
// pass-through and protocol conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "master.hpp"

namespace master {

// ------------------------------------------------------------ framing
uint16_t uModtoAscii(uint8_t* pBuf, uint16_t n);       // in place; 2n + 5
uint16_t uAsciitoMod(uint8_t* pBuf, uint16_t uLen);     // in place; (len - 1) / 2
uint8_t uLrc(const uint8_t* p, size_t n);               // two's complement of the byte sum
// Frames the n-byte request at _pBfr for the RTU (ASCII or CRC appended); the framed length.
int iFrameRequest(RtuNode* pRtu, int n);
uint16_t uModbusToOpenTcp(RtuNode* pRtu, uint8_t* pBuf, uint16_t uLen);
int16_t wOpenTcpToModbus(RtuNode* pRtu, uint8_t* pBuf, uint16_t uLen);

// ---------------------------------------------------------- link layers
// Sends the frame in _pBfr on the RTU's circuit: 0, or -2.
int iSendMsg(RtuNode* pRtu, int iLen);
// Receives one reply into _pBfr: its length, or -1 error, -2 no reply, -3 bad MBAP, -4 framing.
int iRecvMsg(RtuNode* pRtu);
int iModSendTcp(RtuNode* pRtu, int iLen);
int iModSendMbp(RtuNode* pRtu, int iLen);
int iModRecvCom(RtuNode* pRtu);
int iModRecvTcp(RtuNode* pRtu);
int iModRecvMbp(RtuNode* pRtu);
int iModRecvPassTcp(RtuNode* pRtu);

// --------------------------------------------------------------- polls
int ModPoll(RtuNode* pRtu);
int iSendPoll(RtuNode* pRtu);
int iRecv(RtuNode* pRtu, int iIndex);

// ----------------------------------------------- writes and pass-through
int ModCmd(RtuNode* pRtu);
int ModPass(RtuNode* pRtu);

// -------------------------------------------------- protocol conversion
int iProtConvert(ModuleMessage* pMsg);

}  // namespace master
