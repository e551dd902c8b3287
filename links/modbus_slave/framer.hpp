// Receive side of the serial Modbus slave: cuts requests out of the byte
// stream by their lengths (told by the Modbus frame module from the bytes
// held so far) and by 30 ms of line silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "saltrune/diag_rate.hpp"

namespace mbslave {

inline constexpr size_t FRAME_BUF_SIZE = 256;
inline constexpr int SILENCE_MS = 30;

// Hunt: the first byte, a configured slave address; Function: the function
// byte; Body: the rest of the request until its length is reached; Crc: the
// two check bytes; Complete: the silence that ends the frame.
enum class RxState { Hunt, Function, Body, Crc, Complete };

// What a fed byte or a silence produced.
enum class RxEvent {
    None,
    Frame,        // a whole request with good CRC is in pFrame(), uLength() bytes (CRC included)
    Unsupported,  // a refused function with good CRC: the 5-byte exception is in pReply()
};

class Framer {
public:
    // bConfigured: whether a byte is an attached slave address.
    // lFlags: the configuration's flag word (bit 3 refuses 8 and 24..27).
    Framer(std::function<bool(uint8_t)> bConfigured, uint32_t lFlags)
        : bConfigured_(std::move(bConfigured)), lFlags_(lFlags) {}

    // One received byte; never returns Frame (a frame ends with silence).
    RxEvent eByte(uint8_t b);
    // The line has been silent for SILENCE_MS.
    RxEvent eSilence();

    RxState eState() const { return state_; }
    const uint8_t* pFrame() const { return abBuf_; }
    size_t uLength() const { return uFrameLen_; }
    const uint8_t* pReply() const { return abReply_; }
    size_t uHeld() const { return uHeld_; }

private:
    void vDiscard(uint8_t bLast);
    void vToCrc(size_t uBody);
    void vStartFrame(uint8_t b);
    void vGarbage(uint8_t b);
    bool bServed(uint8_t bFunction) const;
    void vBody();

    std::function<bool(uint8_t)> bConfigured_;
    uint32_t lFlags_;
    RxState state_ = RxState::Hunt;
    bool bDiscard_ = false;
    uint8_t abBuf_[FRAME_BUF_SIZE] = {};
    size_t uHeld_ = 0;
    size_t uNeed_ = 0;  // frame length including CRC while in Crc
    size_t uFrameLen_ = 0;
    bool fBadCmd_ = false;
    size_t uUscnt_ = 0;
    uint8_t abUnsupported_[FRAME_BUF_SIZE] = {};
    saltrune::DiagRate xUnsupported_{"MbSlave.unsupported"};  // as often as a host asks
    uint8_t abReply_[5] = {};
    uint8_t abGarbage_[16] = {};
    size_t uGarbage_ = 0;
};

}  // namespace mbslave
