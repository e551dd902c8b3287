// Write commands and raw pass-through of the Modbus master: a write finds the
// poll record that reads the same points and puts the values back in the same
// place and byte order; a pass-through hands a host's frame to the device and
// returns whatever comes back.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <span>
#include <sys/time.h>

#include "exchange_steps.hpp"
#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/wire.hpp"

namespace master {

namespace {

// Offsets below are the message's own (command word at 4, payload at 12).
constexpr size_t kPayload = 12;
constexpr size_t kValues = 24;                 // RtuWriteRequest values
constexpr size_t kPassData = 20;               // PassThruRequest bytes
constexpr size_t kValueRoom = MSG_PAYLOAD_MAX - (kValues - kPayload);
constexpr int kRefused = -1;                   // request not sent: it cannot be carried
constexpr int kPassBadCrc = -4;                // pass-through reply that failed its CRC (framing)

uint16_t uCode(const RtuNode* pRtu, uint16_t uLevel) {
    return static_cast<uint16_t>(pRtu->wDiagCategory | uLevel);
}

uint8_t* pAt(ModuleMessage* m, size_t off) { return m->abData + (off - kPayload); }

saltrune::ByteReader xReader(const ModuleMessage* m, size_t off) {
    saltrune::ByteReader rd(m->abData, MSG_PAYLOAD_MAX);
    rd.bSeek(off - kPayload);
    return rd;
}

void vSleepMs(int32_t lMs) {
    if (lMs <= 0) return;
    struct timespec ts = {lMs / 1000, static_cast<long>(lMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

struct PollRec {
    uint32_t uRegister;
    uint8_t bFormat;
    uint8_t bFormatHigh;
    int16_t wCount;
    int32_t lDbAddress;
};

int iRecordCount(const RtuNode* pRtu) {
    if (!pRtu->pPolls || pRtu->params.lPollBytes <= 0) return 0;
    return pRtu->params.lPollBytes / 16;
}

PollRec xRecord(const RtuNode* pRtu, int i) {
    saltrune::ByteReader rd(pRtu->pPolls + static_cast<size_t>(i) * 16, 16);
    PollRec r;
    r.uRegister = rd.u32();
    r.bFormat = rd.u8();
    r.bFormatHigh = rd.u8();
    r.wCount = rd.i16();
    r.lDbAddress = rd.i32();
    return r;
}

// A record of register bits (16 points per counted register).
bool bBitRecord(const ModbusVariant& v, const PollRec& q) {
    if (v.bBitsByHalfWord) {
        const int iHalf = q.bFormat | q.bFormatHigh << 8;
        return iHalf == 15 || iHalf == 16;
    }
    const int f = q.bFormat & 0x7F;
    return f == 15 || f == 16;
}

bool bTextFormat(int f) { return f == 1 || f == 2 || f == 13 || f == 14 || f == 17 || f == 18; }
int iTextBytes(int f) { return (f == 1 || f == 2) ? 8 : (f == 13 || f == 14) ? 16 : 32; }

// The bytes of a 32-bit value in the device order of formats 5 to 8
// (and their pair forms 9 to 12).
void vPut32(uint8_t* p, uint32_t v, int f) {
    const uint8_t H = static_cast<uint8_t>(v >> 24), L = static_cast<uint8_t>(v >> 16);
    const uint8_t h = static_cast<uint8_t>(v >> 8), l = static_cast<uint8_t>(v);
    switch ((f - 5) % 4) {
    case 0: p[0] = l; p[1] = h; p[2] = L; p[3] = H; break;   // 5, 9
    case 1: p[0] = h; p[1] = l; p[2] = H; p[3] = L; break;   // 6, 10
    case 2: p[0] = L; p[1] = H; p[2] = l; p[3] = h; break;   // 7, 11
    default: p[0] = H; p[1] = L; p[2] = h; p[3] = l; break;  // 8, 12
    }
}

int iFramedLength(const RtuNode* pRtu, int n) {
    return (pRtu->params.uFlags & RTUF_ASCII) ? 2 * n + 5 : n + 2;
}

// Checks the device's answer to a write: length and exception only.
int iCheckWriteReply(RtuNode* pRtu, int* piLen) {
    const int iLen = iRecvMsg(pRtu);
    if (piLen) *piLen = iLen;
    if (iLen < 1) return iRecvFailure(iLen);
    const int iShown = iLen < static_cast<int>(FRAME_SIZE) ? iLen : static_cast<int>(FRAME_SIZE);
    const bool bException = saltrune::modbus::bIsException(_pBfr[1]);
    if (iLen == 5 && bException) {
        const uint8_t bCode = _pBfr[2];
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Exception Response(%d), Len(%d)", bCode, iLen);
        vVxDiagHex(uCode(pRtu, DIAG_DUMP), _pBfr, static_cast<uint16_t>(iShown));
        if (bCode == saltrune::modbus::EXC_HARDWARE_WRITE)
            vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Failure writing to Hardware");
        return xVariant(pRtu).bExceptionIsData ? RESULT_DATA : iExceptionToResult(bCode);
    }
    if (iLen < 5 || bException) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Len(%d) received", iLen);
        vVxDiagHex(uCode(pRtu, DIAG_DUMP), _pBfr, static_cast<uint16_t>(iShown));
        return RESULT_DATA;
    }
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", iLen, iMsSincePoll());
    vVxDiagHex(uCode(pRtu, DIAG_DUMP), _pBfr, static_cast<uint16_t>(iShown));
    return 0;
}

}  // namespace

// ------------------------------------------------------------------ writes

namespace {

constexpr int kRange = 6;            // result of an item the device cannot hold or write
constexpr int kRegsMax = 123;        // registers of one write-multiple request
constexpr int kCoilsMax = 1968;      // coils of one write-multiple request
constexpr int kPairsMax = 61;        // 32-bit values of one request (122 registers)

// What a write command sends: one function over one item range, in parts
// of at most one request each.
struct WritePlan {
    int iFn = 0;
    int f = 0;                // data format of the values
    int64_t llAddr = 0;       // first protocol address (coil or register)
    int32_t lN = 0;
    int iBit = 0;             // register bits: position of the first bit
    int32_t lPerPart = 1;     // values per request
    int64_t llStep = 1;       // protocol addresses per value
    bool bBits = false;       // bits of registers: read, change, write back
    int32_t iParts() const { return (lN + lPerPart - 1) / lPerPart; }
};

bool bReadOnly(int64_t llItem) { return llItem > 10000 && llItem < 40001; }

// Registers one value of format f takes.
int64_t llRegsPerValue(int f) {
    if (f >= 9 && f <= 12) return 2;
    if (bTextFormat(f)) return iTextBytes(f) / 2;
    return 1;
}

// The plan of the RtuWriteRequest in _pMsg: 0, kRefused or kRange.
int iPlanWrite(RtuNode* pRtu, WritePlan& p) {
    saltrune::ByteReader rd = xReader(_pMsg, 16);
    const int32_t lA = rd.i32();
    const int32_t lN = rd.i32();
    if (lN < 1) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Write of %d points to RTU %d refused: bad count",
                   lN, static_cast<int>(pRtu->lAddress));
        return kRefused;
    }

    // The first record that reads these points decides item and format.
    const ModbusVariant& v = xVariant(pRtu);
    const int nRec = iRecordCount(pRtu);
    int64_t llLowest32 = v.llLowestStart;
    bool bFound = false;
    PollRec r{};
    int iFoundAt = 0;
    for (int i = 0; i < nRec; ++i) {
        const PollRec q = xRecord(pRtu, i);
        if (q.wCount < 0) continue;
        if (v.bWritePassOver) {
            saltrune::rtucfg::ModbusPollRecord full;
            saltrune::ByteReader rr(pRtu->pPolls + static_cast<size_t>(i) * 16, 16);
            if (full.bRead(rr) && v.bWritePassOver(full)) continue;
        }
        const int f = q.bFormat & 0x7F;
        const bool bRegBits = bBitRecord(v, q);
        const int64_t llSpan = static_cast<int64_t>(q.wCount) * (bRegBits ? 16 : 1);
        if (q.lDbAddress <= lA && static_cast<int64_t>(lA) + lN <= q.lDbAddress + llSpan) {
            r = q;
            bFound = true;
            iFoundAt = i;
            break;
        }
        const bool bLowers = v.bLowerAboveFour ? (f > 4 && !bRegBits) : (f >= 5 && f <= 12);
        if (bLowers && q.lDbAddress < llLowest32) llLowest32 = q.lDbAddress;
    }

    int f;
    int iFn;
    int64_t llItem;
    int64_t llOffset = 0;
    if (bFound) {
        llOffset = static_cast<int64_t>(lA) - r.lDbAddress;
        f = r.bFormat & 0x7F;
        if (v.bWriteLines)
            vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Found Poll[%d] Addr=%d", nRec - iFoundAt,
                       static_cast<int>(r.lDbAddress));
        if (bBitRecord(v, r)) {
            if (v.bWriteLines)
                vVxDiagLog(DIAG_DISPLAY, "Mapping Coil %d to HReg %d (%d)", static_cast<int>(lA),
                           static_cast<int>(r.uRegister), static_cast<int>(llOffset / 16));
        } else if (f == 15 || f == 16) {
            f = 4;  // a register of 16 bits where the half-word does not say bits
        }
        if (f == 15 || f == 16)
            llItem = static_cast<int64_t>(r.uRegister) + llOffset / 16;
        else if (r.bFormat == 0x80 && r.bFormatHigh == 0)
            llItem = static_cast<int64_t>(r.uRegister) - 40000 + llOffset;
        else
            llItem = static_cast<int64_t>(r.uRegister) + llOffset;
        if (f == 0)
            iFn = (lN == 1 && !(v.bMultiCoil && (pRtu->params.uFlags & RTUF_MULTI_COIL))) ? 5 : 15;
        else if (bTextFormat(f))
            iFn = 16;
        else
            iFn = (lN > 1 || f >= 5) ? 16 : 6;
    } else {
        llItem = lA;
        if (lA < llLowest32) {
            f = lA < 40001 ? 0 : 4;
            iFn = f == 0 ? (lN == 1 ? 5 : 15) : (lN == 1 ? 6 : 16);
        } else {
            f = 6;
            iFn = 16;
        }
        if (v.bWriteLines)
            vVxDiagLog(DIAG_DISPLAY, "No Poll. Format=%d Addr=%d", f, static_cast<int>(lA));
    }

    const size_t uValueSize = bTextFormat(f) ? static_cast<size_t>(iTextBytes(f)) : 4;
    if (static_cast<uint64_t>(lN) * uValueSize > kValueRoom) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR),
                   "Write of %d points to RTU %d refused: more than the message holds", lN,
                   static_cast<int>(pRtu->lAddress));
        return kRefused;
    }
    if (bReadOnly(llItem)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Write to read-only item %lld of RTU %d refused",
                   static_cast<long long>(llItem), static_cast<int>(pRtu->lAddress));
        return kRange;
    }

    p = WritePlan{};
    p.iFn = iFn;
    p.f = f;
    p.lN = lN;
    int64_t llSpan;  // protocol addresses the whole write covers
    if (iFn == 5 || iFn == 15) {
        p.llAddr = llItem - 1;
        p.lPerPart = kCoilsMax;
        llSpan = lN;
    } else {
        p.llAddr = llItem - 40001;
        // Pair formats hold two registers a point: point k sits at D + 2k, as the
        // poll reads it (RTUF_PAIR_OFFSET, which asked for this, changes nothing now).
        if (bFound && f >= 9 && f <= 12 && v.bPairOffset) p.llAddr += llOffset;
        if (f == 15 || f == 16) {
            p.bBits = true;
            p.iBit = static_cast<int>(llOffset % 16);
            if (v.bWriteLines)
                vVxDiagLog(DIAG_DISPLAY, "New Addr-%d Bit-%d", static_cast<int>(llItem), p.iBit);
            p.lPerPart = lN;
            llSpan = (p.iBit + static_cast<int64_t>(lN) + 15) / 16;
            if (llSpan > kRegsMax) {
                vVxDiagLog(uCode(pRtu, DIAG_ERROR),
                           "Write of %d points to RTU %d refused: too long for one request", lN,
                           static_cast<int>(pRtu->lAddress));
                return kRefused;
            }
        } else {
            p.llStep = llRegsPerValue(f);
            p.lPerPart = (f >= 5 && f <= 12) ? kPairsMax : static_cast<int32_t>(kRegsMax / p.llStep);
            llSpan = p.llStep * lN;
        }
    }
    if (p.llAddr < 0 || p.llAddr + llSpan - 1 > 0xFFFF) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Write of %d points at item %lld of RTU %d refused: out of range",
                   lN, static_cast<long long>(llItem), static_cast<int>(pRtu->lAddress));
        return kRange;
    }
    return 0;
}

int32_t lValueAt(int32_t k) {
    saltrune::ByteReader v = xReader(_pMsg, kValues);
    v.bSkip(static_cast<size_t>(k) * 4);
    return v.i32();
}

void vPutAddrQty(uint8_t* b, uint8_t bUnit, int iFn, int64_t llAddr, int64_t llQty) {
    b[0] = bUnit;
    b[1] = static_cast<uint8_t>(iFn);
    b[2] = static_cast<uint8_t>(llAddr >> 8);
    b[3] = static_cast<uint8_t>(llAddr);
    b[4] = static_cast<uint8_t>(llQty >> 8);
    b[5] = static_cast<uint8_t>(llQty);
}

// The request of one part at _pBfr; its length.
int iBuildPart(const RtuNode* pRtu, const WritePlan& p, int32_t lPart) {
    uint8_t* b = _pBfr;
    const uint8_t bUnit = static_cast<uint8_t>(pRtu->lAddress);
    const int32_t lFirst = lPart * p.lPerPart;
    const int32_t lSend = std::min(p.lPerPart, p.lN - lFirst);
    switch (p.iFn) {
    case 5:
        vPutAddrQty(b, bUnit, 5, p.llAddr, lValueAt(0) != 0 ? 0xFF00 : 0);
        return 6;
    case 6:
        vPutAddrQty(b, bUnit, 6, p.llAddr, static_cast<uint16_t>(lValueAt(0)));
        return 6;
    case 15: {
        const int iBytes = (lSend + 7) / 8;
        vPutAddrQty(b, bUnit, 15, p.llAddr + lFirst, lSend);
        b[6] = static_cast<uint8_t>(iBytes);
        std::memset(b + 7, 0, static_cast<size_t>(iBytes));
        for (int32_t k = 0; k < lSend; ++k)
            if (lValueAt(lFirst + k) != 0) b[7 + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        return 7 + iBytes;
    }
    default:
        break;
    }
    const int f = p.f;
    const int64_t llQty = (f >= 5 && f <= 8) ? lSend : p.llStep * lSend;
    // 32-bit registers carry four bytes for each counted register.
    const int64_t llBytes = (f >= 5 && f <= 8) ? 4 * llQty : 2 * llQty;
    uint8_t* d = b + 7;
    std::memset(d, 0, static_cast<size_t>(llBytes));
    if (f >= 5 && f <= 12) {
        for (int32_t k = 0; k < lSend; ++k) vPut32(d + 4 * k, static_cast<uint32_t>(lValueAt(lFirst + k)), f);
    } else if (bTextFormat(f)) {
        std::memcpy(d, pAt(_pMsg, kValues) + static_cast<size_t>(lFirst) * iTextBytes(f), static_cast<size_t>(llBytes));
        if (f == 2 || f == 14 || f == 18)
            for (int64_t k = 0; k + 1 < llBytes; k += 2) std::swap(d[k], d[k + 1]);
    } else {
        // 16-bit registers; format 3 puts the low byte first.
        for (int32_t k = 0; k < lSend; ++k) {
            const uint16_t w = static_cast<uint16_t>(lValueAt(lFirst + k));
            const uint8_t hi = static_cast<uint8_t>(w >> 8), lo = static_cast<uint8_t>(w);
            d[2 * k] = f == 3 ? lo : hi;
            d[2 * k + 1] = f == 3 ? hi : lo;
        }
    }
    vPutAddrQty(b, bUnit, 16, p.llAddr + p.llStep * lFirst, llQty);
    b[6] = static_cast<uint8_t>(llBytes);
    return 7 + static_cast<int>(llBytes);
}

// Frames and sends the n-byte request at _pBfr: 0, or a negative send result.
int iSendRequest(RtuNode* pRtu, int n) {
    if (n < 1 || iFramedLength(pRtu, n) > static_cast<int>(FRAME_SIZE)) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Write request of %d bytes to RTU %d refused: too long for one frame",
                   n, static_cast<int>(pRtu->lAddress));
        return kRefused;
    }
    pRtu->bLastFunction = _pBfr[1];
    const int iLen = iFrameRequest(pRtu, n);
    const int iRes = iSendMsg(pRtu, iLen);
    // A send that fails is never taken for a refusal: it is logged as a transmit time-out.
    return iRes < 0 ? (iRes == kRefused ? -2 : iRes) : 0;
}

// Bits of registers: the registers are read first and only the bits of the
// write are changed, then written back (function 6 for one register).
int iExchangeBits(RtuNode* pRtu, const WritePlan& p) {
    const int64_t llQty = (p.iBit + static_cast<int64_t>(p.lN) + 15) / 16;
    vPutAddrQty(_pBfr, static_cast<uint8_t>(pRtu->lAddress), 3, p.llAddr, llQty);
    if (const int r = iSendRequest(pRtu, 6); r < 0) return r;
    int iLen = 0;
    if (const int r = iCheckWriteReply(pRtu, &iLen); r != 0) return r;
    if (_pBfr[1] != 3 || _pBfr[2] != 2 * llQty || iLen < 5 + 2 * llQty) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Register read of RTU %d before a bit write: bad reply",
                   static_cast<int>(pRtu->lAddress));
        return 3;
    }
    uint8_t abRegs[2 * kRegsMax];
    std::memcpy(abRegs, _pBfr + 3, static_cast<size_t>(2 * llQty));
    for (int32_t k = 0; k < p.lN; ++k) {
        const int iPos = p.iBit + k;
        const int iReg = iPos / 16;
        const int iInReg = p.f == 15 ? iPos % 16 : 15 - iPos % 16;
        const uint16_t wMask = static_cast<uint16_t>(1u << iInReg);
        uint16_t w = static_cast<uint16_t>(abRegs[2 * iReg] << 8 | abRegs[2 * iReg + 1]);
        w = lValueAt(k) != 0 ? static_cast<uint16_t>(w | wMask) : static_cast<uint16_t>(w & ~wMask);
        abRegs[2 * iReg] = static_cast<uint8_t>(w >> 8);
        abRegs[2 * iReg + 1] = static_cast<uint8_t>(w);
    }
    int n;
    if (llQty == 1) {
        vPutAddrQty(_pBfr, static_cast<uint8_t>(pRtu->lAddress), 6, p.llAddr, abRegs[0] << 8 | abRegs[1]);
        n = 6;
    } else {
        vPutAddrQty(_pBfr, static_cast<uint8_t>(pRtu->lAddress), 16, p.llAddr, llQty);
        _pBfr[6] = static_cast<uint8_t>(2 * llQty);
        std::memcpy(_pBfr + 7, abRegs, static_cast<size_t>(2 * llQty));
        n = 7 + static_cast<int>(2 * llQty);
    }
    if (const int r = iSendRequest(pRtu, n); r < 0) return r;
    return iCheckWriteReply(pRtu, nullptr);
}

// One attempt at one part: 0, a negative send result, or a reply result.
int iExchangePart(RtuNode* pRtu, const WritePlan& p, int32_t lPart) {
    if (p.bBits) return iExchangeBits(pRtu, p);
    if (const int r = iSendRequest(pRtu, iBuildPart(pRtu, p, lPart)); r < 0) return r;
    return iCheckWriteReply(pRtu, nullptr);
}

}  // namespace

int iSendCmd(RtuNode* pRtu) {
    WritePlan p;
    if (const int r = iPlanWrite(pRtu, p); r != 0) return r == kRange ? kRefused : r;
    if (p.bBits) {
        const int64_t llQty = (p.iBit + static_cast<int64_t>(p.lN) + 15) / 16;
        vPutAddrQty(_pBfr, static_cast<uint8_t>(pRtu->lAddress), 3, p.llAddr, llQty);
        return iSendRequest(pRtu, 6);
    }
    return iSendRequest(pRtu, iBuildPart(pRtu, p, 0));
}

int ModCmd(RtuNode* pRtu) {
    // Every attempt sends all its values; a write is never cut short.
    _fRetryHalf = 0;
    WritePlan p;
    if (const int r = iPlanWrite(pRtu, p); r != 0) return r;
    const int32_t lTries = pRtu->params.lTries > 0 ? pRtu->params.lTries : 1;
    for (int32_t lPart = 0; lPart < p.iParts(); ++lPart) {
        if (lPart > 0) vSleepMs(pRtu->params.lDelay);
        int iRes = 0;
        for (int32_t t = 0; t < lTries; ++t) {
            iRes = iExchangePart(pRtu, p, lPart);
            if (iRes < 0) {
                if (iRes != kRefused) vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Command transmit timeout");
                return iRes;
            }
            if (iRes == 0) break;
            if (t + 1 < lTries) vSleepMs(pRtu->params.lDelay);
        }
        if (iRes != 0) return iRes;
    }
    return 0;
}

// ------------------------------------------------------------ pass-through

int iSendPass(RtuNode* pRtu) {
    const uint32_t uLen = xReader(_pMsg, 16).u32();
    std::memcpy(_pBfr, pAt(_pMsg, kPassData), uLen);
    _fPassingModbus = uLen == 8 && _pBfr[1] >= 1 && _pBfr[1] <= 6 &&
                      saltrune::modbus::bRtuCrcGood(std::span<const uint8_t>(_pBfr, 8));
    return iSendMsg(pRtu, static_cast<int>(uLen));
}

// The reply through the RTU's link into the message, at most 512 bytes.
int iRecvPass(RtuNode* pRtu) {
    int n = pRtu->pLink ? pRtu->pLink->iRecvPass(pRtu) : RECV_ERROR;
    if (n > static_cast<int>(FRAME_SIZE)) n = static_cast<int>(FRAME_SIZE);
    if (n > 0) std::memcpy(pAt(_pMsg, kPassData), _pBfr, static_cast<size_t>(n));
    return n;
}

int ModPass(RtuNode* pRtu) {
    const uint32_t uLen = xReader(_pMsg, 16).u32();
    if (uLen < 1 || uLen > FRAME_SIZE || uLen > uPassBytesHeld()) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Pass-thru of %u bytes to RTU %d refused", uLen,
                   static_cast<int>(pRtu->lAddress));
        return -1;
    }
    const int iSent = iSendPass(pRtu);
    if (iSent < 0) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Passthru transmit timeout thru RTU %d",
                   static_cast<int>(pRtu->lAddress));
        return iSent;
    }
    int iLen = iRecvPass(pRtu);

    uint8_t* pRep = pAt(_pMsg, kPassData);
    if (_fPassingModbus && iLen > 4) {
        using namespace saltrune::modbus;
        const uint8_t bFn = pRep[1];
        const FrameLen x = xReplyLength(std::span<const uint8_t>(pRep, static_cast<size_t>(iLen)), 0);
        // Only the replies a Modbus-mode request can get are cut to their frame.
        const bool bCut = bIsException(bFn) || (bFn >= FC_READ_COILS && bFn <= FC_WRITE_REGISTER);
        int iFrame = bCut && x.eState == LenState::Known ? static_cast<int>(x.uBytes) + 2 : iLen;
        // A short write echo is checked as it came.
        if ((bFn == FC_WRITE_COIL || bFn == FC_WRITE_REGISTER) && iLen <= 7) iFrame = iLen;
        if (iFrame <= iLen && bRtuCrcGood(std::span<const uint8_t>(pRep, static_cast<size_t>(iFrame)))) {
            iLen = iFrame;
        } else {
            vVxDiagLog(DIAG_DISPLAY, "CRC-16 FAILED on FULL VALIDATION of %d bytes", iFrame);
            vVxDiagHex(DIAG_DUMP, pRep, static_cast<uint16_t>(iLen));
            // A corrupt reply is a framing error, never a good empty one.
            iLen = kPassBadCrc;
        }
    }
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Received %d bytes in (%dmsec) [%s]", iLen, iMsSincePoll(),
               _fPassingModbus ? "Modbus" : "Generic");
    saltrune::ByteWriter w(_pMsg->abData, MSG_PAYLOAD_MAX);
    w.bSeek(16 - kPayload);
    w.u32(iLen < 1 ? 0xFFFFFFFFu : static_cast<uint32_t>(iLen));
    return iLen;
}

}  // namespace master
