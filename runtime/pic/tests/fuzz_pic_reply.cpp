// Bytes from the co-processor: reply assembly, the echo check against a
// command and the bit cursors over what was received.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/pic_modem.hpp"

using namespace saltrune::pic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = false;
    if (!quiet) {
        _lDiagLevel = 2;  // the malformed-packet lines would drown the run
        vVxDiagSet(2);
        quiet = true;
    }
    vPicMachineClear();
    PicReplyAssembler a;
    const uint8_t cmds[][3] = {{0x11, 9, 1}, {0x12, 2, 0}, {0x13, 5, 0}, {0x16, 128, 0}};
    size_t k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (!a.bFeed(data[i])) continue;
        std::memcpy(_xPicMac.acReply, a.acBuf, size_t(a.wCount));
        _xPicMac.wReplyLen = a.wCount;
        const uint8_t* c = cmds[k++ % 4];
        lBldPacket(c[0], c + 1, c[0] == 0x13 || c[0] == 0x16 ? 1 : 2);
        (void)wValidEcho();
        if (_xPicMac.acReply[1] == PIC_RPL_DATA && _xPicMac.uRxCount < PIC_RX_KEEP)
            _xPicMac.acRx[_xPicMac.uRxCount++] = _xPicMac.acReply[2];
    }
    // Walk the received bits with sizes taken from the input.
    uint8_t out[PIC_RX_ROOM + 2];
    for (size_t i = 0; i + 1 < size && i < 64; i += 2) {
        const int16_t n = int16_t((data[i] << 8 | data[i + 1]) % 40000 - 20000);
        switch (data[i] & 3) {
        case 0: (void)wPicGetBits(n, out); break;
        case 1: (void)wPicPeekBits(n, out); break;
        case 2: wPicPeekRewind(n); break;
        default: vPicFlushAllPeek(); break;
        }
        if (wPicRxGetStat() < 0 || wPicRxPeekStat() < -32768) __builtin_trap();
    }
    return 0;
}
