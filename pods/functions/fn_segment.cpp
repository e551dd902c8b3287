// Pod functions: satellite segments. "SgmntSend" packs registers of the
// running RTU into one frame and writes it to a serial port; "SegmtRecv"
// receives a frame, checks it and writes the values back.
#include "fn_segment.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "fn_rtu_control.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "pod_serial.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/files/uff_format.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace seg {

// False for a type with no frame size or a value shorter than that size. Multi-byte values are
// reversed for high byte first: 78 56 34 12 goes out as 12 34 56 78. Sizes from 32 up are copied
// in their own order. The turning buffer holds 8 bytes, so a type with a frame size of 9 to 31
// must not come here with bMsbFirst set.
bool bPackValue(ByteWriter& w, uint32_t uType, const uint8_t* pValue, size_t uValueLen, bool bMsbFirst) {
    const size_t n = uFrameSize(uType);
    if (n == 0 || uValueLen < n) return false;
    if (n == 1 || n >= 32 || !bMsbFirst) return w.bBytes(pValue, n);
    uint8_t ab[8];
    std::reverse_copy(pValue, pValue + n, ab);
    return w.bBytes(ab, n);
}

// The sum is kept modulo 65536: 300 bytes of 255 add up to 76500 and give 10964.
uint16_t uByteSum(const uint8_t* p, size_t n) {
    uint32_t u = 0;
    for (size_t k = 0; k < n; ++k) u += p[k];
    return static_cast<uint16_t>(u);
}

namespace {
// 0x1234 is stored as 12 34 with bMsbFirst and as 34 12 without. uGet16 is the reverse and must
// change with it.
void vPut16(uint8_t (&ab)[2], uint16_t u, bool bMsbFirst) {
    ab[bMsbFirst ? 1 : 0] = static_cast<uint8_t>(u);
    ab[bMsbFirst ? 0 : 1] = static_cast<uint8_t>(u >> 8);
}
uint16_t uGet16(const uint8_t* p, bool bMsbFirst) {
    return bMsbFirst ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
}  // namespace

// The low byte of the option picks the sum (1, 2) or the CRC (3, 4). On false ab is not set and
// the caller must append nothing. The numbers differ from those of eRecvCheck: a frame sent with
// 3, a CRC with its low byte first, is checked there with 2.
bool bSendCheck(int32_t lOption, const uint8_t* p, size_t n, uint8_t (&ab)[2]) {
    switch (lOption & 0xFF) {
    case 1:
    case 2: vPut16(ab, uByteSum(p, n), (lOption & 0xFF) == 2); return true;
    case 3:
    case 4: vPut16(ab, CrcKestrow::uCompute(p, n), lOption == 4); return true;
    default: return false;
    }
}

SegCheck eRecvCheck(int32_t lOption, bool bMsbFirst, const uint8_t* p, size_t n, uint16_t* puComputed,
                    uint16_t* puReceived) {
    // 1 is the byte sum in the frame's own byte order, 2 the CRC with its low byte first, 3 the
    // CRC with its high byte first. Other options check nothing and leave the two outputs unset.
    if (lOption < 1 || lOption > 3) return SegCheck::None;
    // Without two bytes there is no check value to compare, and n - 2 would wrap round to a huge
    // length.
    if (n < 2) return SegCheck::Failed;
    const size_t k = n - 2;
    const uint16_t uComputed = lOption == 1 ? uByteSum(p, k) : CrcKestrow::uCompute(p, k);
    const uint16_t uReceived = uGet16(p + k, lOption == 1 ? bMsbFirst : lOption == 3);
    if (puComputed) *puComputed = uComputed;
    if (puReceived) *puReceived = uReceived;
    return uComputed == uReceived ? SegCheck::Passed : SegCheck::Failed;
}

// pOut must hold uValueWidth bytes of the type, and at least 4 for the short types. It is cleared
// first, so a value narrower than its register leaves zeros behind it. On false nothing is written
// to pOut.
bool bUnpackValue(ByteReader& r, uint32_t uType, bool bMsbFirst, uint8_t* pOut) {
    const size_t n = uFrameSize(uType);
    if (n == 0) return false;
    uint8_t ab[256] = {};
    if (!r.bBytes(ab, n)) return false;
    const size_t uWidth = uValueWidth(uType);
    std::memset(pOut, 0, uWidth);
    if (n <= 2) {
        // A 1- or 2-byte value becomes the unsigned 32-bit value.
        const uint32_t u = n == 1 ? ab[0] : uGet16(ab, bMsbFirst);
        // No sign is carried over: a byte FF becomes 255, and a 2-byte FFFE becomes 65534.
        ByteWriter(pOut, 4).u32(u);
    } else if (n <= 8 && bMsbFirst) {
        // Undoes the turning in bPackValue. Longer values are copied as they came.
        std::reverse_copy(ab, ab + n, pOut);
    } else {
        std::memcpy(pOut, ab, n);
    }
    return true;
}

}  // namespace seg

namespace {

using namespace seg;

constexpr uint8_t FN_SEG_SEND = 21, FN_SEG_RECV = 55;

// A LONG-64 slot 0 counts as its low 32 bits, the operand too.
bool bIntegerSource() {
    PodStack& s = _xStack;
    if (s.fLastType == PT_LONG64) {
        // The cut can change the meaning of slot 0: 4294967296 becomes 0, which both callers take
        // as not enabled.
        vPutInt(0, static_cast<int32_t>(s.aLStack[0]));
        vPutInt(SLOT_OPERAND, static_cast<int32_t>(s.aLStack[SLOT_OPERAND]));
    }
    // Looked at after the conversion, so a converted 64-bit value passes as an integer here.
    return s.fLastType == PT_SINT32;
}

// A block of configuration words: 0, -2 not sent, -3 no or an error answer.
int32_t lReadBlock(PodRun& run, int32_t* pl, int32_t lCount, const char* sWho) {
    // The operand is the address of the block, and pl must hold lCount values. The answer comes
    // into run.pMsg, which the callers use again for their next read, so the words are copied out
    // to pl.
    ModuleMessage& m = *run.pMsg;
    const ssize_t n = rtu_ctl::lPodReadRaw(run, _xStack.alStack[SLOT_OPERAND], lCount, m);
    if (n == POD_READ_SEND) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "%s(%d) Could not msgsnd(): %m", sWho, run.uRow);
        return -2;
    }
    if (n < 0 || !rtu_ctl::bRawWords(m, n, pl, static_cast<size_t>(lCount))) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "%s(%d) Could not msgrcv(%d): %m", sWho, run.uRow,
                                 n < 0 ? m.iWord0() : 0);
        return -3;
    }
    return 0;
}

// Reads its block, then the registers the block names, packs them, adds the check and writes the
// frame. Slot 0 ends as the frame length with its check, or as a negative code: -7 wrong type, -2
// and -3 for either read not sent or not answered, -4 registers refused, -5 a type that cannot be
// packed, -6 port not open. The block read gives -3 for a refusal too.
PodEnd eSegmentSend(PodRun& run) {
    PodStack& s = _xStack;
    if (!bIntegerSource()) {
        vVxDiagLog(DIAG_STATUS, "POD_SEGSEND(%d) Stack Type not Integer %d", run.uRow, s.fLastType);
        vPutInt(0, -7);
        return PodEnd::Store;
    }
    if (s.alStack[0] == 0) return PodEnd::Store;
    int32_t w[5] = {};
    if (const int32_t e = lReadBlock(run, w, 5, "POD_SEGSEND")) {
        vPutInt(0, e);
        return PodEnd::Store;
    }
    PodSegmentSendBlock b{w[0], w[1], w[2], w[3], w[4]};
    // The count is taken as a signed 16-bit value, here and again as the limit of the walk below.
    // The two must stay alike, or the walk would expect another number of items than was asked
    // for.
    const ssize_t n = lPodReadTyped(run, b.lFirst, static_cast<int16_t>(b.lCount & 0xFFFF));
    if (n == POD_READ_SEND) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_SEGSEND(%d) Could not msgsnd(): %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    if (n == POD_READ_RECV) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_SEGSEND(%d) Could not msgrcv(%d): %m", run.uRow, 0);
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    if (n < 0) {
        vVxDiagLog(DIAG_STATUS, "POD_SEGSEND(%d) DBM Err(%d) @ %d", run.uRow,
                   bRefused(*run.pMsg) ? run.pMsg->iWord0() : -1, b.lFirst);
        vPutInt(0, -4);
        return PodEnd::Store;
    }
    // The frame is never longer than the items it comes from.
    std::vector<uint8_t> frame(static_cast<size_t>(n) + 2);
    // The two bytes beyond the answer's length are room for the check, which is stored through
    // frame and not through this writer.
    ByteWriter fw(frame.data(), frame.size());
    ByteReader r = run.pMsg->received(static_cast<size_t>(n));
    r.bSkip(DbmReadRequest::SIZE);
    uint32_t uBadType = 0;
    bool bBad = false;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        // One value that cannot be packed stops the walk and drops the whole frame. Leaving it out
        // would shift the values behind it, and the receiver splits the frame by position alone.
        if (!bPackValue(fw, it.uType(), it.value.data(), it.value.size(), b.bMsbFirst())) {
            bBad = true;
            uBadType = it.uType();
            return false;
        }
        return true;
    }, nullptr, static_cast<size_t>(std::max<int32_t>(0, static_cast<int16_t>(b.lCount & 0xFFFF))));
    if (bBad) {
        vVxDiagLog(DIAG_STATUS, "POD_SEGSEND(%d) Unsupported Type(%d)", run.uRow, static_cast<int>(uBadType));
        vPutInt(0, -5);
        return PodEnd::Store;
    }
    size_t uLen = fw.uPos();
    uint8_t ab[2];
    // The check covers the values only, so it is computed before its own two bytes are appended
    // and uLen grows.
    if (bSendCheck(b.lCheck, frame.data(), uLen, ab)) {
        frame[uLen] = ab[0];
        frame[uLen + 1] = ab[1];
        if ((b.lCheck & 0xFF) >= 3)
            vVxDiagLog(DIAG_STATUS, "CkSumOpt=%d for %d Bytes (%04x)", b.lCheck, static_cast<int>(uLen + 2),
                       CrcKestrow::uCompute(frame.data(), uLen));
        uLen += 2;
    }
    const int h = wVirOpenAsync(b.iPort());
    if (h <= 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_SEGSEND(%d) Could not open COM-%d", run.uRow, b.iPort());
        vPutInt(0, -6);
        return PodEnd::Store;
    }
    // The write's own result is not looked at: the frame went or it did not.
    ssize_t k;
    // A signal that arrives before anything is written makes the write fail with EINTR; only then
    // is it repeated.
    do {
        k = ::write(h, frame.data(), uLen);
    } while (k < 0 && errno == EINTR);
    if (run.pPod && run.pPod->wPace) vVxDiagLog(DIAG_STATUS, "POD_SEGSEND(%d) Wrote %d", run.uRow, static_cast<int>(uLen));
    vVxDiagHex(DIAG_DUMP, frame.data(), static_cast<uint16_t>(uLen));
    vPutInt(0, static_cast<int32_t>(uLen));
    return PodEnd::Store;
}

// Up to uWant bytes into p: the first within lFirstMs, each next within
// lNextMs; the count received.
size_t uReceiveFrame(int h, uint8_t* p, size_t uWant, int32_t lFirstMs, int32_t lNextMs, uint32_t uRow) {
    size_t n = 0;
    while (n < uWant) {
        const int64_t llMs = static_cast<int64_t>(n == 0 ? lFirstMs : lNextMs) + 1;
        pollfd pf{h, POLLIN, 0};
        const int r = ::poll(&pf, 1, static_cast<int>(std::clamp<int64_t>(llMs, 0, INT32_MAX)));
        if (r < 0 || (r > 0 && (pf.revents & POLLNVAL))) {
            saltrune::vDiagLogEach(DIAG_STATUS, "POD_SEGRECV(%d) select() %m", uRow);
            break;
        }
        // Silence for the whole wait ends the frame. Bytes are read singly so that the time
        // between them starts anew with each one.
        if (r == 0) break;
        // A line that reports a byte and gives none has ended.
        if (lVxRead(h, p + n, 1) != 1) break;
        ++n;
    }
    return n;
}

// The registers to be filled are read first, only for their types: these give the length to wait
// for and the way to split the frame. Slot 0 ends as the bytes received or a negative code: -1
// wrong type, -2 no port, no count or a read not sent, -3 a read not answered, -4 port not open,
// -5 nothing received, -6 too many registers or a failed check, -10 frame too long.
PodEnd eSegmentRecv(PodRun& run) {
    PodStack& s = _xStack;
    if (!bIntegerSource()) {
        vVxDiagLog(DIAG_STATUS, "POD_SEGRECV(%d) Not Integer Parameter? %d", run.uRow, s.fLastType);
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    if (s.alStack[0] == 0) return PodEnd::Store;
    int32_t w[7] = {};
    if (const int32_t e = lReadBlock(run, w, 7, "POD_SEGRECV")) {
        vPutInt(0, e);
        return PodEnd::Store;
    }
    const PodSegmentRecvBlock b{w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
    if (b.lCount == 0 || b.iPort() == 0) {
        vVxDiagLog(DIAG_STATUS, "POD_SEGRECV(%d) Port=%d? Count=%d?", run.uRow, b.iPort(), b.lCount);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    // auType below has room for this many entries and no more.
    if (b.lCount > SEG_MAX_REGISTERS) {
        vVxDiagLog(DIAG_STATUS, "POD_SEGRECV(%d) Count=%d above %d", run.uRow, b.lCount, SEG_MAX_REGISTERS);
        vPutInt(0, -6);
        return PodEnd::Store;
    }
    const ssize_t n = lPodReadTyped(run, b.lFirst, b.lCount);
    if (n == POD_READ_SEND) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_SEGRECV(%d) Could not msgsnd(): %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    if (n < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_SEGRECV(%d) Could not msgrcv(%d): %m", run.uRow,
                                 run.pMsg->iWord0());
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    uint32_t auType[SEG_MAX_REGISTERS] = {};
    // The two check bytes are counted in from the start: three 4-byte registers with a check make
    // 14 bytes to wait for.
    size_t uItems = 0, uExpect = b.lCheck != 0 ? 2 : 0;
    ByteReader r = run.pMsg->received(static_cast<size_t>(n));
    r.bSkip(DbmReadRequest::SIZE);
    eWalkReadTyped(r, [&](const TypedItem& it) {
        const size_t z = uFrameSize(it.uType());
        if (z == 0)
            vVxDiagLog(DIAG_STATUS, "POD_SEGRECV(%d) RegType=%d/%d/%d? 0x%x", run.uRow, static_cast<int>(it.uType()),
                       static_cast<int>(uItems), b.lCount, it.uDescriptor);
        uExpect += z;
        // A type without a frame size is stored as well. The index in auType is also the
        // register's distance from lFirst, so a gap would send later values to the wrong
        // registers.
        auType[uItems++] = it.uType();
        return true;
    }, nullptr, static_cast<size_t>(b.lCount));
    // Tested before the port is opened, so no bytes are taken from the line for a frame that
    // cannot be handled.
    if (uExpect > SEG_FRAME_MAX) {
        vVxDiagLog(DIAG_STATUS, "POD_SEGRECV(%d) Requires over 1024 bytes (%d)?", run.uRow, static_cast<int>(uExpect));
        vPutInt(0, -10);
        return PodEnd::Store;
    }
    const int h = wVirOpenAsync(b.iPort());
    if (h <= 0) {
        vPutInt(0, -4);
        return PodEnd::Store;
    }
    uint8_t area[SEG_RECV_AREA] = {};  // a frame cut short unpacks as zeros
    const size_t uGot = uReceiveFrame(h, area, uExpect, b.lFirstWaitMs, b.lNextWaitMs, run.uRow);
    if (uGot == 0) {
        vPutInt(0, -5);
        return PodEnd::Store;
    }
    uint16_t uComputed = 0, uReceived = 0;
    // The check runs over the bytes that came, not those expected. In a frame cut short the last
    // two received are therefore taken as its check value.
    const SegCheck e = eRecvCheck(b.lCheck, b.bMsbFirst(), area, uGot, &uComputed, &uReceived);
    if (b.lCheck == 1 && e == SegCheck::Failed)
        vVxDiagLog(DIAG_STATUS, "POD_SEGRECV(%d) ChSum=%x / %x", run.uRow, uComputed, uReceived);
    if (b.lCheck == 2 || b.lCheck == 3)
        vVxDiagLog(DIAG_STATUS, "CkSumOpt=0x%X for %d Bytes (%04x/%04x)", b.lCheck, static_cast<int>(uGot), uComputed,
                   uReceived);
    if (e == SegCheck::Failed) {
        vPutInt(0, -6);
        return PodEnd::Store;
    }
    // The reader covers the whole cleared area and not just uGot bytes. Without a check, registers
    // beyond the end of a short frame are thus unpacked as 0 instead of failing.
    ByteReader fr(area, sizeof area);
    // Without a positive result field in the row the values are unpacked but not written, and the
    // pod gets only the byte count.
    const bool bWrite = run.row.lResult() > 0;
    const int32_t iRtu = run.pRtu ? run.pRtu->lAddress : 0;
    for (size_t k = 0; k < uItems; ++k) {
        uint8_t value[256];
        // An unknown type returns before it reads, so the frame position stays right for the next
        // register and this one keeps its value.
        if (!bUnpackValue(fr, auType[k], b.bMsbFirst(), value)) {
            vVxDiagLog(DIAG_STATUS, "POD_SEGRECV(%d) Invalid Type=%d?", run.uRow, static_cast<int>(auType[k]));
            continue;  // no bytes in the frame, nothing written
        }
        if (!bWrite) continue;
        ModuleMessage& m = *run.pMsg;
        // Each register gets its own write at lFirst plus k, so skipping one does not move the
        // others.
        WriteRequest q(m, MT_POD_DBM, -1, iRtu);
        q.bBlock(b.lFirst + static_cast<int32_t>(k));
        q.bPoint(value, uValueWidth(auType[k]));
        const size_t uSend = q.uFinish();
        if (uSend) xPodExchange().iTellWithin(m, _iDbmMSQID, uSend);
    }
    vPutInt(0, static_cast<int32_t>(uGot));
    return PodEnd::Store;
}

}  // namespace

// The function numbers index the table directly, so t needs at least 56 entries.
void vAddSegmentFunctions(PodFunction* t) {
    t[FN_SEG_SEND] = eSegmentSend;
    t[FN_SEG_RECV] = eSegmentRecv;
}

}  // namespace saltrune::pod
