/*
 * Carries a Modbus TCP request to a serial line and its answer back. A request is judged by
 * eClassifyMbap or eClassifyOpen, and uConvertRequest builds the line frame and saves the
 * request's first eight bytes. AnswerFramer picks out an RTU answer by the unit id and function in
 * that saved head, and uAnswerToTcp puts the head's first six bytes in front with a new length.
 * Checksums are tested only in that last step, so a completed frame can still be refused.
 */
#include "framing.hpp"

#include <cstring>
#include <span>

#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/modbus_ascii.hpp"
#include "saltrune/modbus_pdu.hpp"

namespace tserv {

using saltrune::modbus::bRtuCrcGood;
using saltrune::modbus::uRtuSeal;

Conv eConversion(uint32_t uFlags) {
    if (uFlags & 0x10) return Conv::Ascii;
    if (uFlags & 0x20) return Conv::Rtu;
    return Conv::None;
}

// The bound is exclusive: a function 3 read has 12 bytes (six of head, unit id, function, address,
// count) and just passes 11. A bound of 7 asks for no more than the 8-byte head.
size_t uMinRequest(uint8_t f, bool bOpen) {
    switch (f) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 13: case 14: case 15: case 16:
        return 11;
    case 65:
        if (bOpen) vVxDiagLog(DIAG_DISPLAY, "Cmd65 MinBytes=%d", 11);
        return bOpen ? 11 : 7;
    case 66:
        if (bOpen) vVxDiagLog(DIAG_DISPLAY, "Cmd-66 Min=%d", 139);
        return bOpen ? 139 : 7;
    default:
        return 7;
    }
}

MbapVerdict eClassifyMbap(const uint8_t* p, size_t n) {
    if (n < TCP_HEADER) return MbapVerdict::Short;
    // p[5] counts the bytes after the first six, so 6 announces 12. With function 3, 12 bytes
    // convert, 13 get an exception and 10 are dropped.
    const size_t uExpected = static_cast<size_t>(p[5]) + 6;
    if (n > uMinRequest(p[7], false) && n == uExpected) return MbapVerdict::Convert;
    return n >= uExpected ? MbapVerdict::Exception : MbapVerdict::Drop;
}

bool bPlausibleHead(const uint8_t* p) {
    return p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] != 0 && p[6] != 0 && p[7] != 0;
}

size_t uResync(uint8_t* p, size_t n) {
    // The test n > 7 keeps the head check inside the buffer. Surplus bytes cause a shift even
    // behind a good head, so of two requests back to back the first is dropped. What remains may
    // still be incomplete.
    while (n > 7 && (!bPlausibleHead(p) || n > static_cast<size_t>(p[5]) + 6)) {
        std::memmove(p, p + 1, n - 1);
        --n;
    }
    return n;
}

OpenVerdict eClassifyOpen(const uint8_t* p, size_t n) {
    if (n < TCP_HEADER) return OpenVerdict::Need8;
    if (!bPlausibleHead(p)) return OpenVerdict::Improper;
    const size_t uExpected = static_cast<size_t>(p[5]) + 6;
    if (n < uExpected) return OpenVerdict::NeedMore;
    if (n > uMinRequest(p[7], true) && n == uExpected) return OpenVerdict::Convert;
    return OpenVerdict::WrongLen;
}

size_t uConvertRequest(Conv eConv, const uint8_t* p, size_t n, uint8_t* abHead, uint8_t* pOut) {
    if (n < TCP_HEADER) return 0;
    std::memcpy(abHead, p, TCP_HEADER);
    const size_t L = n - 6;  // unit id and PDU
    if (eConv == Conv::Rtu) {
        if (L + 2 > MODBUS_BUF) return 0;
        std::memcpy(pOut, p + 6, L);
        return uRtuSeal(pOut, L);
    }
    if (eConv == Conv::Ascii) {
        // Each byte and the LRC become two characters, plus ':', CR and LF: L = 6 gives 2 * 7 + 3
        // = 17. The limit also keeps L + 1 within abRaw.
        if (2 * (L + 1) + 3 > MODBUS_BUF) return 0;
        uint8_t abRaw[MODBUS_BUF / 2];
        std::memcpy(abRaw, p + 6, L);
        abRaw[L] = saltrune::uLrcChk(abRaw, L);
        pOut[0] = ':';
        const size_t k = 1 + saltrune::uStuffHex(pOut + 1, abRaw, L + 1);
        pOut[k] = '\r';
        pOut[k + 1] = '\n';
        return k + 2;
    }
    return 0;
}

void vExceptionAnswer(const uint8_t* p, uint8_t* pOut) {
    std::memcpy(pOut, p, TCP_HEADER);
    pOut[4] = 0;
    // The length covers unit id, function and exception code, 9 bytes in all.
    pOut[5] = 3;
    pOut[7] = static_cast<uint8_t>(p[7] | 0x80);
    pOut[8] = saltrune::modbus::EXC_ILLEGAL_VALUE;
}

size_t uRtuAnswerLength(uint8_t f, uint8_t bThird, bool bPic) {
    if (f & 0x80) return 5;
    switch (f) {
    case 1: case 2: case 3: case 4:
        // The third byte counts the data; unit id, function, the count itself and two CRC bytes
        // add 5, so 4 gives 9.
        return static_cast<size_t>(bThird) + 5;
    case 5: case 6: case 15: case 16:
        return 8;
    case 8: case 66:
        return bPic ? 0 : 8;
    case 65:
        if (bPic) return 0;
        vVxDiagLog(DIAG_DISPLAY, "Async Cmd65=%d", 136);
        return 136;
    default:
        return 0;
    }
}

AnswerFramer::Feed AnswerFramer::eFeed(uint8_t b) {
    if (eConv_ == Conv::Ascii) return eFeedAscii(b);
    return eFeedRtu(b);
}

AnswerFramer::Feed AnswerFramer::eFeedRtu(uint8_t b) {
    if (n_ == 0) {
        if (b == bUnit_) p_[n_++] = b;
        return Feed::More;
    }
    if (n_ == 1) {
        // Ignoring the top bit lets exception answers through: 0x83 matches a request for function
        // 3.
        if ((b & 0x7F) == bFunction_) {
            p_[n_++] = b;
        } else {
            n_ = 0;
            // The mismatching byte may itself begin the answer: for unit 1 and function 3, the
            // bytes 01 01 03 still match from the second 01.
            if (b == bUnit_) p_[n_++] = b;
        }
        return Feed::More;
    }
    if (n_ == 2) uExpected_ = uRtuAnswerLength(p_[1], b, bPic_);
    p_[n_++] = b;
    if (uExpected_ != 0 && n_ >= uExpected_) return Feed::Done;
    if (n_ >= MODBUS_BUF) return Feed::Done;  // an open frame fills the buffer at most
    return Feed::More;
}

AnswerFramer::Feed AnswerFramer::eFeedAscii(uint8_t b) {
    // A colon restarts the frame even in the middle of one, so a truncated answer does not spoil
    // the next.
    if (b == ':') {
        bInFrame_ = true;
        p_[0] = b;
        n_ = 1;
        return Feed::More;
    }
    if (!bInFrame_) return Feed::More;
    if (b == '\n') {
        p_[n_++] = b;
        return Feed::Done;
    }
    if (b == '\r' || (b >= 0x30 && b <= 0x46)) {
        // Keeps room for the closing LF, which is stored above without a length test.
        if (n_ >= MODBUS_BUF - 2) {
            n_ = 0;
            bInFrame_ = false;
            return Feed::Abandoned;
        }
        p_[n_++] = b;
        return Feed::More;
    }
    n_ = 0;
    bInFrame_ = false;
    return Feed::More;
}

namespace {

// A device's bad answers come as often as it is asked.
saltrune::DiagRate g_xFit("TtyServer.fit", true);
saltrune::DiagRate g_xCrc("TtyServer.crc", true);
saltrune::DiagRate g_xShort("TtyServer.short", true);
saltrune::DiagRate g_xCrLf("TtyServer.crlf", true);
saltrune::DiagRate g_xLrc("TtyServer.lrc", true);
size_t uBehindHead(const uint8_t* abHead, const uint8_t* pData, size_t k, uint8_t* pOut, size_t uRoom) {
    if (k + 6 > uRoom) {
        saltrune::vDiagLogRated(g_xFit, DIAG_STATUS, "Answer of %d bytes does not fit the buffer", static_cast<int>(k + 6));
        return 0;
    }
    std::memcpy(pOut, abHead, 6);
    // Both length bytes: an open frame can be longer than 255.
    pOut[4] = static_cast<uint8_t>(k >> 8);
    pOut[5] = static_cast<uint8_t>(k & 0xFF);
    std::memmove(pOut + 6, pData, k);
    return k + 6;
}
}  // namespace

size_t uAnswerToTcp(Conv eConv, uint8_t* f, size_t m, const uint8_t* abHead, uint8_t* pOut, size_t uRoom,
                    bool bQuiet) {
    if (eConv == Conv::Rtu) {
        // Unit id, function and two CRC bytes are the minimum. The CRC is cut off below, so 9
        // bytes become 6 + 7 = 13.
        if (m < 4 || !bRtuCrcGood(std::span<const uint8_t>(f, m))) {
            saltrune::vDiagLogRated(g_xCrc, DIAG_STATUS, "CRC Error");
            return 0;
        }
        return uBehindHead(abHead, f, m - 2, pOut, uRoom);
    }
    if (eConv != Conv::Ascii) return 0;
    if (m < 14) {
        if (!bQuiet) saltrune::vDiagLogRated(g_xShort, DIAG_STATUS, "Not Enough Bytes %d", static_cast<int>(m));
        return 0;
    }
    // Only the CR needs testing, as eFeedAscii completes a frame on LF alone.
    if (f[m - 2] != '\r') {
        if (!bQuiet)
            saltrune::vDiagLogRated(g_xCrLf, DIAG_STATUS, "Did not get <CR><LF> but 0x%02X-0x%02X", f[m - 2], f[m - 1]);
        return 0;
    }
    // Decodes in place: from here f holds raw bytes with the LRC last, and the text is gone. Fewer
    // than 2 would leave nothing for the LRC to cover.
    const size_t k = saltrune::uUnHex(f, m - 2);
    if (k < 2) return 0;
    const uint8_t bGot = f[k - 1];
    const uint8_t bWant = saltrune::uLrcChk(f, k - 1);
    if (bGot != bWant) {
        if (!bQuiet) saltrune::vDiagLogRated(g_xLrc, DIAG_STATUS, "ERROR: Bad-LRC but 0x%02X versus 0x%02X", bGot, bWant);
        return 0;
    }
    const size_t r = uBehindHead(abHead, f, k - 1, pOut, uRoom);
    if (r && !bQuiet) vVxDiagHex(DIAG_DUMP, pOut, static_cast<uint16_t>(r));
    return r;
}

}  // namespace tserv
