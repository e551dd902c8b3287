// FinsPoller: Omron FINS requests of poll records and writes, the checks of
// FINS responses and their data into the point database, over UDP and, on
// serial lines, carried in Host Link "FA" frames.
//
// Serial framing: the FINS command goes on the line as the Host Link frame
//   "@" unit(2 decimal digits, the RTU address) "FA" "0" ICF DA2 SA2 SID
//   MRC SRC parameters-and-data  FCS "*" CR
// (every byte as two upper-case hexadecimal digits) and the PLC answers
//   "@" unit "FA" end-code(2) ICF DA2 SA2 SID MRC SRC MRES SRES data FCS "*" CR.
// The receiver rebuilds the 14-byte FINS response header from it (the
// network and node bytes taken from the request) in the command buffer, so
// the UDP checks and the reply parser see one form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prot.hpp"

namespace fins {

using prot::ProtControlBlock;
using prot::ProtPollRecord;
using prot::RtuNode;

inline constexpr size_t HEADER = 10;
inline constexpr size_t REPLY_DATA = 14;
inline constexpr size_t UDP_MAX = 2500;

extern const char* const _paCmdStr[38];
const char* sFunctionName(uint16_t wCode);

// The command of a function code: MRC, SRC, the memory area (0xFF none)
// and bit 15 of the address.
struct Command {
    uint8_t bMrc = 0, bSrc = 0, bArea = 0xFF;
    bool bHighBit = false;
    bool bBits = false;  // bit items (writes)
};
bool bPollCommand(uint16_t wCode, Command& out);
bool bWriteCommand(uint16_t wCode, Command& out);

// Bytes 0-9 of a request, with the RTU's next SID.
void vHeader(RtuNode* p, uint8_t* pOut);
// The read request of a record into pOut (at least 18 bytes): its length, or 0 refused.
size_t uPollFrame(RtuNode* p, const ProtPollRecord& rec, uint8_t* pOut);
// The write of N values from database address A through a record: its
// length, or 0 when it cannot be encoded or does not fit uMax.
size_t uWriteFrame(RtuNode* p, const ProtPollRecord& rec, int32_t A, const int32_t* plValues, int32_t N,
                   uint8_t* pOut, size_t uMax);
// A response against its request: 0 accepted, -1 refused (logged).
int iCheckReply(const uint8_t* pReq, size_t uReq, const uint8_t* pResp, size_t uResp);

int iProtSendPoll(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec);
int iProtSendCmd(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec);
int iConSendTcp(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n);
int iConRecvTcp(ProtControlBlock& c, RtuNode* p);
size_t uHostLinkFrame(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n, uint8_t* pOut, size_t uMax);
int iRecvHostLinkFins(ProtControlBlock& c, RtuNode* p);
// A Host Link response (whole frame) into the FINS response form; its
// length, 0 when the text is no FINS response.
size_t uHostLinkToFins(const uint8_t* pReq, const uint8_t* pText, size_t n, uint8_t* pOut, size_t uMax);
int32_t lSpyImage(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec, const uint8_t* pFrame, size_t n);

// The blocks of a response (data from byte 14) for a record and its
// continuation records, written into m as CMD_WRITE_DATA; the send size,
// or 0 when the response does not hold the data the records need.
size_t uBuildDbWrite(ModuleMessage* m, const RtuNode* p, const ProtPollRecord& rec, uint8_t* pResp, size_t uLen,
                     int32_t lNode, int32_t iOwnQid);
int wParseReply(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec, const uint8_t* pCmd, int32_t lLen);

extern const prot::ProtProtocol kFinsProtocol;

}  // namespace fins
