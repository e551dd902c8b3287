// The link calls that the write, pass-through and conversion exchanges make,
// gathered in one table so that a test can stand in for the device.
#pragma once

#include <cstdint>

#include "master.hpp"

namespace master {

struct ExchangeLink {
    int (*iFrame)(RtuNode* pRtu, int n);       // iFrameRequest
    int (*iSend)(RtuNode* pRtu, int iLen);     // iSendMsg
    int (*iRecv)(RtuNode* pRtu);               // iRecvMsg
    int (*iRecvPassTcp)(RtuNode* pRtu);        // iModRecvPassTcp
    int (*iRecvPassMbp)(RtuNode* pRtu);        // iModRecvMbp
};

// Starts out with the real link layer.
extern ExchangeLink _xExchangeLink;

// Milliseconds since the last request went out (_PollTime).
int iMsSincePoll();

// The steps of a write and of a pass-through exchange. iSendCmd sends the
// first request of the write in _pMsg (for bits of registers: the read of
// the registers); 0, or negative when nothing could be sent.
int iSendCmd(RtuNode* pRtu);
int iSendPass(RtuNode* pRtu);
int iRecvPass(RtuNode* pRtu, uint8_t bAddr, uint8_t bFunction);

// The steps of a conversion request (request and reply in pMsg).
int iModConvertRead(RtuNode* pRtu, ModuleMessage* pMsg);
int iModConvertWrite(RtuNode* pRtu, ModuleMessage* pMsg);
int iModConvRecv(RtuNode* pRtu, int iIndex, ModuleMessage* pMsg);

}  // namespace master
