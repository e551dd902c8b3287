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

// Joins frames from datagrams: bytes held between receives, a frame split
// over several datagrams or several frames in one.
class Reassembly {
public:
    explicit Reassembly(size_t uSize) : uSize_(uSize), buf_(uSize + 64) {}
    uint8_t* pTail() { return buf_.data() + uHeld_; }
    size_t uRoom() const { return uHeld_ < uSize_ ? uSize_ - uHeld_ : 0; }
    void vReceived(size_t n) {
        uHeld_ += n;
        iIdle_ = IDLE_WAITS;
    }
    // An empty wait on the socket; the 41st in a row drops held bytes.
    void vIdleWait() {
        if (iIdle_ > 0) --iIdle_;
        else uHeld_ = 0;
    }
    enum class Step { Need, Frame, Resync };
    // Looks at the held bytes: a complete frame copied to frame, more needed,
    // or a resynchronisation done (a frame may follow at once).
    Step eNext(std::vector<uint8_t>& frame);
    size_t uHeld() const { return uHeld_; }
    const uint8_t* pData() const { return buf_.data(); }

private:
    static constexpr int IDLE_WAITS = 40;
    void vResync();
    size_t uSize_;
    std::vector<uint8_t> buf_;
    size_t uHeld_ = 0;
    int iIdle_ = IDLE_WAITS;
};

// Clock following of a responder: what to do for poll time P at clock now.
enum class ClockStep { Keep, Set, Refused };
inline constexpr long CLOCK_STEP_MAX = 86400;  // larger steps are never taken from a peer
ClockStep eClockStep(uint32_t uPoll, const timeval& now, timeval& to);

}  // namespace udpgw
