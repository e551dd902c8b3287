/*
 * Finds DNP3 link frames in a run of raw bytes and decodes their headers, keeping no state between
 * calls. The search moves one byte at a time past whatever is not a frame and counts those bytes,
 * so a caller can cut out the frame and go on behind it. When no whole frame is found, a second
 * function tells how many leading bytes can be dropped. The last two functions recognise an
 * outstation's link status request and build its answer.
 */
#include "dnp_frame.hpp"

#include "saltrune/diag.hpp"
#include "saltrune/dnp3_crc.hpp"

namespace mux {

namespace {

const char* sAppName(uint8_t f) {
    if (f == 1) return "Read";
    if (f == 2) return "Write";
    if (f >= 3 && f <= 6) return "Sel/Oper";
    if (f == 7 || f == 8) return "ImmedFrz";
    if (f == 9 || f == 10) return "Frz&Clr";
    if (f == 11 || f == 12) return "FrzW/Time";
    if (f >= 13 && f <= 18) return "AppCntrl";
    if (f >= 19 && f <= 22) return "Config";
    if (f == 23) return "TimSyncDly";
    if (f == 24) return "RecrdCurTim";
    if (f == 129) return "Response";
    if (f == 130) return "Unsolicited";
    if (f == DNP_APP_CONTINUATION) return "Continuation";
    return "Unknown";
}

uint16_t wLe(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// The result is n - wSkipped - wFrameLength: with n = 30, 3 stray bytes and a 10-byte frame it is
// 17, so the next search starts at 30 - 17 = 13. A result of n goes with wFrameLength 0, which is
// what callers test.
size_t wProcessDNP(const uint8_t* p, size_t n, DnpFrameInfo& x) {
    x = DnpFrameInfo{};
    size_t pos = 0;
    auto skip = [&] {
        ++pos;
        ++x.wSkipped;
    };
    // Ten bytes are the shortest frame: eight of header and two of CRC. The bound also keeps f[0]
    // to f[9] inside the run.
    while (n - pos >= 10) {
        const uint8_t* f = p + pos;
        if (f[0] != 0x05 || f[1] != 0x64) {
            skip();
            continue;
        }
        const uint8_t bLen = f[2];
        if (bLen < 5) {
            vVxDiagLog(DIAG_DUMP, "Wrong Len %d", bLen);
            skip();
            continue;
        }
        if (!saltrune::bDnp3CrcOk(f, 8)) {
            const uint16_t c = saltrune::uDnp3Crc(f, 8);
            vVxDiagLog(DIAG_STATUS, "Bad CRC %x/%x vs %x/%x", c & 0xFF, c >> 8, f[8], f[9]);
            skip();
            continue;
        }
        x.bPrm = (f[3] & 0x40) ? 1 : 0;
        x.bLinkFunc = f[3] & 0x0F;
        x.bLinkConfirm = (x.bLinkFunc == 2 || x.bLinkFunc == 3) ? 1 : 0;
        x.wDest = wLe(f + 4);
        x.wSource = wLe(f + 6);
        if (bLen == 5) {
            // A link reset has to be confirmed too, though its function code is not 2 or 3.
            if (x.bPrm && x.bLinkFunc == 0) x.bLinkConfirm = 1;
            x.wFrameLength = 10;
            vVxDiagLog(DIAG_DISPLAY, x.bPrm ? "Primary[%x] D=%d S=%d R=%d" : "Secondary[%x] D=%d S=%d R=%d",
                       x.bLinkFunc, x.wDest, x.wSource, static_cast<int>(n - pos - 10));
            return n - x.wSkipped - x.wFrameLength;
        }
        if (x.bPrm && n - pos >= 15) {
            x.bFir = f[10] & 0x40;
            x.bFin = f[10] & 0x80;
            x.bTransSeq = f[10] & 0x3F;
            x.bCon = f[11] & 0x20;
            x.bAppSeq = f[11] & 0x0F;
            x.bAppFunc = f[12];
            x.bUserData = true;
            // Length 8 counts five header bytes and three of user data; with both CRCs the frame
            // is 10 + 3 + 2 = 15 bytes.
            if (bLen == 8 && x.bFir && x.bFin && x.bAppFunc == 0) {
                x.wFrameLength = 15;
                vVxDiagLog(DIAG_DISPLAY, "Prim AppConfrm[%x] D=%d S=%d R=%d", x.bLinkFunc, x.wDest, x.wSource,
                           static_cast<int>(n - pos - 15));
                return n - x.wSkipped - x.wFrameLength;
            }
            // A three-byte request (cold restart and the like) is a whole
            // frame of 15 bytes as well.
            const size_t uSize = saltrune::uDnp3FrameSize(bLen);
            // The frame is still arriving. The header fields are cleared so that nobody acts on
            // half a frame, but the skip count stays.
            if (n - pos < uSize) {
                const uint32_t wSkipped = x.wSkipped;
                x = DnpFrameInfo{};
                x.wSkipped = wSkipped;
                return n;
            }
            // Only the first fragment has a function code at f[12]; in later ones that byte is
            // data.
            if (!x.bFir) x.bAppFunc = DNP_APP_CONTINUATION;
            x.wFrameLength = static_cast<uint32_t>(uSize);
            vVxDiagLog(DIAG_DISPLAY, "Prim[%x] AppCmd[%d-%s] Ack=%d Conf=%d wExp=%d", x.bLinkFunc, x.bAppFunc,
                       sAppName(x.bAppFunc), x.bLinkConfirm, x.bCon, x.wFrameLength);
            return n - x.wSkipped - x.wFrameLength;
        }
        // A secondary frame with data, or too few bytes in hand.
        const uint32_t wSkipped = x.wSkipped;
        x = DnpFrameInfo{};
        x.wSkipped = wSkipped;
        skip();
    }
    const uint32_t wSkipped = x.wSkipped;
    x = DnpFrameInfo{};
    x.wSkipped = wSkipped;
    return n;
}

size_t uDnpJunkPrefix(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0x05) continue;
        // The 64 may come with the next read, so a last 05 is kept; this also guards the access to
        // p[i + 1].
        if (i + 1 == n) return i;
        if (p[i + 1] != 0x64) continue;
        // A start whose header is in hand and wrong, or that of a secondary
        // frame with data (never taken), is junk as well.
        if (n - i < 10) return i;
        if (p[i + 2] >= 5 && saltrune::bDnp3CrcOk(p + i, 8) && ((p[i + 3] & 0x40) || p[i + 2] == 5)) return i;
    }
    return n;
}

// 0x49 is the primary bit 0x40 plus function 9, with the direction bit 0x80 clear. The caller must
// have ten bytes at p, as the CRC is tested as well.
bool bDnpLinkStatusRequest(const uint8_t* p) {
    return p[0] == 0x05 && p[1] == 0x64 && p[2] == 0x05 && p[3] == 0x49 && saltrune::bDnp3CrcOk(p, 8);
}

// The address bytes are copied in wire order, so no conversion is needed. The two buffers must not
// overlap, or the swap would read bytes it has already overwritten.
void vDnpLinkStatusAnswer(const uint8_t* pReq, uint8_t* pOut10) {
    pOut10[0] = 0x05;
    pOut10[1] = 0x64;
    pOut10[2] = 0x05;
    pOut10[3] = 0x8B;
    pOut10[4] = pReq[6];
    pOut10[5] = pReq[7];
    pOut10[6] = pReq[4];
    pOut10[7] = pReq[5];
    saltrune::vDnp3CrcPut(pOut10, 8);
}

}  // namespace mux
