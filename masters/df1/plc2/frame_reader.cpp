// The listener's DF1 frame reader and the write reply the gateway sends
// for an unsolicited PLC-2 write.
#include "df1.hpp"
#include "plc2.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace plc2 {

using df1fam::ACK;
using df1fam::DLE;
using df1fam::ENQ;
using df1fam::EOT;
using df1fam::ETX;
using df1fam::NAK;
using df1fam::SOH;
using df1fam::STX;

// skipped_ is left alone because it counts per vNewCall, not per frame. The bytes in buf_ stay
// too, and iComplete relies on that to check a frame after the reset.
void FrameReader::vReset() {
    n_ = 0;
    bDle_ = bEtx_ = bSoh_ = bInnerStx_ = bEnq_ = false;
    trailer_ = 0;
}

bool FrameReader::bPut(uint8_t b) {
    if (n_ >= buf_.size() || n_ >= FRAME_MAX) return false;
    buf_[n_++] = b;
    return true;
}

// Works on one byte at a time: n_ 0 and 1 look for the opening, then the flags say whether the
// byte belongs to an ENQ poll or the check, or follows a DLE. State is kept between calls, so a
// frame may arrive in pieces.
int FrameReader::iFeed(uint8_t b) {
    if (n_ == 0) {
        if (b != DLE) {
            ++skipped_;
            return NONE;
        }
        bPut(b);
        return NONE;
    }
    if (n_ == 1) {
        switch (b) {
        case SOH:
        case STX:
            bSoh_ = b == SOH;
            bPut(b);
            return NONE;
        case ENQ:
            bEnq_ = true;
            bPut(b);
            return NONE;
        case EOT:
        case ACK:
        case NAK:
            // Only n_ is cleared, so both bytes can still be read through pFrame.
            bPut(b);
            n_ = 0;
            return LINK;
        // Stays at the opening: the second DLE may itself be the one that starts a frame.
        case DLE:
            ++skipped_;
            return NONE;
        default:
            vReset();
            return NONE;
        }
    }
    if (bEnq_) {
        bPut(b);
        if (n_ < 4) return NONE;
        const uint8_t bSum = static_cast<uint8_t>(buf_[2] + buf_[3]);
        if (bSum == 0) vVxDiagLog(DIAG_DISPLAY, "Found ENQ message to %d", buf_[2]);
        vReset();
        return ENQ_POLL;
    }
    bool bStored = true;
    // Check bytes are taken raw and before the DLE tests, since a check byte may itself have the
    // value of DLE.
    if (bEtx_) {
        bStored = bPut(b);
        ++trailer_;
        if (bStored && trailer_ == (bCrc_ ? 2u : 1u)) return iComplete();
    } else if (bDle_) {
        bDle_ = false;
        switch (b) {
        case DLE: bStored = bPut(DLE); break;
        case SOH:
            vReset();
            bPut(DLE);
            bPut(SOH);
            bSoh_ = true;
            return NONE;
        case STX:
            // Accepted once in an SOH frame, after the station byte; elsewhere DLE STX starts a
            // new frame and what was gathered is given up.
            if (bSoh_ && !bInnerStx_ && n_ >= 3) {
                bInnerStx_ = true;
                bStored = bPut(DLE) && bPut(STX);
                break;
            }
            vVxDiagLog(DIAG_DISPLAY, "Found Embedded STX so start new message");
            vReset();
            bPut(DLE);
            bPut(STX);
            return NONE;
        case ETX:
            bEtx_ = true;
            bStored = bPut(DLE) && bPut(ETX);
            break;
        case ENQ:
        case ACK:
        case NAK: saltrune::vDiagLogEach(DIAG_STATUS, "Removing Embedded 0x%02x in Application Layer?", b); break;
        default:
            vVxDiagLog(DIAG_DISPLAY, "DLE at %d not preceeding Control Char 0x%02x", static_cast<int>(n_), b);
            bStored = bPut(DLE) && bPut(b);
            break;
        }
    } else if (b == DLE) {
        bDle_ = true;
    } else {
        bStored = bPut(b);
    }
    if (!bStored) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ANTI-STREAMING after %d bytes", static_cast<int>(n_));
        vReset();
        return DROPPED;
    }
    return NONE;
}

// Resetting first leaves the reader ready for the next frame on each way out; n and the untouched
// buffer keep the finished one available.
int FrameReader::iComplete() {
    const size_t n = n_;
    vReset();
    AppMessage m;
    if (!bAppMessage(buf_.data(), n, bCrc_, m) || m.uLength < 1) return DROPPED;
    vVxDiagLog(DIAG_DISPLAY, "Possible POLL or WRITE or REPLY %d Bytes", static_cast<int>(n));
    vVxDiagHex(DIAG_DUMP, buf_.data(), static_cast<uint16_t>(n));
    const uint8_t* msg = buf_.data() + m.uOffset;
    const std::span<const uint8_t> body(msg, m.uLength);
    if (bCrc_) {
        uint16_t w = 0;
        // The CRC of an SOH frame covers station, STX, message and ETX; that of an STX frame
        // covers message and ETX. The framing DLEs are left out of both.
        if (m.bMaster) {
            const uint8_t ab[2] = {buf_[2], STX};
            w = df1fam::wDf1Crc(ab);
        }
        w = df1fam::wDf1Crc(body, w);
        const uint8_t e[1] = {ETX};
        w = df1fam::wDf1Crc(e, w);
        const uint16_t got = static_cast<uint16_t>(buf_[n - 2] | (buf_[n - 1] << 8));
        if (w != got) {
            vVxDiagLog(DIAG_DISPLAY, m.bMaster ? "==== SOH-CRC16=%x/%x" : "==== STX-CRC16=%x/%x", w, got);
            return DROPPED;
        }
        return static_cast<int>(n);
    }
    uint8_t bSum = m.bMaster ? buf_[2] : 0;
    // Sum and check byte must add up to 0 modulo 256: a sum of 0x53 needs 0xAD.
    for (uint8_t b : body) bSum = static_cast<uint8_t>(bSum + b);
    const uint8_t bBcc = buf_[n - 1];
    if (m.bMaster) vVxDiagLog(DIAG_DISPLAY, "==== SOH-BCC=%x/%x", bSum, bBcc);
    if (static_cast<uint8_t>(bSum + bBcc) != 0) {
        if (!m.bMaster) vVxDiagLog(DIAG_DISPLAY, "==== STX-BCC=%x/%x", bSum, bBcc);
        return DROPPED;
    }
    return static_cast<int>(n);
}

bool bAppMessage(const uint8_t* f, size_t n, bool bCrc, AppMessage& out) {
    if (n < 4 || f[0] != DLE) return false;
    out.bMaster = f[1] == SOH;
    if (out.bMaster && (n < 5 || f[3] != DLE || f[4] != STX)) return false;
    if (!out.bMaster && f[1] != STX) return false;
    // Counts the framing around the message: 5 or 2 bytes in front, DLE ETX and one BCC byte
    // behind, one more with CRC. An 11-byte STX frame with BCC gives 11 - 5 = 6 message bytes.
    const size_t uOver = (out.bMaster ? 8u : 5u) + (bCrc ? 1u : 0u);
    if (n <= uOver) return false;
    out.uOffset = out.bMaster ? 5 : 2;
    out.uLength = n - uOver;
    return true;
}

size_t uBuildWriteReply(uint8_t bRtu, uint8_t bOwn, uint8_t bTnsLo, uint8_t bTnsHi, bool bCrc,
                        std::span<uint8_t> out) {
    saltrune::ByteWriter w(out);
    auto put = [&](uint8_t b) {
        if (b == DLE) w.u8(DLE);
        w.u8(b);
    };
    const uint8_t msg[6] = {bRtu, bOwn, 0x48, 0x00, bTnsLo, bTnsHi};
    w.u8(DLE);
    w.u8(SOH);
    put(bRtu);
    w.u8(DLE);
    w.u8(STX);
    for (size_t i = 0; i < sizeof msg; ++i) {
        // The constants 0x48 and 0x00 cannot equal DLE, so they need no doubling.
        if (i == 2 || i == 3)
            w.u8(msg[i]);
        else
            put(msg[i]);
    }
    w.u8(DLE);
    w.u8(ETX);
    // The check covers the bytes before doubling, because the reader computes it after reducing
    // doubled DLEs.
    if (bCrc) {
        const uint8_t head[2] = {bRtu, STX};
        uint16_t c = df1fam::wDf1Crc(head);
        c = df1fam::wDf1Crc(msg, c);
        const uint8_t e[1] = {ETX};
        c = df1fam::wDf1Crc(e, c);
        w.u16(c);
    } else {
        uint8_t s = bRtu;
        for (uint8_t b : msg) s = static_cast<uint8_t>(s + b);
        w.u8(static_cast<uint8_t>(-s));
    }
    // Gives 0 when the writer is not ok, so a partial frame is not reported with a length.
    return w.bOk() ? w.uPos() : 0;
}

}  // namespace plc2
