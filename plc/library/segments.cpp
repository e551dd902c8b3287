/*
 * Moves one segment of points between the point database and a serial port. Sending asks the
 * database for the points in one typed read, packs the answer into a zeroed buffer, compresses it
 * if asked, then appends the check and transmits. Receiving settles the frame length first, in
 * typed mode by asking the database for the point types, then reads the line, verifies the frame
 * and only then writes values. Both routines take their arguments from the call frame and leave
 * their result in its next word, which is set to 0 before any work starts. SEGSEND and the byte
 * writes of SEGRECV share the module's message buffer, while a typed receive uses a buffer of its
 * own.
 */
#include "segments.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/select.h>

#include "lib_exchange.hpp"
#include "os_layer.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/files/uff_format.hpp"
#include "seg_compress.hpp"
#include "serial_ports.hpp"
#include "messaging.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "shell.hpp"

namespace saltrune::plc {

using namespace saltrune::dbm;

namespace {

// The module's pause, through its message port (a test's own when set).
void vPause(int iMs) { (xMsgSettings().pPort ? *xMsgSettings().pPort : xSystemPort()).vSleepMs(iMs); }

// Fixed labels that go to vNoteActivity before each wait for the database; they do not follow the
// line numbers of this file.
constexpr uint16_t SEND_LINE = 185;
constexpr uint16_t TYPES_LINE = 531;
constexpr uint16_t WRITE_LINE = 827;
constexpr int RESUBMIT_PAUSE_MS = 10;
// The packer keeps this much of the buffer free, so the check can be appended after packing or
// compression without another bounds test.
constexpr size_t CHECK_BYTES = 2;
// The shortest frame each check leaves room for: the byte sum has its
// length header and its two check bytes, the CRC its two check bytes.
constexpr int32_t SUM_FRAME_MIN = 4, CRC_FRAME_MIN = 2, PLAIN_FRAME_MIN = 1;

// Sum adds the bytes modulo 65536, Crc runs CrcKestrow, and None accepts a frame of the right
// length as it is.
enum class Check { Sum, Crc, None };
// How one check mode of SEGRECV reads a frame. The order of the check bytes and that of the values
// are independent: mode 4 has its check low byte first but big-endian values.
struct Mode {
    Check eCheck;
    bool bLowFirst;      // check bytes
    bool bLittleEndian;  // typed values
};

// Modes outside the listed cases, such as 6, 7 or a negative number, are not refused: they take
// the byte sum, low byte first, with big-endian values.
Mode xMode(int32_t m) {
    switch (m) {
        case 0: return {Check::Sum, false, false};
        case 1: return {Check::Sum, true, true};
        case 2: return {Check::None, false, false};
        case 3: return {Check::None, false, true};
        case 4: return {Check::Crc, true, false};
        case 5: return {Check::Crc, true, true};
        case 8: return {Check::Crc, false, false};
        case 9: return {Check::Crc, false, true};
        default: return {Check::Sum, true, false};
    }
}

// The cast back to 16 bits makes the sum wrap: 258 bytes of 0xFF add up to 65790, which leaves
// 254.
uint16_t uByteSum(const uint8_t* p, size_t n) {
    uint16_t s = 0;
    for (size_t k = 0; k < n; ++k) s = static_cast<uint16_t>(s + p[k]);
    return s;
}

// Writes exactly two bytes at p. The value 0x1234 becomes 34 12 with bLowFirst and 12 34 without.
void vPutCheck(uint8_t* p, uint16_t v, bool bLowFirst) {
    p[0] = static_cast<uint8_t>(bLowFirst ? v : v >> 8);
    p[1] = static_cast<uint8_t>(bLowFirst ? v >> 8 : v);
}

// Keeps the low 32 bits of the argument word and reads them as signed, so 0xFFFFFFFF gives -1.
int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }

// Bytes an outgoing point of the type takes (booleans are bits: 0 here);
// -1 for the types a segment cannot carry.
int32_t lPackedBytes(uint32_t t) {
    // Outgoing frames take more types than incoming ones: uSegTypedBytes has no size for PT_NULL,
    // the 24-bit integers or PT_UTF_STRING, and gives a boolean a whole byte.
    switch (t) {
        case PT_NULL: case PT_SINT8: case PT_UINT8: return 1;
        case PT_SINT16: case PT_UINT16: return 2;
        case PT_SINT24: case PT_UINT24: return 3;
        case PT_SINT32: case PT_UINT32: case PT_REAL32: return 4;
        case PT_STRING32: case PT_UTF_STRING: return 32;
        case PT_STRING256: return 256;
        case PT_BOOLEAN: return 0;
        default: return -1;
    }
}

// The packing of one segment into a frame buffer of fixed size; false
// once a point would not fit (with room kept for the check).
class SegmentPacker {
public:
    // uCap must be at least CHECK_BYTES or the unsigned subtraction wraps; lSegPack tests that
    // first. The buffer must be zeroed, because booleans are ORed in and the unused tail of a text
    // is not written.
    SegmentPacker(uint8_t* p, size_t uCap, bool bLittleEndian) : p_(p), cap_(uCap - CHECK_BYTES), le_(bLittleEndian) {}

    // Appends one point at pos_, or returns false and leaves the buffer as it was when the point
    // does not fit. The value holds the point's bytes as the database sent them.
    bool bPoint(uint32_t t, std::span<const uint8_t> value) {
        // A run of booleans ends at a change of type, and its partly filled byte is closed so that
        // the next value starts on a byte boundary. Ten booleans fill byte 0 and bits 0-1 of byte
        // 1; a 16-bit integer after them starts at byte 2.
        if (bHavePrev_ && t != uPrev_) {
            if (uPrev_ == PT_BOOLEAN && uMask_ != 1) {
                ++pos_;
                uMask_ = 1;
            } else if (t == PT_BOOLEAN) {
                uMask_ = 1;
            }
        }
        bHavePrev_ = true;
        uPrev_ = t;
        uint32_t w = 0;
        // Assembles up to four bytes, lowest first; a shorter value leaves the upper bytes zero.
        for (size_t k = 0; k < std::min<size_t>(value.size(), 4); ++k) w |= uint32_t(value[k]) << (8 * k);
        if (t == PT_BOOLEAN) {
            // Tested for each bit, since a run may have just moved to a new byte that lies in the
            // room kept for the check.
            if (pos_ >= cap_) return false;
            if (w != 0) p_[pos_] = static_cast<uint8_t>(p_[pos_] | uMask_);
            uMask_ = static_cast<uint16_t>(uMask_ << 1);
            // The mask is 16 bits wide so that the shift past bit 7 shows as 256; in 8 bits it
            // would become 0 and the full byte would go unnoticed.
            if (uMask_ == 256) {
                uMask_ = 1;
                ++pos_;
            }
            return true;
        }
        const int32_t n = lPackedBytes(t);
        if (n < 0) return true;  // logged by the caller, nothing packed
        if (pos_ + static_cast<size_t>(n) > cap_) return false;
        uint8_t* q = p_ + pos_;
        if (t == PT_STRING32 || t == PT_STRING256 || t == PT_UTF_STRING) {
            // A UTF-STRING slot holds no text: its bytes stay zero.
            if (!value.empty()) std::memcpy(q, value.data(), std::min(value.size(), static_cast<size_t>(n)));
        } else if (n == 1) {
            q[0] = static_cast<uint8_t>(w);
        } else {
            // Byte k of the output takes the k-th lowest byte of w, or counts down from the
            // highest. For a 24-bit 0x123456 this writes 56 34 12 in little-endian order and 12 34
            // 56 in big-endian order.
            for (int32_t k = 0; k < n; ++k) q[k] = static_cast<uint8_t>(w >> (8 * (le_ ? k : n - 1 - k)));
        }
        pos_ += static_cast<size_t>(n);
        return true;
    }
    // A partly filled boolean byte at the end counts too.
    size_t uLength() const { return pos_ + (bHavePrev_ && uPrev_ == PT_BOOLEAN && uMask_ != 1 ? 1 : 0); }

private:
    // The frame is the caller's; the packer neither allocates nor frees it.
    uint8_t* p_;
    // End of the packing area, already reduced by the check bytes: 3046 for a buffer of 3048.
    size_t cap_;
    bool le_;
    // Next free byte, or the byte still being filled while uMask_ is not 1.
    size_t pos_ = 0;
    // The bit the next boolean takes, from 1 to 128 between calls.
    uint16_t uMask_ = 1;
    uint32_t uPrev_ = 0;
    // Tells the first point from a later one, as uPrev_ starts at 0 and that must not count as a
    // type seen before.
    bool bHavePrev_ = false;
};

// Lets the owning pointer hand the message back through MSQID_Free_Buffer on each way out of
// USP_segrecv, early returns included.
struct FreeMsg {
    void operator()(ModuleMessage* m) const { MSQID_Free_Buffer(m); }
};
using MsgBuffer = std::unique_ptr<ModuleMessage, FreeMsg>;

// Waits up to lMs for the port to have data: 1 data, 0 none, -1 select failed.
int iWaitByte(int fd, int32_t lMs) {
    // A negative wait becomes 0, which only polls the port. 1500 ms splits into 1 s and 500000
    // microseconds.
    const int32_t ms = std::max<int32_t>(lMs, 0);
    timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    for (;;) {
        const int r = ::select(fd + 1, &set, nullptr, nullptr, &tv);
        if (r >= 0) return r > 0 ? 1 : 0;
        // A signal that interrupts the wait is no failure, so select is called again.
        if (errno != EINTR) return -1;
    }
}

// The smallest frame the mode can check.
int32_t lFrameMin(int32_t lMode) {
    const Check c = xMode(lMode).eCheck;
    return c == Check::Sum ? SUM_FRAME_MIN : c == Check::Crc ? CRC_FRAME_MIN : PLAIN_FRAME_MIN;
}

// The typed read q (uSend bytes in m) and the point database's answer:
// messages of the type from other queues, and answers to another read (one
// that came after its wait ran out), are dropped with a log line. The
// size, or an ASK_ code.
ssize_t lAskAnswer(ModuleMessage& m, size_t uSend, bool bWaitRoom, int32_t iDbm, const DbmReadRequest& q,
                   const char* sWho, uint16_t uLine, uint16_t uLevel) {
    ServerRules rules;
    // With bWaitRoom a full database queue is retried instead of failing at once; the type
    // question of SEGRECV asks for this, the read of SEGSEND does not.
    if (bWaitRoom) rules.ask.eFull = FullQueue::Retry;
    return lLibAsk(rules, m, iDbm, uSend, LIB_REPLY_MAX, [&](const ModuleMessage& a, ssize_t n) {
        if (a.iReplyId != iDbm) {
            vVxDiagLog(uLevel, "%s Discarding MsgCmd(0x%x) from Que 0x%x", sWho, a.uCmd,
                       static_cast<unsigned>(a.iReplyId));
            return false;
        }
        // A message from the right queue that is not a reply is accepted here, so that USP_segsend
        // sees it and can put it back on the module's queue.
        if (eJudge(a, n, 0) == Answer::NotReply) return true;
        ByteReader r = a.received(static_cast<size_t>(n));
        DbmReadRequest echo;
        // The answer repeats its request, which ties it to this read. RTU and first address are
        // compared, the count is not; an answer too short to hold the request is left for the
        // caller to judge.
        if (echo.bRead(r) && (echo.iRtu != q.iRtu || echo.iAddress != q.iAddress)) {
            vVxDiagLog(uLevel, "%s Discarding the answer for Rtu%d @%d", sWho, echo.iRtu, echo.iAddress);
            vNoteActivity(uLine, "%s", sWho);
            return false;
        }
        return true;
    });
}

}  // namespace

// Computed in 64 bits and clamped, so an extreme segment or base cannot overflow. Segment 3 of
// base 1000 gives 1000 + 1 + 300 x 2 = 1601.
int32_t lSegFirstAddress(int32_t lSegment, int32_t lBase) {
    const int64_t a = int64_t(lBase) + 1 + int64_t(SEG_POINTS) * (int64_t(lSegment) - 1);
    return static_cast<int32_t>(std::clamp<int64_t>(a, INT32_MIN, INT32_MAX));
}

bool bSegLittleEndian(int32_t lMode) { return xMode(lMode).bLittleEndian; }

uint32_t uSegTypedBytes(uint32_t t) {
    switch (t) {
        case PT_BOOLEAN: case PT_SINT8: case PT_UINT8: return 1;
        case PT_SINT16: case PT_UINT16: return 2;
        case PT_SINT32: case PT_UINT32: case PT_REAL32: return 4;
        case PT_STRING32: return 32;
        case PT_STRING256: return 256;
        default: return 0;
    }
}

// Sees only whole frames, with the check in the last two bytes whatever the mode's byte order. A
// mismatch logs received and calculated bytes.
int32_t lSegCheckFrame(std::span<const uint8_t> f, int32_t lMode) {
    const Mode m = xMode(lMode);
    if (m.eCheck == Check::None) return 0;
    const size_t L = f.size();
    // Must come before the lengths below: they are unsigned, and L - 4 would wrap for a 3-byte
    // frame.
    if (L < static_cast<size_t>(lFrameMin(lMode))) return SEG_BAD_CHECK;
    // The sum leaves out the two header bytes, the CRC includes them. In a 10-byte frame the sum
    // runs over bytes 2 to 7 and the CRC over bytes 0 to 7, with the check at 8 and 9.
    const uint16_t v = m.eCheck == Check::Sum ? uByteSum(f.data() + 2, L - 4) : CrcKestrow::uCompute(f.data(), L - 2);
    uint8_t calc[2];
    vPutCheck(calc, v, m.bLowFirst);
    if (calc[0] != f[L - 2] || calc[1] != f[L - 1]) {
        vVxDiagLog(m.eCheck == Check::Sum ? DIAG_DISPLAY : DIAG_STATUS, "Rcv[%x][%x] Calc[%x][%x]", f[L - 2], f[L - 1],
                   calc[0], calc[1]);
        return SEG_BAD_CHECK;
    }
    if (m.eCheck == Check::Sum) {
        const int iHeader = f[0] << 8 | f[1];
        if (iHeader != static_cast<int>(L) - 4)
            vVxDiagLog(DIAG_DISPLAY, "WARNING: Iridium header count=%d, Calc_Payload=%d bytes", iHeader,
                       static_cast<int>(L) - 4);
    }
    return 0;
}

// ---- SEGSEND ----------------------------------------------------------------

int32_t lSegPack(std::span<const uint8_t> reply, int32_t lSegment, int32_t lCount, bool bLittleEndian,
                 uint8_t* pFrame, size_t uCap) {
    if (uCap < CHECK_BYTES) return SEG_CANNOT_CARRY;
    SegmentPacker pack(pFrame, uCap, bLittleEndian);
    ByteReader r(reply);
    DbmReadRequest echo;
    // Reading the repeated request also moves r to the first slot, where the walk has to start.
    echo.bRead(r);
    // Never more points than asked, nor than the answer holds.
    const size_t uWalk = static_cast<size_t>(std::max(0, std::min(lCount, echo.iCount)));
    // Kept outside the walk because returning false only stops it; the flag tells that stop from a
    // normal end.
    bool bFits = true;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        const uint32_t t = it.uType();
        // A type that cannot be packed is logged and skipped, and the walk goes on, so later
        // points move up in the frame.
        if (lPackedBytes(t) < 0)
            vVxDiagLog(DIAG_STATUS, "ERROR: SegSend(%d,%d) unknown RtdbType=%d", lSegment, lCount, static_cast<int>(t));
        bFits = pack.bPoint(t, it.value);
        return bFits;
    }, nullptr, uWalk);
    // One point too many rejects the whole segment; a shortened frame is not passed on.
    if (!bFits) {
        vVxDiagLog(DIAG_STATUS, "ERROR: SegSend(%d) %d points pass the %d-byte frame", lSegment, lCount,
                   static_cast<int>(uCap));
        return SEG_CANNOT_CARRY;
    }
    return static_cast<int32_t>(pack.uLength());
}

// Each failure returns before anything reaches the port, so a negative result means that no frame
// was sent.
void USP_segsend(ArgWord* pFrame) {
    const int32_t lPort = lArg(pFrame, 0), lSegment = lArg(pFrame, 1), lBase = lArg(pFrame, 2);
    const int32_t lCount = lArg(pFrame, 3), lOrder = lArg(pFrame, 4);
    // Only the low byte of the argument counts; higher bits are dropped.
    const uint8_t uFlags = static_cast<uint8_t>(lArg(pFrame, 5));
    auto vResult = [&](int32_t v) { pFrame[6] = static_cast<uint32_t>(v); };
    vResult(0);

    const int16_t fd = wKalOpenAsync(static_cast<int16_t>(lPort));
    if (fd <= 0) {
        vVxDiagLog(DIAG_DISPLAY, "COM%02d not found", lPort);
        return vResult(SEG_NO_PORT);
    }
    const int32_t iDbm = lFindDbm(static_cast<int32_t>(_lSegChannel));
    if (iDbm < 0) {
        vVxDiagLog(DIAG_DISPLAY, "DBM%02d does not exist", static_cast<int>(_lSegChannel));
        return vResult(SEG_NO_DBM);
    }
    if (!_pMsg) return vResult(SEG_SEND_FAILED);
    ModuleMessage& m = *_pMsg;
    const int32_t lFirst = lSegFirstAddress(lSegment, lBase);
    const DbmReadRequest q{static_cast<int32_t>(_lSegRtuAddr), lFirst, lCount};
    // Clears the message's leading type word as well as the bytes that will be sent, since the
    // shared buffer still holds the previous message.
    std::memset(&m, 0, sizeof(long) + SEG_SEND_READ_SIZE);
    uReadRequest(m, MT_SEG_SEND_READ, _iMyMSQID, q, true);
    // A warning only: the read still asks for the full count, and the frame size sets the real
    // limit in lSegPack.
    if (lCount > SEG_POINTS) vVxDiagLog(DIAG_DISPLAY, "WARNING: SegSend(%d) Count(%d) > 300", lSegment, lCount);
    vNoteActivity(SEND_LINE, "SegSend");
    const ssize_t n = lAskAnswer(m, SEG_SEND_READ_SIZE, false, iDbm, q, "SegSend", SEND_LINE, DIAG_STATUS);
    if (n == ASK_SEND_FAILED) {
        vVxDiagLog(DIAG_DISPLAY, "ERROR in SegSend request to DBM%02d", static_cast<int>(_lSegChannel));
        return vResult(SEG_SEND_FAILED);
    }
    if (bNoAnswer(m, n)) {
        vVxDiagLog(DIAG_STATUS, "SegSend %d bytes ERROR from DBM Code=%d", iLogLen(n),
                   n < 0 ? 0 : m.received(static_cast<size_t>(n)).i32());
        return vResult(SEG_DBM_ERROR);
    }
    // The message is not lost: after a short pause it goes back on the module's own queue. The
    // call then ends without a second attempt, so the program has to ask again.
    if (eJudge(m, n, 0) == Answer::NotReply) {
        vVxDiagLog(DIAG_ERROR, "ERROR: SegSend() msgrcv() not a Reply 0x%x,0x%x, Resubmit", m.uCmd,
                   static_cast<unsigned>(m.iReplyId));
        vPause(RESUBMIT_PAUSE_MS);
        iLibSend(_iMyMSQID, m, static_cast<size_t>(n), false);
        return vResult(SEG_BAD_ANSWER);
    }

    // The parentheses zero the buffer, which SegmentPacker relies on. With nothrow, a failed
    // allocation gives a null pointer and a result code instead of an exception.
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[SEG_FRAME_BUFFER]());
    if (!pBuf) {
        vVxDiagLog(DIAG_ERROR, "ERROR: SegSend(%d) no frame buffer", lSegment);
        return vResult(SEG_CANNOT_CARRY);
    }
    uint8_t* f = pBuf.get();
    // The answer is still in the shared message buffer, so it has to be packed before that buffer
    // serves another request.
    const int32_t lPacked = lSegPack(m.receivedSpan(static_cast<size_t>(n)), lSegment, lCount, lOrder != 0, f,
                                     SEG_FRAME_BUFFER);
    if (lPacked < 0) return vResult(lPacked);
    size_t uLen = static_cast<size_t>(lPacked);

    // Compression starts at byte 2 and leaves the first two bytes readable, because byte 0 carries
    // the method. It must precede the check, which covers the compressed bytes and the method
    // bits.
    if (uFlags & SEG_COMPRESS) {
        uint8_t uMethod = SEG_METHOD_STORED;
        // A frame of two bytes or less has nothing to compress and keeps the stored method, whose
        // OR below changes nothing.
        if (uLen > 2) {
            uint16_t uPart = static_cast<uint16_t>(uLen - 2);
            uMethod = uOrbcomCompress(f + 2, &uPart);
            uLen = 2 + size_t(uPart);
        }
        // Arithmetic coding, method 2, sets 2 << 6 = 0x80 in byte 0.
        f[0] = static_cast<uint8_t>(f[0] | (uMethod << SEG_METHOD_SHIFT));
        vVxDiagLog(DIAG_STATUS, "SegSend() Compresssion Flags=%d/%d", uMethod, static_cast<int>(uLen));
    }

    // With the compress and test bits removed, the rest must equal one CRC flag exactly. Flags
    // 0x0A leave 0x08 and select the CRC; 0x09 keeps the sum bit as well and so falls to the byte
    // sum, low byte first.
    const uint8_t uCheck = uFlags & static_cast<uint8_t>(~(SEG_COMPRESS | SEG_TEST));
    if (uCheck == SEG_CRC_LOW_FIRST || uCheck == SEG_CRC_HIGH_FIRST) {
        vPutCheck(f + uLen, CrcKestrow::uCompute(f, uLen), uCheck == SEG_CRC_LOW_FIRST);
    } else {
        // This sum starts at byte 0, unlike the one lSegCheckFrame takes from byte 2.
        vPutCheck(f + uLen, uByteSum(f, uLen), (uFlags & SEG_SUM_LOW_FIRST) != 0);
        vVxDiagLog(DIAG_STATUS, "SegSend(0x%x) Sum %d bytes to %02x-%02x", uFlags, static_cast<int>(uLen), f[uLen],
                   f[uLen + 1]);
    }
    // Test mode runs every step but the transmission. A 100-byte frame gives 100 here and 102 when
    // it is sent, as only the latter counts the check.
    if (uFlags & SEG_TEST) {
        vVxDiagLog(DIAG_DISPLAY, "Test SegSend() Len=%d bytes", static_cast<int>(uLen));
        return vResult(static_cast<int32_t>(uLen));
    }
    const uint16_t uOut = static_cast<uint16_t>(uLen + CHECK_BYTES);
    wVxBlkTx(static_cast<uint16_t>(fd), f, uOut);
    vVxDiagLog(DIAG_DISPLAY, "SegSend %d bytes to COM%02d", uOut, lPort);
    vVxDiagHex(DIAG_DUMP, f, uOut);
    vResult(uOut);
}

// pName must have room for 8 bytes, the name and its terminating zero.
UspRoutine uspdef_segsend(char* pName) {
    std::strcpy(pName, "SEGSEND");
    return &USP_segsend;
}

// ---- SEGRECV ----------------------------------------------------------------

namespace {

// The point types of a typed frame from the point database: the frame
// length, or a negative result. aTypes gets one type per point.
int32_t lTypedLength(int32_t iDbm, int32_t lFirst, int32_t lPoints, ModuleMessage& m, uint8_t* aTypes) {
    std::memset(&m, 0, sizeof(long) + SEG_RECV_TYPES_SIZE);
    const DbmReadRequest q{static_cast<int32_t>(_lSegRtuAddr), lFirst, lPoints};
    uReadRequest(m, MT_SEG_RECV_TYPES, _iMyMSQID, q, true);
    vNoteActivity(TYPES_LINE, "SegRecv");
    const ssize_t n = lAskAnswer(m, SEG_RECV_TYPES_SIZE, true, iDbm, q, "SegRecv", TYPES_LINE, DIAG_DISPLAY);
    if (n == ASK_SEND_FAILED) return SEG_SEND_FAILED;
    // Also catches the remaining negative ASK_ codes, so the size passed on below is positive.
    if (n <= 14) return SEG_BAD_ANSWER;
    if (eJudge(m, n, 0, false) == Answer::Refused) return SEG_TYPES_REFUSED;
    ByteReader r = m.received(static_cast<size_t>(n));
    DbmReadRequest echo;
    echo.bRead(r);
    int32_t lTotal = 0, k = 0;
    bool bBadType = false;
    // Adds up the frame bytes of the points and stops at the first type without a size. Two
    // booleans, a UINT16 and a REAL32 make 1 + 1 + 2 + 4 = 8.
    eWalkReadTyped(r, [&](const TypedItem& it) {
        const uint32_t t = it.uType();
        // The walk is capped at lPoints, which the caller keeps below SEG_POINTS, so k stays
        // inside aTypes. The type is stored before it is judged, so the dump below shows the one
        // that was refused.
        aTypes[k++] = static_cast<uint8_t>(t);
        const uint32_t b = uSegTypedBytes(t);
        if (b == 0) {
            bBadType = true;
            return false;
        }
        lTotal += static_cast<int32_t>(b);
        return true;
    }, nullptr, static_cast<size_t>(lPoints));
    vVxDiagHex(DIAG_DUMP, aTypes, static_cast<uint16_t>(k));
    if (bBadType) return SEG_CANNOT_CARRY;
    // Fewer types than points: the frame's layout is not known.
    if (k < lPoints) return SEG_BAD_ANSWER;
    // The caller reads the frame into a buffer of exactly this size, so a greater total must not
    // be returned.
    if (lTotal > SEG_TYPED_BYTES_MAX) {
        vVxDiagLog(DIAG_STATUS, "SegSend(%d) > 2000 bytes", lTotal);
        return SEG_CANNOT_CARRY;
    }
    return lTotal;
}

// Reads up to L bytes into f: the count, or SEG_SELECT_FAILED.
int32_t lReadFrame(int fd, uint8_t* f, int32_t L, int32_t lFirstMs, int32_t lNextMs) {
    int32_t got = 0;
    // Takes one byte per wait, so lFirstMs bounds the silence before the frame and lNextMs each
    // gap within it. A timeout returns the shorter count and leaves the judgement to the caller.
    while (got < L) {
        const int w = iWaitByte(fd, got == 0 ? lFirstMs : lNextMs);
        if (w < 0) {
            vVxDiagLog(DIAG_DISPLAY, "SegRecv Select Error %m");
            return SEG_SELECT_FAILED;
        }
        // A line that says it is ready and gives nothing (hung up) ends it too.
        if (w == 0 || lVxRead(fd, f + got, 1) != 1) break;
        ++got;
    }
    return got;
}

}  // namespace

void USP_segrecv(ArgWord* pFrame) {
    const int32_t lPort = lArg(pFrame, 0), lSegment = lArg(pFrame, 1), lBase = lArg(pFrame, 2);
    const int32_t lLenArg = lArg(pFrame, 3), lMode = lArg(pFrame, 4);
    const int32_t lFirstMs = lArg(pFrame, 5), lNextMs = lArg(pFrame, 6);
    auto vResult = [&](int32_t v) { pFrame[7] = static_cast<uint32_t>(v); };
    vResult(0);

    const int16_t fd = wKalOpenAsync(static_cast<int16_t>(lPort));
    if (fd <= 0) return vResult(SEG_NO_PORT);
    const int32_t lFirst = lSegFirstAddress(lSegment, lBase);
    // Exactly 10000 is not typed; it stays a frame length and is refused below.
    const bool bTyped = lLenArg > SEG_TYPED_MARK;
    MsgBuffer pTyped;
    uint8_t aTypes[SEG_POINTS] = {};
    int32_t lPoints = 0;
    int32_t L = lLenArg;
    if (bTyped) {
        // 30120 asks for 120 points; the multiple of 10000 has no other effect. 20000 leaves 0,
        // which is raised to 1.
        lPoints = lLenArg % SEG_TYPED_MARK;
        if (lPoints < 1) {
            vVxDiagLog(DIAG_STATUS, "ERROR: SegRecv() too few Regs=%d. Set to 1", lPoints);
            lPoints = 1;
        }
        // The largest count accepted is 299, which also keeps the point index inside aTypes.
        if (lPoints >= SEG_POINTS) {
            vVxDiagLog(DIAG_STATUS, "ERROR: SegSend(%d) more than 300 elements?", lPoints);
            return vResult(SEG_CANNOT_CARRY);
        }
        const int32_t iDbm = lFindDbm(static_cast<int32_t>(_lSegChannel));
        if (iDbm < 0) {
            char name[MSQID_NAME_SIZE];
            std::snprintf(name, sizeof name, "DBM%02d", static_cast<int>(_lSegChannel));
            vVxDiagLog(DIAG_STATUS, "Line 526 Name=%s No DBM", name);
            return vResult(SEG_NO_DBM);
        }
        // This buffer carries the type question and later each point write, so it has to live
        // until the end of the call.
        pTyped.reset(MSQID_Get_Buffer());
        if (!pTyped) return vResult(SEG_SEND_FAILED);
        L = lTypedLength(iDbm, lFirst, lPoints, *pTyped, aTypes);
        if (L < 0) return vResult(L);
    }
    // Refuses 0 and 10000 as frame lengths.
    if (L % SEG_TYPED_MARK == 0) return vResult(SEG_BAD_ANSWER);
    // A length no frame of the mode can have, or more values than one
    // write carries.
    if (L < lFrameMin(lMode) || (!bTyped && L > SEG_WRITE_WORDS_MAX)) {
        vVxDiagLog(DIAG_STATUS, "ERROR: SegRecv(%d) frame length %d refused", lSegment, L);
        return vResult(SEG_BAD_ANSWER);
    }

    // Large enough for both modes: a typed length is at most 2000 and a plain one at most 1006 by
    // the tests above.
    uint8_t f[SEG_TYPED_BYTES_MAX];
    const int32_t got = lReadFrame(fd, f, L, lFirstMs, lNextMs);
    if (got < 0) return vResult(got);
    if (got > 0) {
        vVxDiagLog(DIAG_DISPLAY, "SegRecv: Response %d bytes", got);
        vVxDiagHex(DIAG_DISPLAY, f, static_cast<uint16_t>(got));
    }
    // The bytes already read are dropped; nothing of a short frame is stored.
    if (got < L) return vResult(SEG_SHORT_FRAME);
    const std::span<const uint8_t> frame(f, static_cast<size_t>(L));
    if (lSegCheckFrame(frame, lMode) != 0) return vResult(SEG_BAD_CHECK);

    // In frame-length mode this is the first lookup, so a missing database is reported only after
    // the frame has been read and checked.
    const int32_t iDbm = lFindDbm(static_cast<int32_t>(_lSegChannel));
    if (iDbm < 0) return vResult(SEG_NO_DBM);
    const int32_t lRtu = static_cast<int32_t>(_lSegRtuAddr);

    if (!bTyped) {
        if (!_pMsg) return vResult(SEG_SEND_FAILED);
        ModuleMessage& m = *_pMsg;
        WriteRequest w(m, MT_SEG_RECV_BYTES, _iMyMSQID, lRtu);
        w.bBlock(lFirst);
        // Each byte of the frame gets a point of its own, header and check included: a 12-byte
        // frame fills 12 addresses from lFirst.
        for (int32_t k = 0; k < L; ++k) w.bValue(uint32_t(f[k]));
        // A 12-byte frame asks for 4 x 12 + 40 = 88 bytes; the cap keeps long frames within one
        // message.
        const size_t uSize = w.uFinish(0, std::min<size_t>(4 * size_t(L) + 40, MSG_TEXT_MAX));
        if (uSize == 0) return vResult(SEG_SEND_FAILED);
        // Built once, on the first frame stored this way, and shared by later calls.
        static const ServerRules rules = [] {
            ServerRules r;
            r.bOnlyServer = true;
            r.uLogCode = DIAG_DISPLAY;
            r.sOtherQueue = "SegRecv Discarding MsgCmd(0x%x) from Que 0x%x";
            return r;
        }();
        vNoteActivity(WRITE_LINE, "SegRecv");
        const ssize_t n = lLibAsk(rules, m, iDbm, uSize);
        if (n == ASK_SEND_FAILED) return vResult(SEG_SEND_FAILED);
        if (bNoAnswer(m, n)) {
            vVxDiagLog(DIAG_STATUS, "SegRecv %d bytes ERROR from DBM Code=%d", iLogLen(n),
                       n < 0 ? 0 : m.received(static_cast<size_t>(n)).i32());
            return vResult(SEG_DBM_ERROR);
        }
        vVxDiagLog(DIAG_DUMP, "segrecv: SUCCESS %d bytes", L);
        return vResult(L);
    }

    // Typed: one write per point, no replies.
    const bool bLe = bSegLittleEndian(lMode);
    ModuleMessage& m = *pTyped;
    ByteReader r(frame);
    // The frame carries no types, so the widths come from aTypes in the same order; reading a
    // wrong width would shift every later point.
    for (int32_t i = 0; i < lPoints; ++i) {
        const uint32_t t = aTypes[i];
        const uint32_t b = uSegTypedBytes(t);
        WriteRequest w(m, MT_SEG_RECV_POINT, -1, lRtu);
        w.bBlock(lFirst + i);
        if (b == 1) {
            w.bValue(uint32_t(r.u8()));
        } else if (b == 2) {
            const uint16_t v = bLe ? r.u16() : r.u16be();
            // A signed value is extended to 32 bits before it is stored: 0xFFFE becomes -2 as
            // SINT16 but stays 65534 as UINT16.
            w.bValue(t == PT_SINT16 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))) : uint32_t(v));
        } else if (b == 4) {
            // A REAL32 passes through as its bit pattern; only the byte order is settled here.
            w.bValue(bLe ? r.u32() : r.u32be());
        } else {
            const std::span<const uint8_t> v = r.sView(b);
            if (v.size() == b) w.bPoint(v.data(), b);
        }
        const size_t uSize = w.uFinish();
        // A point whose bytes could not be read, or whose message could not be built, is left out
        // and the loop goes on.
        if (r.bOk() && uSize != 0) iLibSend(iDbm, m, uSize, true);
    }
    vResult(0);
}

// The counterpart of uspdef_segsend, with the same need for 8 bytes at pName.
UspRoutine uspdef_segrecv(char* pName) {
    std::strcpy(pName, "SEGRECV");
    return &USP_segrecv;
}

}  // namespace saltrune::plc
