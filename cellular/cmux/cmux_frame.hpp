// TS 27.010 multiplexer frames, basic option, as the modem line carries them.
//
//   F9 | address | control | length | information (n) | FCS | F9
//   address  EA 0x01, C/R 0x02, DLCI << 2; we always send C/R = 1
//   control  UIH 0xEF, SABM 0x3F, UA 0x63, DM 0x0F, DISC 0x43; P/F is 0x10
//   length   (n << 1) | 1; we never send the two-octet form (n <= 127)
//   FCS      CRC-8 (x^8 + x^2 + x + 1, reflected, start 0xFF, result
//            inverted) over address, control and length; for every frame
//            but UIH over the information too
//
// Control channel (DLCI 0) messages ride in UIH information fields:
//   MSC  type E3 (command) / E1 (response), length 05 or 07,
//        DLCI octet (DLCI << 2 | 3), V.24 octet [, break octet]
//   CLD  type C3, length 01
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace saltrune::cmux {

inline constexpr uint8_t FLAG = 0xF9;
inline constexpr uint8_t CTRL_UIH = 0xEF;
inline constexpr uint8_t CTRL_SABM = 0x3F;
inline constexpr uint8_t CTRL_UA = 0x63;
inline constexpr uint8_t CTRL_DM = 0x0F;
inline constexpr uint8_t CTRL_DISC = 0x43;
inline constexpr uint8_t CTRL_PF = 0x10;

inline constexpr uint8_t MSC_COMMAND = 0xE3;
inline constexpr uint8_t MSC_RESPONSE = 0xE1;
inline constexpr uint8_t TYPE_CR = 0x02;
inline constexpr uint8_t CLD_COMMAND = 0xC3;

// V.24 signal octet of an MSC.
inline constexpr uint8_t V24_EA = 0x01;
inline constexpr uint8_t V24_FC = 0x02;
inline constexpr uint8_t V24_RTC = 0x04;
inline constexpr uint8_t V24_RTR = 0x08;
inline constexpr uint8_t V24_IC = 0x40;
inline constexpr uint8_t V24_DV = 0x80;
// What we announce when a channel opens: EA, RTC, RTR.
inline constexpr uint8_t V24_OPEN = 0x0D;
// What we answer a modem's MSC with: RTC, RTR.
inline constexpr uint8_t V24_ANSWER = 0x0C;

inline constexpr int DLCI_COUNT = 5;   // 0 control, 1 PPP, 2 AT, 3 extra AT, 4 NMEA
inline constexpr size_t MAX_INFO = 127;
inline constexpr size_t MAX_FRAME = MAX_INFO + 6;  // 133
inline constexpr size_t RING_SIZE = 24000;

// Address octet we send for a DLCI (C/R and EA set).
constexpr uint8_t uAddress(int dlci) { return static_cast<uint8_t>((dlci << 2) | 0x03); }
constexpr int iDlciOf(uint8_t address) { return address >> 2; }
constexpr bool bIsUih(uint8_t control) { return (control & ~CTRL_PF & 0xFF) == CTRL_UIH; }

// The FCS of a frame whose opening flag is at frame[0]: `count` octets from
// the address on, but exactly address, control and length for a UIH frame.
// Reads min(count, size - 1) octets at most.
uint8_t bFCS_Calc(std::span<const uint8_t> frame, size_t count);
uint8_t bFCS_Calc(const uint8_t* frame, size_t count);

// The CRC table of the standard (entry k is the register after one octet k
// from 0).
extern const uint8_t FCS_TABLE[256];

// Builds one frame into out (room MAX_FRAME): its length, or 0 when the
// information does not fit one-octet length.
size_t uBuildFrame(uint8_t address, uint8_t control, std::span<const uint8_t> info, std::span<uint8_t> out);

// An MSC on DLCI 0 about `dlci` with the V.24 octet; with bBreak a third
// value octet (break, 0x01) follows. Type E3 (command) or E1 (response).
size_t uBuildMsc(uint8_t type, uint8_t dlciOctet, uint8_t v24, bool bBreak, std::span<uint8_t> out);

// The multiplexer close-down command on DLCI 0: F9 03 EF 05 C3 01 F2 F9.
size_t uBuildCld(std::span<uint8_t> out);

// True when a reply holds, as its first frame, the answer of the station
// at `address`: UA (0x63, or 0x73 with P/F) with a good FCS. A DM, a
// foreign address or a bad FCS is not.
enum class SabmAnswer { Ua, Dm, Other, None };
SabmAnswer eSabmAnswer(std::span<const uint8_t> reply, uint8_t address);

// One received frame, as the parser hands it over.
struct Frame {
    const uint8_t* p = nullptr;  // opening flag .. closing flag
    size_t size = 0;
    uint8_t address() const { return p[1]; }
    uint8_t control() const { return p[2]; }
    int dlci() const { return iDlciOf(p[1]); }
    size_t infoSize() const { return size - 6; }
    const uint8_t* info() const { return p + 4; }
};

// What the parser met, for the caller's log and restart rule.
enum class ParseEvent {
    Good,          // a frame with its flags and a good FCS
    BadDlci,       // an address of DLCI 5 or more: dropped up to the next flag
    LengthNoEa,    // a two-octet length form: taken as one octet (logged)
    NoClosingFlag, // the octet at the expected end was not F9: dropped
    BadFcs,        // dropped
    Incomplete,    // a frame that did not complete in time: dropped
};

struct ParseSink {
    virtual ~ParseSink() = default;
    virtual void vEvent(ParseEvent e, const Frame& f, uint8_t received, uint8_t computed) = 0;
};

// Resumable parser: the octets of the frame being assembled (from its
// opening flag on) stay here across reads. A frame dropped for its closing
// flag or its FCS gives its octets back: the scan goes on from the octet
// after its opening flag, so a corrupt length octet costs that frame only,
// never the frames it would have swallowed.
class FrameParser {
public:
    void vReset() {
        c_ = 0;
        expected_ = 0;
        bLengthSeen_ = false;
    }
    size_t uCount() const { return c_; }
    // A frame begun (more than its opening flag) and not complete.
    bool bPending() const { return c_ >= 2; }
    // Counts the frames opened: a caller's clock for the pending one.
    uint32_t uOpened() const { return opened_; }
    // Parses the octets; the sink hears of every frame completed or dropped.
    void vFeed(std::span<const uint8_t> data, ParseSink& sink);
    // The pending frame waited too long: dropped (Incomplete) and its
    // octets scanned again; whatever of them does not complete is dropped
    // too, as nothing more of it is coming. True when something was dropped.
    bool bExpire(ParseSink& sink);

private:
    void vSettle(ParseSink& sink);
    void vRescan(size_t from);

    uint8_t frame_[MAX_FRAME] = {};
    size_t c_ = 0;
    size_t expected_ = 0;  // the whole frame's size, once the length octet is in
    bool bLengthSeen_ = false;
    uint32_t opened_ = 0;
};

// The 24000-octet receive ring of the modem line: a read goes in at the
// head without wrapping, the tail follows as the parser takes octets.
class Ring {
public:
    void vReset() { head_ = tail_ = 0; }
    size_t uHead() const { return head_; }
    size_t uTail() const { return tail_; }
    // Room for one read at the head (never across the end of the array).
    size_t uFree() const { return head_ < tail_ ? tail_ - head_ - 1 : RING_SIZE - head_; }
    uint8_t* pHead() { return buf_ + head_; }
    // After a read of k octets at pHead().
    void vAdvance(size_t k);
    // Hands everything from the tail up to the head to the parser.
    void vDrain(FrameParser& parser, ParseSink& sink);
    // Discards what is buffered (tail = head).
    void vDiscard() { tail_ = head_; }
    const uint8_t* pData() const { return buf_; }

private:
    uint8_t buf_[RING_SIZE] = {};
    size_t head_ = 0;
    size_t tail_ = 0;
};

}  // namespace saltrune::cmux
