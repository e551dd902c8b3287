// Protocol conversion for the outside Modbus converter: a point-style range of
// one RTU is turned into one Modbus request through the RTU's poll table, and
// the device's answer goes back in the reply, not into the point database.
// An RTU numbered 0 stands in for every unit that has no RTU of its own.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "exchange_steps.hpp"
#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/wire.hpp"

namespace master {

namespace {

// Message offsets count from the start of the message, and abData begins at offset 12. Code that
// indexes abData therefore subtracts kPayload first: the operation word at 24 is byte 12 of
// abData.
constexpr size_t kPayload = 12;
constexpr size_t kOpWord = 24;
constexpr size_t kItems = 36;
constexpr size_t kData = 40;
constexpr int kShortSize = 40;   // raised to 48 on the way out
constexpr int kMinSize = 48;
// These three codes travel in the same return value as record indexes (zero or more) and negative
// send results, so iProtConvert tells them apart by exact value.
constexpr int kNoRequest = -1000;  // nothing sent: no record, or nothing sensible to send
constexpr int kRefused = -1001;    // the request cannot be carried at all
constexpr int kRange = -1002;      // the item is read-only or outside the device's range
// Both limits come to 246 data bytes: 123 registers of two bytes, or 1968 coils at eight to a
// byte.
constexpr int64_t kWriteRegsMax = 123;
constexpr int64_t kWriteCoilsMax = 1968;

// A protocol address range of 0..65535.
bool bInRange(int64_t llAddr, int64_t llQty) { return llAddr >= 0 && llAddr + (llQty > 0 ? llQty : 1) - 1 <= 0xFFFF; }

// Four consecutive 32-bit words at message offsets 20 to 35. The low byte of lOp picks the
// operation, and the bits above it are left for the status that vAddStatus adds.
struct ConvRequest {
    int32_t lUnit;
    int32_t lOp;
    int32_t lA;
    int32_t lN;
};

// The fields used from a 16-byte poll record. The top bit of the format byte is masked off on
// reading, so iFormat stays within 0 to 127.
struct PollRec {
    uint32_t uRegister;
    int iFormat;
    int16_t wCount;
    int32_t lDbAddress;
};

uint16_t uCode(const RtuNode* pRtu, uint16_t uLevel) {
    return static_cast<uint16_t>(pRtu->wDiagCategory | uLevel);
}

// Decodes the message afresh on each call, so a call made after vAddStatus sees the changed
// operation word.
ConvRequest xRequest(const ModuleMessage* pMsg) {
    saltrune::ByteReader rd(pMsg->abData, MSG_PAYLOAD_MAX);
    rd.bSeek(20 - kPayload);
    ConvRequest q;
    q.lUnit = rd.i32();
    q.lOp = rd.i32();
    q.lA = rd.i32();
    q.lN = rd.i32();
    return q;
}

// The offset is the message's own and must be at least kPayload, because the subtraction is
// unsigned and would wrap.
void vPutWord(ModuleMessage* pMsg, size_t off, int32_t v) {
    saltrune::ByteWriter w(pMsg->abData, MSG_PAYLOAD_MAX);
    w.bSeek(off - kPayload);
    w.u32(static_cast<uint32_t>(v));
}

// The bits are added, not ORed, so a message may pass here once: adding 32 twice would read as 64.
// A read (operation 1) answered with exception code 2 becomes 1 + 64 + 512 = 577.
void vAddStatus(ModuleMessage* pMsg, int32_t lBits) {
    const ConvRequest q = xRequest(pMsg);
    vPutWord(pMsg, kOpWord, q.lOp + lBits);
    pMsg->uCmd |= MSG_ERROR;
}

// The first non-trigger record whose database range holds the whole request.
int iFindRecord(const RtuNode* pRtu, int32_t lA, int32_t lN, PollRec* pRec) {
    if (!pRtu->pPolls || pRtu->params.lPollBytes <= 0) return -1;
    // Division drops a trailing partial record: 40 bytes of table give two records.
    const int nRec = pRtu->params.lPollBytes / 16;
    for (int i = 0; i < nRec; ++i) {
        saltrune::ByteReader rd(pRtu->pPolls + static_cast<size_t>(i) * 16, 16);
        PollRec r;
        r.uRegister = rd.u32();
        r.iFormat = rd.u8() & 0x7F;
        rd.u8();
        r.wCount = rd.i16();
        r.lDbAddress = rd.i32();
        if (r.wCount < 0) continue;
        // The sum is taken in 64 bits so that a request near the top of the 32-bit range cannot
        // wrap into a match. A record at 100 with count 10 holds 5 points at 105 (110 <= 110) but
        // not 5 points at 106.
        if (r.lDbAddress <= lA && static_cast<int64_t>(lA) + lN <= static_cast<int64_t>(r.lDbAddress) + r.wCount) {
            *pRec = r;
            return i;
        }
    }
    return -1;
}

bool bTextFormat(int f) { return f == 1 || f == 2 || f == 13 || f == 14 || f == 17 || f == 18; }
// Falls through to 32 for every other format, so ask bTextFormat first.
int iTextBytes(int f) { return (f == 1 || f == 2) ? 8 : (f == 13 || f == 14) ? 16 : 32; }
bool bBitFormat(int f) { return f == 0 || f == 15 || f == 16; }

// Reply items a read of lN points produces.
int64_t llReplyItems(int f, int32_t lN) { return (f == 15 || f == 16) ? 16LL * lN : lN; }

int iSendFrame(RtuNode* pRtu, int n) {
    // ASCII framing sends each byte as two characters and adds a colon, two check characters and
    // CR LF; RTU framing adds a two-byte CRC. A 6-byte request becomes 17 or 8 bytes. The length
    // is tested before iFrameRequest runs, so an oversized request is never framed.
    const int iFramed = (pRtu->params.uFlags & RTUF_ASCII) ? 2 * n + 5 : n + 2;
    if (iFramed > static_cast<int>(FRAME_SIZE)) return kRefused;
    const int iLen = iFrameRequest(pRtu, n);
    const int iRes = iSendMsg(pRtu, iLen);
    return iRes < 0 ? iRes : 0;
}

// Common start of both builders: the record and the item it gives.
int iMatch(RtuNode* pRtu, const ConvRequest& q, PollRec* pRec, int64_t* pItem) {
    // The item is the record's register plus the distance of the request from the record's
    // database start: register 40101 at 100, asked for 105, gives item 40106. It is kept in 64
    // bits so that the range checks of the callers see the true value.
    const int idx = iFindRecord(pRtu, q.lA, q.lN, pRec);
    if (idx < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "No matching Poll found at %d for %d", q.lA, q.lN);
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Scan %d not a Poll", idx);
        return kNoRequest;
    }
    vVxDiagLog(DIAG_DISPLAY, "Found Poll %d matching at %d for %d", idx, q.lA, q.lN);
    if (pRtu->lAddress == 0) vVxDiagLog(DIAG_DISPLAY, "Using Default Config RTU-0");
    *pItem = static_cast<int64_t>(pRec->uRegister) + (static_cast<int64_t>(q.lA) - pRec->lDbAddress);
    return idx;
}

// Writes address and quantity high byte first and cuts both to 16 bits without a word, so the
// callers check the range beforehand.
void vPutHeader(uint8_t* b, uint8_t bUnit, int iFn, int64_t llAddr, int64_t llQty) {
    const uint16_t wAddr = static_cast<uint16_t>(llAddr);
    const uint16_t wQty = static_cast<uint16_t>(llQty);
    b[0] = bUnit;
    b[1] = static_cast<uint8_t>(iFn);
    b[2] = static_cast<uint8_t>(wAddr >> 8);
    b[3] = static_cast<uint8_t>(wAddr);
    b[4] = static_cast<uint8_t>(wQty >> 8);
    b[5] = static_cast<uint8_t>(wQty);
}

// Takes formats 5 to 12; the remainder lets 9 to 12 share the orders of 5 to 8. The value
// 0x11223344 goes out as 44 33 22 11 for format 5, 33 44 11 22 for 6, 22 11 44 33 for 7 and 11 22
// 33 44 for 8. iModConvRecv undoes the same orders on a read.
void vPut32(uint8_t* p, uint32_t v, int f) {
    const uint8_t H = static_cast<uint8_t>(v >> 24), L = static_cast<uint8_t>(v >> 16);
    const uint8_t h = static_cast<uint8_t>(v >> 8), l = static_cast<uint8_t>(v);
    switch ((f - 5) % 4) {
    case 0: p[0] = l; p[1] = h; p[2] = L; p[3] = H; break;
    case 1: p[0] = h; p[1] = l; p[2] = H; p[3] = L; break;
    case 2: p[0] = L; p[1] = H; p[2] = l; p[3] = h; break;
    default: p[0] = H; p[1] = L; p[2] = h; p[3] = l; break;
    }
}

}  // namespace

// Sends the request and returns the index of the matching record, which iModConvRecv needs to
// decode the answer; a negative result means there is no answer to wait for.
int iModConvertRead(RtuNode* pRtu, ModuleMessage* pMsg) {
    const ConvRequest q = xRequest(pMsg);
    PollRec r{};
    int64_t llItem = 0;
    const int idx = iMatch(pRtu, q, &r, &llItem);
    if (idx < 0) return idx;

    // Formats 9 to 12 spread one point over two registers, so 10 points ask for 20 registers.
    const int64_t llQty = (r.iFormat >= 9 && r.iFormat <= 12) ? 2LL * q.lN : q.lN;
    // The room is worked out before sending, because the reply is filled in place later. A point
    // takes 32 bytes as text, 64 as a register of bits (16 items of 4 bytes) and 4 otherwise: 10
    // points of format 15 need 52 + 640 = 692 bytes.
    const int64_t llRoom = bTextFormat(r.iFormat) ? 52 + 32LL * q.lN : 52 + 4 * llReplyItems(r.iFormat, q.lN);
    if (llQty > 0xFFFF || llRoom > static_cast<int64_t>(MSG_TEXT_MAX)) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "ProtConvert read of %d points at %d refused: reply too long",
                   q.lN, q.lA);
        return kRefused;
    }

    // The item number selects the table and loses that table's base: 40106 becomes register
    // address 105, and 10001 becomes input address 0. Item 0 gives -1, which bInRange turns down.
    const int64_t llAddr = llItem <= 10000 ? llItem - 1 : llItem <= 30000 ? llItem - 10001 : llItem <= 40000 ? llItem - 30001
                                                                                                : llItem - 40001;
    if (r.lDbAddress != 0 && !bInRange(llAddr, llQty)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ProtConvert read of item %lld refused: out of range",
                   static_cast<long long>(llItem));
        return kRange;
    }

    uint8_t* b = _pBfr;
    const uint8_t bUnit = static_cast<uint8_t>(q.lUnit);
    int n = 6;
    int iFn;
    // A record at database address 0 is read with function 7, whose request is just unit and
    // function. That is why the range check above passes it by: no address or quantity is sent.
    if (r.lDbAddress == 0) {
        iFn = 7;
        b[0] = bUnit;
        b[1] = 7;
        n = 2;
    } else if (llItem <= 10000) {
        iFn = 1;
        vPutHeader(b, bUnit, iFn, llItem - 1, llQty);
    } else if (llItem <= 30000) {
        iFn = 2;
        vPutHeader(b, bUnit, iFn, llItem - 10001, llQty);
    } else if (llItem <= 40000) {
        iFn = 4;
        vPutHeader(b, bUnit, iFn, llItem - 30001, llQty);
    } else {
        iFn = 3;
        vPutHeader(b, bUnit, iFn, llItem - 40001, llQty);
    }
    // Kept for iModConvRecv, which must know the function to find the data in the answer.
    pRtu->bLastFunction = static_cast<uint8_t>(iFn);
    const int iRes = iSendFrame(pRtu, n);
    return iRes < 0 ? iRes : idx;
}

int iModConvertWrite(RtuNode* pRtu, ModuleMessage* pMsg) {
    const ConvRequest q = xRequest(pMsg);
    PollRec r{};
    int64_t llItem = 0;
    const int idx = iMatch(pRtu, q, &r, &llItem);
    if (idx < 0) return idx;

    // Each value takes a full 32-bit word in the message, whatever its size on the device. This
    // check keeps lValue within the payload for every index below lN.
    if (static_cast<int64_t>(kData - kPayload) + 4LL * q.lN > static_cast<int64_t>(MSG_PAYLOAD_MAX)) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "ProtConvert write of %d points at %d refused: more than the message holds",
                   q.lN, q.lA);
        return kRefused;
    }
    saltrune::ByteReader vals(pMsg->abData, MSG_PAYLOAD_MAX);
    vals.bSeek(kData - kPayload);
    // Works on a copy of the reader, so values can be fetched by index without moving the shared
    // position.
    auto lValue = [&](int32_t k) {
        saltrune::ByteReader v = vals;
        v.bSkip(static_cast<size_t>(k) * 4);
        return v.i32();
    };

    uint8_t* b = _pBfr;
    const uint8_t bUnit = static_cast<uint8_t>(q.lUnit);
    int n;
    int iFn;
    // Items 10001 to 40000 are the two input tables; coils lie below them and holding registers
    // above.
    if (llItem > 10000 && llItem < 40001) {
        // Inputs and input registers cannot be written.
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ProtConvert write to read-only item %lld refused",
                   static_cast<long long>(llItem));
        return kRange;
    }
    if (llItem > 10000) {
        const int f = r.iFormat;
        int64_t llQty;
        int iPer;
        if (f == 3 || f == 4) {
            llQty = q.lN;
            iPer = 2;
        } else if (f >= 5 && f <= 12) {
            // Formats 5 to 8 count one register for each four-byte value, formats 9 to 12 count
            // two. Ten values are 40 data bytes either way, but the quantity sent is 10 or 20.
            llQty = f <= 8 ? q.lN : 2LL * q.lN;
            iPer = 4;
        } else {
            // Text formats and register bits end here. With kNoRequest the caller still gets a
            // reply, marked with status 32, instead of an error return.
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ProtConvert write of format %d refused", f);
            return kNoRequest;
        }
        const int64_t llBytes = static_cast<int64_t>(iPer) * q.lN;
        // The byte count has to fit the single byte b[6]. Together the two limits allow 123 values
        // of formats 3 and 4, 63 of formats 5 to 8 (252 bytes) and 61 of formats 9 to 12 (122
        // registers).
        if (llBytes > 255 || llQty > kWriteRegsMax) {
            vVxDiagLog(uCode(pRtu, DIAG_ERROR), "ProtConvert write of %d points at %d refused: too long for one request",
                       q.lN, q.lA);
            return kRefused;
        }
        if (!bInRange(llItem - 40001, llQty)) {
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ProtConvert write of item %lld refused: out of range",
                       static_cast<long long>(llItem));
            return kRange;
        }
        iFn = 16;
        vPutHeader(b, bUnit, iFn, llItem - 40001, llQty);
        b[6] = static_cast<uint8_t>(llBytes);
        uint8_t* d = b + 7;
        for (int32_t k = 0; k < q.lN; ++k) {
            const uint32_t v = static_cast<uint32_t>(lValue(k));
            if (iPer == 4) {
                vPut32(d + 4 * k, v, f);
            } else {
                const uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
                // Just the low 16 bits of the value are sent: 0x1234 goes out as 34 12 for format
                // 3 and as 12 34 for format 4.
                d[2 * k] = f == 3 ? lo : hi;
                d[2 * k + 1] = f == 3 ? hi : lo;
            }
        }
        n = 7 + static_cast<int>(llBytes);
    } else {
        // Rounds up to whole bytes, so 10 coils take 2.
        const int64_t llBytes = (static_cast<int64_t>(q.lN) + 7) / 8;
        if (llBytes > 255 || q.lN > kWriteCoilsMax) {
            vVxDiagLog(uCode(pRtu, DIAG_ERROR), "ProtConvert write of %d points at %d refused: too long for one request",
                       q.lN, q.lA);
            return kRefused;
        }
        if (!bInRange(llItem - 1, q.lN)) {
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ProtConvert write of item %lld refused: out of range",
                       static_cast<long long>(llItem));
            return kRange;
        }
        iFn = 15;
        vPutHeader(b, bUnit, iFn, llItem - 1, q.lN);
        b[6] = static_cast<uint8_t>(llBytes);
        // The loop below only sets bits, so bytes left in the shared buffer by an earlier exchange
        // must be cleared first. Coils fill each byte from its lowest bit, and any nonzero value
        // counts as on: value 9 lands in bit 1 of b[8].
        std::memset(b + 7, 0, static_cast<size_t>(llBytes));
        for (int32_t k = 0; k < q.lN; ++k)
            if (lValue(k) != 0) b[7 + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        n = 7 + static_cast<int>(llBytes);
    }
    pRtu->bLastFunction = static_cast<uint8_t>(iFn);
    const int iRes = iSendFrame(pRtu, n);
    // iSendFrame turns down an oversized frame without logging it, so the refusal is recorded
    // here.
    if (iRes == kRefused)
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "ProtConvert write of %d points at %d refused: too long for one request",
                   q.lN, q.lA);
    return iRes < 0 ? iRes : idx;
}

// Waits for the answer and fills the message in place. It returns a reply size in every case; a
// failed exchange shows up as status bits in the operation word. iIndex is the record index after
// a read and -1 after a write.
int iModConvRecv(RtuNode* pRtu, int iIndex, ModuleMessage* pMsg) {
    const ConvRequest q = xRequest(pMsg);
    const int iLen = iRecvMsg(pRtu);
    // Clamped because iLen can be negative or exceed the buffer, and the dump takes an unsigned
    // 16-bit length.
    const uint16_t uShown = static_cast<uint16_t>(std::clamp(iLen, 0, static_cast<int>(FRAME_SIZE)));
    const bool bException = iLen >= 2 && saltrune::modbus::bIsException(_pBfr[1]);
    if (iLen < 5 || bException) {
        // A length of exactly 5 can get into this branch only as an exception, since the other way
        // in needs fewer than 5 bytes. Byte 2 is then the exception code, and code 2 adds 64 + 512
        // = 576.
        if (iLen == 5) {
            vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Exception Response(%d), Len(%d)", _pBfr[2], iLen);
            vVxDiagHex(uCode(pRtu, DIAG_DUMP), _pBfr, uShown);
            vAddStatus(pMsg, 64 + 256 * _pBfr[2]);
        } else if (iLen <= 0) {
            // Nothing arrived: the same status iProtConvert gives when no request was sent.
            vAddStatus(pMsg, 32);
        } else {
            vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Len(%d) received", iLen);
            vVxDiagHex(uCode(pRtu, DIAG_DUMP), _pBfr, uShown);
            // Covers fragments and exceptions of unexpected length. Byte 2 is used only if it was
            // received; otherwise the code part is 0.
            vAddStatus(pMsg, 64 + 256 * (iLen >= 3 ? _pBfr[2] : 0));
        }
        return kShortSize;
    }
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "%d-Received %d bytes in (%dmsec)", iIndex, iLen, iMsSincePoll());
    vVxDiagHex(uCode(pRtu, DIAG_DUMP), _pBfr, uShown);
    // A write is finished here: the answer was long enough and no exception, so the operation word
    // stays as it came.
    if (iIndex < 0) return kShortSize;

    PollRec r{};
    // The search is repeated to get the record's format. If it no longer gives the index the
    // request was built from, the data is not decoded.
    if (iFindRecord(pRtu, q.lA, q.lN, &r) != iIndex) return kShortSize;
    const int f = r.iFormat;

    // The reply's data, bounded by what arrived (the two check bytes excluded).
    uint8_t abData[256] = {};
    int iBc;
    // A function 7 answer has no byte count; its one data byte sits where the count would be.
    if (pRtu->bLastFunction == 7) {
        abData[0] = _pBfr[2];
        iBc = 1;
    } else {
        // Five bytes of the answer are unit, function, count and the two check bytes. An answer of
        // 9 bytes that claims 10 data bytes thus yields 4. The count is one byte, so abData is
        // large enough for it.
        iBc = std::min<int>(_pBfr[2], iLen - 5);
        std::memcpy(abData, _pBfr + 3, static_cast<size_t>(iBc));
    }

    saltrune::ByteWriter w(pMsg->abData, MSG_PAYLOAD_MAX);
    w.bSeek(kData - kPayload);
    int64_t llItems = 0;
    int iSize;
    if (bBitFormat(f)) {
        const int64_t llBits = llReplyItems(f, q.lN);
        vVxDiagLog(DIAG_DISPLAY, "Forwarding %lld Booleans", static_cast<long long>(llBits));
        // Format 15 numbers bits from the lowest bit of the register, which arrives high byte
        // first, so each pair is swapped before the bits are taken. A register of 0x0001 gives 1
        // as its first item in format 15 and as its sixteenth in format 16.
        if (f == 15)
            for (int k = 0; k + 1 < iBc && k / 2 < q.lN; k += 2) std::swap(abData[k], abData[k + 1]);
        for (int64_t k = 0; k < llBits; ++k) {
            const int64_t byte = k / 8;
            const int iBit = f == 16 ? 7 - static_cast<int>(k % 8) : static_cast<int>(k % 8);
            // Bits beyond the received data are sent as 0, so every requested item is written.
            w.u32(byte < iBc ? (abData[byte] >> iBit) & 1u : 0u);
        }
        llItems = llBits;
        iSize = 52 + 4 * q.lN;
    } else if (f == 3 || f == 4) {
        vVxDiagLog(DIAG_DISPLAY, "Forwarding %d/%d Int16s", iBc / 2, q.lN);
        // Takes the smaller of what arrived and what was asked, so an answer longer than requested
        // cannot overfill the reply.
        llItems = std::min<int64_t>(iBc / 2, q.lN);
        for (int64_t k = 0; k < llItems; ++k) {
            const uint8_t a = abData[2 * k], c = abData[2 * k + 1];
            // Values are widened without a sign: FF FF arrives in the reply as 65535, not -1.
            w.u32(f == 3 ? static_cast<uint32_t>(a | (c << 8)) : static_cast<uint32_t>((a << 8) | c));
        }
        iSize = 52 + 4 * q.lN;
    } else if (bTextFormat(f)) {
        const int iPer = iTextBytes(f);
        vVxDiagLog(DIAG_DISPLAY, iPer == 8 ? "Forwarding %d/%d String8" : iPer == 16 ? "Forwarding %d/%d String16"
                                                                                      : "Forwarding %d/%d String32",
                   iBc / iPer, q.lN);
        llItems = std::min<int64_t>(iBc / iPer, q.lN);
        for (int64_t k = 0; k < llItems; ++k) {
            // Each string gets a zero-padded 32-byte slot whatever its length on the device, so an
            // 8-byte string is followed by 24 zeros. A string that fills all 32 bytes has no
            // terminator.
            uint8_t abSlot[32] = {};
            std::memcpy(abSlot, abData + k * iPer, static_cast<size_t>(iPer));
            if (f == 2 || f == 14 || f == 18)
                for (int j = 0; j + 1 < iPer; j += 2) std::swap(abSlot[j], abSlot[j + 1]);
            w.bBytes(abSlot, sizeof abSlot);
        }
        iSize = 52 + 32 * q.lN;
        vVxDiagLog(DIAG_DISPLAY, "%d STR32, lMsgSize=%d", static_cast<int>(llItems), iSize);
    } else if (f == 5 || f == 6 || f == 9 || f == 10) {
        llItems = std::min<int64_t>(iBc / 4, q.lN);
        vPutWord(pMsg, kItems, static_cast<int32_t>(llItems));
        vVxDiagLog(DIAG_DISPLAY, "Forwarding %d/%d Little-32", static_cast<int>(llItems), q.lN);
        for (int64_t k = 0; k < llItems; ++k) {
            uint8_t* p = abData + 4 * k;
            // Leaves the bytes lowest first: format 5 arrives that way, while format 6 needs each
            // pair swapped, turning 33 44 11 22 into 44 33 22 11.
            if (f == 6 || f == 10) {
                std::swap(p[0], p[1]);
                std::swap(p[2], p[3]);
            }
            w.bBytes(p, 4);
        }
        iSize = 52 + 4 * q.lN;
    } else {
        vVxDiagLog(DIAG_DISPLAY, "%d Big Endian Bytes", iBc);
        llItems = std::min<int64_t>(iBc / 4, q.lN);
        vVxDiagLog(DIAG_DISPLAY, "Forwarding %d BigE32", static_cast<int>(llItems));
        const bool bHL = f == 8 || f == 12;
        for (int64_t k = 0; k < llItems; ++k) {
            // Formats 8 and 12 arrive highest byte first. The others reaching this branch are read
            // with the bytes of each register swapped, so 22 11 44 33 becomes 0x11223344.
            const uint8_t* p = abData + 4 * k;
            const uint32_t v = bHL ? (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]
                                   : (static_cast<uint32_t>(p[1]) << 24) | (p[0] << 16) | (p[3] << 8) | p[2];
            w.u32(v);
        }
        iSize = 52 + 4 * q.lN;
    }
    // Two zero words close the data. The 52 bytes allowed in llRoom cover the 40 ahead of the data
    // and these 8.
    w.u32(0);
    w.u32(0);
    return iSize;
}

// Runs one conversion from lookup to reply and returns the reply size, or a negative error when
// the request is refused outright. The message is both input and output.
int iProtConvert(ModuleMessage* pMsg) {
    const ConvRequest q = xRequest(pMsg);
    RtuNode* pRtu = pFindRtu(static_cast<uint16_t>(q.lUnit));
    if (!pRtu) pRtu = pFindRtu(0);
    if (!pRtu) {
        vVxDiagLog(DIAG_ERROR, "ProtCvrt failed, RTU %d not configured", static_cast<int>(static_cast<uint16_t>(q.lUnit)));
        return -ERR_NOT_FOUND;
    }
    pMsg->uCmd |= MSG_REPLY;
    const int iOp = q.lOp & 0xFF;
    // Other operations return before the unit address is touched and before anything is sent.
    if (iOp != 1 && iOp != 2) return 16;
    // The builders and decoders rely on at least one point; the range test in iFindRecord would
    // let a negative count through.
    if (q.lN < 1) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "ProtConvert of %d points at %d refused", q.lN, q.lA);
        return -ERR_INVALID;
    }

    // The receivers match a reply against the node's unit address; a template
    // RTU answers for the unit that was asked.
    const int32_t lOwnAddress = pRtu->lAddress;
    const uint8_t bUnit = static_cast<uint8_t>(q.lUnit);
    // Replaces only the low byte, so an RTU with address 0 asked for unit 7 temporarily has
    // address 7. Every way out below has to put lOwnAddress back, or later lookups and polls would
    // see the borrowed address.
    if (static_cast<uint8_t>(lOwnAddress) != bUnit)
        pRtu->lAddress = static_cast<int32_t>((static_cast<uint32_t>(lOwnAddress) & ~0xFFu) | bUnit);

    int iSize;
    int idx;
    if (iOp == 1) {
        vVxDiagLog(DIAG_DISPLAY, "ProtConvert Read");
        idx = iModConvertRead(pRtu, pMsg);
        vVxDiagLog(DIAG_DISPLAY, "%d Returned from ConvertRead, calling ConvRecv", idx);
    } else {
        vVxDiagLog(DIAG_DISPLAY, "ProtConvert Write");
        idx = iModConvertWrite(pRtu, pMsg);
        vVxDiagLog(DIAG_DISPLAY, "%d Returned from ConvertWrite, calling ConvRecv", idx);
    }
    if (idx >= 0) {
        // The -1 for a write makes iModConvRecv stop after checking the answer, without looking
        // for data.
        iSize = iModConvRecv(pRtu, iOp == 1 ? idx : -1, pMsg);
    } else if (idx == kNoRequest) {
        vAddStatus(pMsg, 32);
        iSize = kShortSize;
    } else if (idx == kRefused) {
        // This return and the one for kRange skip the common exit, so each restores the address
        // itself.
        pRtu->lAddress = lOwnAddress;
        return -ERR_INVALID;
    } else if (idx == kRange) {
        pRtu->lAddress = lOwnAddress;
        return -ERR_NOT_FOUND;
    } else {
        iSize = kShortSize;  // not sent: answered without status bits
    }
    pRtu->lAddress = lOwnAddress;

    if (iSize < kMinSize) iSize = kMinSize;
    vVxDiagLog(DIAG_DISPLAY, "Sending %d bytes to MSQID=%d", iSize, pMsg->iReplyId);
    return iSize;
}

}  // namespace master
