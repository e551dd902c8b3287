// The steps of the write, pass-through and conversion exchanges, cut so
// that a test can drive each one against a fake link on its node.
#pragma once

#include <cstdint>

#include "master.hpp"

namespace master {

// iSendCmd sends the first request of the write in _pMsg (for bits of
// registers: the read of the registers); 0, or negative when nothing could
// be sent.
int iSendCmd(RtuNode* pRtu);
int iSendPass(RtuNode* pRtu);
// The pass-through reply through the RTU's link into _pMsg (length at 16,
// bytes at 20); its length or negative.
int iRecvPass(RtuNode* pRtu);

// The steps of a conversion request (request and reply in pMsg).
int iModConvertRead(RtuNode* pRtu, ModuleMessage* pMsg);
int iModConvertWrite(RtuNode* pRtu, ModuleMessage* pMsg);
int iModConvRecv(RtuNode* pRtu, int iIndex, ModuleMessage* pMsg);

}  // namespace master
