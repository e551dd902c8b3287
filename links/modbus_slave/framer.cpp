/*
 * Takes line bytes one at a time and judges at each silence what they amounted to. eByte() walks
 * the states from address through function and body to CRC; vDiscard() drops a frame as soon as it
 * is refused, too long or fails its CRC, and may let its last byte open a new one. Bytes from a
 * refused function onward are also kept in abUnsupported_ while hunting goes on in abBuf_, so the
 * refused frame can still be checked whole. eSilence() alone reports a frame or an exception, then
 * resets the state for the next run.
 */
#include "framer.hpp"

#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/modbus_pdu.hpp"

namespace mbslave {

// Stray bytes are dumped 16 at a time: of 40, 32 are logged and 8 wait for later ones, since a
// silence does not reset uGarbage_.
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
    // A single held byte has just failed the address test and cannot start a frame. With more held
    // it may: in 07 07, function 7 is refused and the second 07, if attached, becomes a new
    // address.
    if (uHeld_ >= 2) {
        vVxDiagLog(DIAG_DISPLAY, "Recv discard %d bytes", static_cast<int>(uHeld_));
        // Copied only while uUscnt_ is 0, so a later refusal in the same run does not overwrite
        // the first one's start.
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

// The functions taken off the line; any other is refused with exception 1
// once its whole frame has been seen. Flag 0x08 refuses diagnostics and
// file transfer as well.
bool Framer::bServed(uint8_t f) const {
    using namespace saltrune::modbus;
    if (f == FC_DIAGNOSTICS || bIsFileFunction(f)) return (lFlags_ & 0x08) == 0;
    return (f >= FC_READ_COILS && f <= FC_WRITE_REGISTER) || f == FC_WRITE_COILS || f == FC_WRITE_REGISTERS ||
           f == FC_READ_WRITE || bIsPlcFunction(f);
}

// Goes on to the CRC once the request's length is reached.
void Framer::vBody() {
    using namespace saltrune::modbus;
    // Function 16 with byte count 20 has a body of 7 + 20 = 27 bytes and waits until 27 are held.
    // With byte count 255, 262 + 2 exceeds the buffer, so vToCrc() drops it at once.
    const FrameLen x = xRequestLength({abBuf_, uHeld_}, FORM_FILE | FORM_PLC);
    if (x.eState == LenState::Foreign) {  // not for a served function; kept as a bound
        bDiscard_ = fBadCmd_ = true;
    } else if (x.eState == LenState::Known && (x.uBytes == uHeld_ || x.uBytes + 2 > FRAME_BUF_SIZE)) {
        vToCrc(x.uBytes);
    }
}

RxEvent Framer::eByte(uint8_t b) {
    if (state_ == RxState::Complete) return RxEvent::None;  // dropped until silence
    if (uHeld_ >= FRAME_BUF_SIZE) {  // cannot happen through the states; kept as a bound
        bDiscard_ = true;
    } else {
        abBuf_[uHeld_++] = b;
    }
    // Tested before this byte can set fBadCmd_: the byte that causes a refusal enters
    // abUnsupported_ once, through vDiscard(), and later ones are appended here. A run that fills
    // the buffer is given up and gets no exception.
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
                if (bServed(b)) {
                    state_ = RxState::Body;
                } else {
                    bDiscard_ = fBadCmd_ = true;
                }
                break;
            case RxState::Body:
                vBody();
                break;
            case RxState::Crc:
                if (uHeld_ == uNeed_) {
                    if (saltrune::modbus::bRtuCrcGood({abBuf_, uHeld_})) {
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
        // Four bytes are the least a refused frame can have: address, function and two of CRC.
        vVxDiagLog(DIAG_DISPLAY, "Testing %d Unsupported", static_cast<int>(uUscnt_));
        vVxDiagHex(DIAG_DISPLAY, abUnsupported_, static_cast<uint16_t>(uUscnt_));
        if (saltrune::modbus::bRtuCrcGood({abUnsupported_, uUscnt_})) {
            if (saltrune::vDiagLogRated(xUnsupported_, DIAG_STATUS, "Unsupported CMD[%d]", abUnsupported_[1]))
                vVxDiagHex(DIAG_STATUS, abUnsupported_, static_cast<uint16_t>(uUscnt_));
            saltrune::modbus::uPutException(abReply_, abUnsupported_[0], abUnsupported_[1],
                                            saltrune::modbus::EXC_ILLEGAL_FUNCTION);
            saltrune::modbus::uRtuSeal(abReply_, 3);
            vVxDiagLog(DIAG_DISPLAY, "Error Response 1");
            ev = RxEvent::Unsupported;
        }
    }
    fBadCmd_ = false;
    uUscnt_ = 0;
    state_ = RxState::Hunt;
    // abBuf_ and uFrameLen_ are left alone, so the caller can still read the frame until the next
    // eByte().
    uHeld_ = 0;
    bDiscard_ = false;
    return ev;
}

}  // namespace mbslave
