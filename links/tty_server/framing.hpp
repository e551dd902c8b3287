// Host and serial framing of a terminal-server connection: Modbus TCP
// requests turned into RTU or ASCII frames for the line, the line's answers
// framed byte by byte and turned back into Modbus TCP. Pure: no I/O; the
// connection's receivers and collectors feed it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tserv {

inline constexpr size_t MODBUS_BUF = 520;  // conversion buffer
inline constexpr size_t TCP_HEADER = 8;    // MBAP head, unit id and function code
inline constexpr size_t EXCEPTION_ANSWER = 9;

enum class Conv : uint8_t { None = 0, Ascii = 0x10, Rtu = 0x20 };

// The conversion the flags ask for; ASCII wins when both bits are set.
Conv eConversion(uint32_t uFlags);

// A request is converted only when longer than this.
size_t uMinRequest(uint8_t bFunction, bool bOpenModbus);

// The plain receiver's decision on n bytes of a Modbus TCP request.
enum class MbapVerdict : uint8_t {
    Short,      // fewer than 8 bytes
    Convert,    // whole and long enough
    Exception,  // at least as long as its head says, yet not convertible
    Drop,       // shorter than its head says
};
MbapVerdict eClassifyMbap(const uint8_t* p, size_t n);

// The Open Modbus receiver's plausibility of the 8 bytes at p: protocol id
// and length high byte 0, length low byte, unit id and function non-zero.
bool bPlausibleHead(const uint8_t* p);
// Drops leading bytes until the buffer starts with a plausible head and
// holds no more than that head announces (or 7 bytes or fewer are left).
// Returns the bytes kept.
size_t uResync(uint8_t* p, size_t n);
enum class OpenVerdict : uint8_t { Need8, NeedMore, Improper, Convert, WrongLen };
OpenVerdict eClassifyOpen(const uint8_t* p, size_t n);

// Converts the request at p (n bytes: head, unit id, PDU): saves its first 8
// bytes in abHead and writes the line frame into pOut (MODBUS_BUF bytes).
// Returns the frame's length, 0 when it would not fit.
size_t uConvertRequest(Conv eConv, const uint8_t* p, size_t n, uint8_t* abHead, uint8_t* pOut);

// The exception answer (illegal data value) to the request head at p.
void vExceptionAnswer(const uint8_t* p, uint8_t* pOut);

// Expected length of an RTU answer, unit id to CRC; 0 = open (ends when the
// port has no more bytes). bPic: the PIC column of the length table.
size_t uRtuAnswerLength(uint8_t bFunction, uint8_t bThird, bool bPic);

// Frames the line's answer to the request whose head is saved, one byte at
// a time, into a buffer of MODBUS_BUF bytes.
class AnswerFramer {
public:
    enum class Feed : uint8_t { More, Done, Abandoned };

    AnswerFramer(Conv eConv, const uint8_t* abHead, bool bPic, uint8_t* pBuf)
        : eConv_(eConv), bUnit_(abHead[6]), bFunction_(abHead[7]), bPic_(bPic), p_(pBuf) {}

    Feed eFeed(uint8_t b);
    size_t uLength() const { return n_; }
    // True for an RTU frame of open length that has begun.
    bool bOpen() const { return eConv_ == Conv::Rtu && n_ >= 3 && uExpected_ == 0; }

private:
    Feed eFeedRtu(uint8_t b);
    Feed eFeedAscii(uint8_t b);

    Conv eConv_;
    uint8_t bUnit_, bFunction_;
    bool bPic_;
    uint8_t* p_;
    size_t n_ = 0;
    size_t uExpected_ = 0;
    bool bInFrame_ = false;
};

// The framed answer (RTU with CRC, or ASCII ':'..CR LF) back into Modbus TCP
// behind the saved head's first six bytes at pOut. Returns the Modbus TCP
// length, 0 when the answer is refused (logged unless bQuiet).
size_t uAnswerToTcp(Conv eConv, uint8_t* pFrame, size_t m, const uint8_t* abHead, uint8_t* pOut, size_t uRoom,
                    bool bQuietAscii = false);

}  // namespace tserv
