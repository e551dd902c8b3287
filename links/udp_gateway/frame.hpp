// UdpGatewayFrame, the framed datagram of the UDP gateway:
//   0      uint16 big-endian: bits 15-14 codec method, bits 9-0 length L
//   2      L - 3 bytes body, compressed then scrambled
//   L - 1  end byte 0x5A
// The body before compression: uint32 LE poll time, the header text (each
// byte complemented when a responder sends), the serial data, CRC-16
// (0xFFFF start, low byte first) over all before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/time.h>
#include <vector>

namespace udpgw {

inline constexpr size_t FRAME_MAX = 1023;       // the 10-bit length field
inline constexpr size_t FRAME_FRAMING = 9;      // word, stamp, CRC, end byte
inline constexpr size_t FRAME_MIN = 4;          // a body of one byte at least
inline constexpr uint8_t FRAME_END_BYTE = 0x5A;

enum Mode : uint32_t { MODE_LISTENER = 0, MODE_SENDER = 1, MODE_MASTER = 2, MODE_RESPONDER = 4 };

// Most serial bytes one frame can carry with a header text of T bytes.
inline size_t uFrameDataMax(size_t uText) { return FRAME_MAX - FRAME_FRAMING - uText; }

// Builds the frame into out (cap bytes, at least 9 + T + D + 64): its length
// L, or 0 when the data would not fit the length field.
size_t uBuildFrame(const uint8_t* pData, size_t uData, uint32_t uPoll, const std::string& sText, bool bComplement,
                   uint8_t* pOut, size_t uCap);

enum class Opened { Ok, BadCrc, BadStamp, BadHeader, Short };
struct FrameData {
    uint32_t uPoll = 0;
    size_t uOff = 0;   // data within the work buffer
    size_t uLen = 0;
};
// Opens one complete frame (L bytes at pFrame) into work (at least uSize +
// 64 bytes): undoes the chain, expands with capacity uSize, checks CRC,
// stamp (master: must equal uExpect) and header text.
Opened eOpenFrame(const uint8_t* pFrame, size_t L, std::vector<uint8_t>& work, size_t uSize, uint32_t uMode,
                  const std::string& sText, uint32_t uExpect, FrameData& out);

// Joins frames from the datagrams of one sender: bytes held between
// receives, a frame split over several datagrams or several frames in one.
// An incomplete frame is held at most HOLD_MS from its first byte.
class Reassembly {
public:
    static constexpr long HOLD_MS = 500;
    explicit Reassembly(size_t uSize) : uSize_(uSize), buf_(uSize + 64) {}
    uint8_t* pTail() { return buf_.data() + uHeld_; }
    size_t uRoom() const { return uHeld_ < uSize_ ? uSize_ - uHeld_ : 0; }
    void vReceived(size_t n, long lNowMs) {
        if (uHeld_ == 0) lStartMs_ = lNowMs;
        lLastMs_ = lNowMs;
        uHeld_ += n;
    }
    // An incomplete frame held past HOLD_MS is dropped with a line and the
    // bytes behind its start searched for another (eNext then finds it);
    // true when that happened.
    bool bExpire(long lNowMs);
    void vClear() { uHeld_ = 0; }
    enum class Step { Need, Frame, Resync };
    // Looks at the held bytes: a complete frame copied to frame, more needed,
    // or a resynchronisation done (a frame may follow at once).
    Step eNext(std::vector<uint8_t>& frame);
    size_t uHeld() const { return uHeld_; }
    long lStartMs() const { return lStartMs_; }
    const uint8_t* pData() const { return buf_.data(); }

private:
    void vResync();
    // Bytes left behind a frame or a search begin a frame of their own.
    void vRestart() { lStartMs_ = lLastMs_; }
    size_t uSize_;
    std::vector<uint8_t> buf_;
    size_t uHeld_ = 0;
    long lStartMs_ = 0;
    long lLastMs_ = 0;
};

// One Reassembly per sender, so that what one sender leaves incomplete
// holds nobody else's frames. At most uSenders partial frames are held; a
// new sender takes the slot of the oldest.
class SenderReassembly {
public:
    static constexpr size_t SENDERS_MAX = 8;
    explicit SenderReassembly(size_t uSize, size_t uSenders = SENDERS_MAX) : uSize_(uSize), uMax_(uSenders) {
        slots_.reserve(uMax_);
    }
    // The sender's reassembly; a sender (address and port) is one key.
    Reassembly& xFor(uint64_t uKey);
    // Every partial frame past its bound dropped; f(key, reassembly) for
    // each of them, whose held bytes may now hold a frame.
    template <class F>
    void vExpire(long lNowMs, F&& f) {
        for (Slot& s : slots_)
            if (s.rx.bExpire(lNowMs)) f(s.uKey, s.rx);
    }
    // The senders with bytes held.
    size_t uHolding() const;

private:
    struct Slot {
        uint64_t uKey;
        Reassembly rx;
    };
    size_t uSize_;
    size_t uMax_;
    std::vector<Slot> slots_;
};

// Clock following of a responder: what to do for poll time P at clock now.
enum class ClockStep { Keep, Set, Refused };
inline constexpr long CLOCK_STEP_MAX = 86400;  // larger steps are never taken from a peer
ClockStep eClockStep(uint32_t uPoll, const timeval& now, timeval& to);

}  // namespace udpgw
