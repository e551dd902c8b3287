#include "framer.hpp"

#include <cstring>

#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"

namespace mbslave {

void Framer::vGarbage(uint8_t b) {
    abGarbage_[uGarbage_++] = b;
    if (uGarbage_ == sizeof abGarbage_) {
        vVxDiagHex(DIAG_DUMP, abGarbage_, static_cast<uint16_t>(uGarbage_));
        uGarbage_ = 0;
    }
}

void Framer::vStartFrame(uint8_t b) {
    abBuf_[0] = b;
    uHeld_ = 1;
    state_ = RxState::Function;
}

// The bytes held are dropped; the last one may begin the next frame.
void Framer::vDiscard(uint8_t bLast) {
    bDiscard_ = false;
    if (uHeld_ >= 2) {
        vVxDiagLog(DIAG_DISPLAY, "Recv discard %d bytes", static_cast<int>(uHeld_));
        if (fBadCmd_ && uUscnt_ == 0) {
            std::memcpy(abUnsupported_, abBuf_, uHeld_);
            uUscnt_ = uHeld_;
            vVxDiagLog(DIAG_DISPLAY, "Bad Header %x/%x", abBuf_[0], abBuf_[1]);
        }
        uHeld_ = 0;
        if (bConfigured_(bLast)) {
            vStartFrame(bLast);
            return;
        }
    }
    uHeld_ = 0;
    state_ = RxState::Hunt;
}

// The body (without CRC) is uBody bytes; a frame that would not fit the
// buffer is dropped.
void Framer::vToCrc(size_t uBody) {
    if (uBody + 2 > FRAME_BUF_SIZE) {
        vVxDiagLog(DIAG_DISPLAY, "Frame of %d bytes too long", static_cast<int>(uBody + 2));
        bDiscard_ = true;
        return;
    }
    uNeed_ = uBody + 2;
    state_ = RxState::Crc;
}

RxEvent Framer::eByte(uint8_t b) {
    if (state_ == RxState::Complete) return RxEvent::None;  // dropped until silence
    if (uHeld_ >= FRAME_BUF_SIZE) {  // cannot happen through the states; kept as a bound
        bDiscard_ = true;
    } else {
        abBuf_[uHeld_++] = b;
    }
    if (fBadCmd_) {
        if (uUscnt_ < FRAME_BUF_SIZE) {
            abUnsupported_[uUscnt_++] = b;
        }
        if (uUscnt_ >= FRAME_BUF_SIZE) {
            fBadCmd_ = false;
            uUscnt_ = 0;
        }
    }
    if (!bDiscard_) {
        const uint8_t fc = abBuf_[1];
        switch (state_) {
            case RxState::Hunt:
                if (!bConfigured_(b)) {
                    vGarbage(b);
                    bDiscard_ = true;
                } else {
                    state_ = RxState::Function;
                }
                break;
            case RxState::Function:
                if ((b >= 1 && b <= 6) || b == 15 || b == 16 || b == 23) {
                    state_ = RxState::Fixed;
                } else if (b == 8) {
                    state_ = RxState::Fixed;
                    if (lFlags_ & 0x08) bDiscard_ = fBadCmd_ = true;
                } else if (b >= 24 && b <= 27) {
                    state_ = RxState::File;
                    if (lFlags_ & 0x08) bDiscard_ = fBadCmd_ = true;
                } else if (b >= 65 && b <= 72) {
                    state_ = RxState::Plc;
                } else {
                    bDiscard_ = fBadCmd_ = true;
                }
                break;
            case RxState::Fixed:
                if (uHeld_ == 6) {
                    if (fc <= 8)
                        vToCrc(6);
                    else
                        state_ = RxState::Counted;
                }
                break;
            case RxState::Counted:
                if (fc == 23) {
                    if (uHeld_ >= 11 && uHeld_ == static_cast<size_t>(abBuf_[10]) + 11) vToCrc(uHeld_);
                    else if (uHeld_ >= 11 && static_cast<size_t>(abBuf_[10]) + 11 + 2 > FRAME_BUF_SIZE) vToCrc(abBuf_[10] + 11u);
                } else {
                    if (uHeld_ == static_cast<size_t>(abBuf_[6]) + 7) vToCrc(uHeld_);
                    else if (static_cast<size_t>(abBuf_[6]) + 7 + 2 > FRAME_BUF_SIZE) vToCrc(abBuf_[6] + 7u);
                }
                break;
            case RxState::File:
                if (uHeld_ == 6) {
                    if (fc == 25 || fc == 26)
                        vToCrc(6);
                    else
                        state_ = RxState::FileData;
                }
                break;
            case RxState::FileData:
                if (uHeld_ == 14) vToCrc(14);
                break;
            case RxState::Plc:
                if (uHeld_ == 5) {
                    if (abBuf_[4] == 0)
                        vToCrc(5);
                    else if (static_cast<size_t>(abBuf_[4]) + 5 + 2 > FRAME_BUF_SIZE)
                        vToCrc(abBuf_[4] + 5u);
                    else
                        state_ = RxState::PlcData;
                }
                break;
            case RxState::PlcData:
                if (uHeld_ == static_cast<size_t>(abBuf_[4]) + 5) vToCrc(uHeld_);
                break;
            case RxState::Crc:
                if (uHeld_ == uNeed_) {
                    if (uVxCrc16(nullptr, abBuf_, static_cast<uint16_t>(uHeld_), 0xFFFF) == 0) {
                        state_ = RxState::Complete;
                        uFrameLen_ = uHeld_;
                    } else {
                        bDiscard_ = fBadCmd_ = true;
                    }
                }
                break;
            case RxState::Complete: break;
        }
    }
    if (bDiscard_) vDiscard(b);
    return RxEvent::None;
}

RxEvent Framer::eSilence() {
    RxEvent ev = RxEvent::None;
    if (state_ == RxState::Complete) {
        vVxDiagLog(DIAG_DISPLAY, "Received");
        vVxDiagHex(DIAG_DUMP, abBuf_, static_cast<uint16_t>(uFrameLen_));
        ev = RxEvent::Frame;
    } else if (fBadCmd_ && uUscnt_ > 3) {
        vVxDiagLog(DIAG_DISPLAY, "Testing %d Unsupported", static_cast<int>(uUscnt_));
        vVxDiagHex(DIAG_DISPLAY, abUnsupported_, static_cast<uint16_t>(uUscnt_));
        if (uVxCrc16(nullptr, abUnsupported_, static_cast<uint16_t>(uUscnt_), 0xFFFF) == 0) {
            vVxDiagLog(DIAG_STATUS, "Unsupported CMD[%d]", abUnsupported_[1]);
            vVxDiagHex(DIAG_STATUS, abUnsupported_, static_cast<uint16_t>(uUscnt_));
            abReply_[0] = abUnsupported_[0];
            abReply_[1] = static_cast<uint8_t>(abUnsupported_[1] | 0x80);
            abReply_[2] = 1;
            uVxCrc16(abReply_ + 3, abReply_, 3, 0xFFFF);
            vVxDiagLog(DIAG_DISPLAY, "Error Response 1");
            ev = RxEvent::Unsupported;
        }
    }
    fBadCmd_ = false;
    uUscnt_ = 0;
    state_ = RxState::Hunt;
    uHeld_ = 0;
    bDiscard_ = false;
    return ev;
}

}  // namespace mbslave
