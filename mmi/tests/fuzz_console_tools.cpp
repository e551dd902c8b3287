// The pass-through answer of the Modbus poll builders and its parsed
// display over arbitrary bytes: the first byte picks the framing and the
// display, the rest is the answer's payload.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "diag_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static ModuleMessage m;
    const uint8_t bPick = data[0];
    const size_t n = std::min(size - 1, MSG_PAYLOAD_ROOM);
    std::memset(m.abData, 0, sizeof m.abData);
    std::memcpy(m.abData, data + 1, n);
    const uint8_t* pFrame = nullptr;
    size_t uLen = 0;
    if (!bPassReply(m, static_cast<ssize_t>(uSendLen(n)), &pFrame, &uLen)) return 0;
    const bool bTcp = bPick & 1;
    const uint8_t* pData = nullptr;
    size_t uCount = 0;
    if (!bReadReplyData(pFrame, uLen, bTcp, &pData, &uCount)) return 0;
    const uint8_t bFn = static_cast<uint8_t>(1 + ((bPick >> 1) & 3));
    uint8_t* pMut = m.abData + (pData - m.abData);
    if (bFn <= 2)
        sParsedBits(bFn, 0xFFFF, pData, uCount);
    else
        sParsedRegisters(bFn, 0xFFFF, pMut, uCount, (bPick >> 3) & 7, bPick & 0x40, bPick & 0x80);
    return 0;
}
