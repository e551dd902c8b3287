// S7Poller's typed writes: the poll that covers the written address gives
// the PLC area, DB and start byte; the values go in S7 byte order by the
// point's type. A write no poll covers is stored in the point database.
#include <algorithm>
#include <cstring>

#include "s7_poller.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace master::s7p {

namespace {

using namespace saltrune::dbm;  // the point types

// Takes one write command from the shared message, finds the configured poll it falls under and
// sends it to the PLC, or to the point database when no poll matches. Series5Cmd is the entry: it
// checks the configured tries, runs iSendCmd once and logs the outcome. iSendCmd settles poll,
// area and point type before it asks for a connection, then handles bits, one string, or values
// packed by bPackWrite. Outgoing multi-byte data is built in the shared buffer _pBfr. After an
// exchange, its result goes to vExchangeEnded before the port is given back.
uint16_t uCat(const RtuNode* p) { return p->wDiagCategory; }

// The poll whose points include the address; its index, or -1.
int iCoveringPoll(const RtuNode* pRtu, uint32_t uAddress, cfg::PollRecord& out) {
    // Polls are tried in index order and the first match wins, so of two overlapping polls the
    // lower index takes the write. Formats up to FMT_WORD32 cover a range: first address 40001
    // with count 10 covers 40001 to 40010. Other formats match at their first address only. The
    // out record is written only on a match.
    const size_t n = uPollCount(pRtu);
    for (size_t i = 0; i < n; ++i) {
        cfg::PollRecord rec;
        if (!bPollRecord(pRtu, i, rec) || rec.wArea == ITEM_LOG_RANGE) continue;
        if (rec.uPointAddress > uAddress) continue;
        const int16_t iCount = static_cast<int16_t>(rec.wCount);
        // The sum is done in 64 bits, so a high address cannot wrap. A count of 0 or below covers
        // no range, but the equality test below still accepts the poll's own first address.
        if (rec.wType <= FMT_WORD32 && static_cast<int64_t>(uAddress) < static_cast<int64_t>(rec.uPointAddress) + iCount) {
            out = rec;
            return static_cast<int>(i);
        }
        if (rec.uPointAddress == uAddress) {
            out = rec;
            return static_cast<int>(i);
        }
    }
    return -1;
}

dave::daveConnection* pReady(RtuNode* pRtu) {
    // On null the caller owes nothing: an unconnected connection has its port handed back here. On
    // non-null the caller must hand the port back, which it does through PortHeld.
    dave::daveConnection* dc = pWriteConnection(pRtu);
    if (dc && !dc->connected) {
        vWritePortBack(pRtu);
        return nullptr;
    }
    return dc;
}

// A serial write holds its port from its connection to its end.
struct PortHeld {
    // Create this only after pReady gave a connection, otherwise the port could be handed back
    // twice. From then on each return, early refusals included, releases it.
    RtuNode* p;
    ~PortHeld() { vWritePortBack(p); }
};

void vExchangeEnded(RtuNode* pRtu, int r) { vWriteEnded(pRtu, r); }

uint32_t uWord(const uint8_t* p) {
    // Copied with memcpy because the value may lie unaligned in a byte buffer; the result is in
    // host byte order.
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Converts count values from the message into big-endian bytes in pOut and reports where in the
// area they start and how long they are. It sends nothing. False means the type, count, offset,
// input size, room or start byte does not allow the write, and the caller must not send.
bool bPackWrite(uint16_t wType, int32_t lOffset, int32_t lStart, const uint8_t* pValues, size_t uHave, int32_t lCount,
                uint8_t* pOut, size_t uRoom, WriteBytes& out) {
    if (lCount <= 0 || lOffset < 0) return false;
    const size_t n = static_cast<size_t>(lCount);
    // Input slots are 4 bytes wide even for 8- and 16-bit types, and 8 bytes for 64-bit types. The
    // output width is the space one value takes in the PLC; 24-bit types take 4 bytes there.
    size_t uWidthIn = 4, uWidthOut = 0;
    switch (wType) {
    case PT_NULL:
    case PT_SINT8:
    case PT_UINT8: uWidthOut = 1; break;
    case PT_SINT16:
    case PT_UINT16: uWidthOut = 2; break;
    case PT_SINT24:
    case PT_UINT24:
    case PT_SINT32:
    case PT_UINT32:
    case PT_REAL32: uWidthOut = 4; break;
    case PT_REAL64:
    case PT_LONG64:
    case PT_ULONG64: uWidthIn = uWidthOut = 8; break;
    default: return false;
    }
    // Dividing the sizes instead of multiplying n keeps a huge count from overflowing the check.
    // It also means a count larger than the values supplied is refused, not shortened.
    if (n > uHave / uWidthIn || n > uRoom / uWidthOut) return false;
    // The offset counts points, so it is scaled by the output width: start 10, offset 3 and 4-byte
    // values give byte 22. The 64-bit sum keeps a large offset from wrapping before the limit is
    // tested.
    const int64_t lByte = static_cast<int64_t>(lStart) + static_cast<int64_t>(uWidthOut) * lOffset;
    if (lByte > 0xFFFF) return false;
    saltrune::ByteWriter w(pOut, uRoom);
    saltrune::ByteReader r(pValues, n * uWidthIn);
    for (size_t i = 0; i < n; ++i) {
        if (uWidthIn == 8) {
            w.u64be(r.u64());
            continue;
        }
        // Narrow types keep the low bytes of the slot, so 0x1234 written as an 8-bit point sends
        // 0x34. A REAL32 passes through as its bit pattern, with no numeric conversion.
        const uint32_t v = r.u32();
        if (uWidthOut == 1)
            w.u8(static_cast<uint8_t>(v));
        else if (uWidthOut == 2)
            w.u16be(static_cast<uint16_t>(v));
        else
            w.u32be(v);
    }
    out.iByte = static_cast<int>(lByte);
    out.iLen = static_cast<int>(w.uPos());
    out.bBits = false;
    return w.bOk() && r.bOk();
}

namespace {

int iSendCmd(RtuNode* pRtu) {
    const uint16_t cat = uCat(pRtu);
    // The address is at data byte 4, the count at byte 8 and the values start at byte 12. uHave is
    // the number of value bytes that arrived, held at 0 for short requests so the unsigned
    // subtraction cannot wrap. The count is only what the request claims, so each branch compares
    // it with uHave.
    const size_t uHave = ModuleMessage::uHave(_uRequestLen) > 12 ? ModuleMessage::uHave(_uRequestLen) - 12 : 0;
    saltrune::ByteReader rq(_pMsg->abData + 4, 8);
    const int32_t lAddress = rq.i32();
    const int32_t lCount = rq.i32();
    uint8_t* pValues = _pMsg->abData + 12;
    if (lCount <= 0) return RESULT_RANGE;
    cfg::PollRecord rec;
    const int iPoll = iCoveringPoll(pRtu, static_cast<uint32_t>(lAddress), rec);
    if (iPoll < 0) {
        const uint16_t wType = uGetDataType(pRtu, lAddress, nullptr);
        vStoreValues(pRtu, lAddress, wType, pValues, uHave, lCount);
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "WARNING: No matching RTDB Poll for %d", static_cast<int>(lAddress));
        return RESULT_GOOD;
    }
    const char* sArea = sItemName(rec.wArea);
    if (rec.wType <= FMT_WORD32)
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "RTU Write Area=%s @%d/%d <0x%x>", sArea, static_cast<int>(lAddress),
                   static_cast<int>(rec.uPointAddress), uHave >= 4 ? uWord(pValues) : 0u);
    else
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "RTU Write String Cmd=%s @%d <%.*s>", sArea, static_cast<int>(lAddress),
                   static_cast<int>(std::min<size_t>(uHave, 32)), reinterpret_cast<const char*>(pValues));
    // This is the type of the addressed point and picks the encoding below; rec.wType is the
    // poll's format and served only to match the address and choose the log text.
    const uint16_t wType = uGetDataType(pRtu, lAddress, nullptr);
    vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "RTDB Type=%d @:%d by %d", wType, static_cast<int>(lAddress),
               static_cast<int>(lCount));
    const int iArea = iWriteArea(rec.wArea);
    if (iArea < 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "ERROR: no writable S7 area for %s @%d", sArea, static_cast<int>(lAddress));
        return RESULT_RANGE;
    }
    // Never negative, because iCoveringPoll skips polls that start above the address. It counts
    // points from the poll's first one; each branch turns it into bytes or bits itself.
    const int32_t lOff = lAddress - static_cast<int32_t>(rec.uPointAddress);
    const int iDb = rec.wGroup;
    const int iStart = rec.wOffset;
    if (wType == PT_STRING32 || wType == PT_UTF_STRING || wType == PT_EVENTS) {
        // These point types have no S7 form here: refused rather than
        // answered as written.
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "ERROR: point type %d @%d cannot be written to %s:%d", wType,
                   static_cast<int>(lAddress), sArea, iDb);
        return RESULT_RANGE;
    }
    dave::daveConnection* dc = pReady(pRtu);
    if (!dc) {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "ERROR: no S7 connection to RTU %d for the write", pRtu->lAddress);
        return RESULT_NOT_SENT;
    }
    const PortHeld held{pRtu};
    int r = 0;
    if (wType == PT_BOOLEAN) {
        // Each Boolean takes a 4-byte slot. Unlike bPackWrite, this shortens the run to the values
        // that arrived and refuses only when there is none.
        const size_t n = std::min<size_t>(static_cast<size_t>(lCount), uHave / 4);
        if (n == 0) return RESULT_RANGE;
        // Eight points share a byte, lowest bit first: start 20 and offset 11 give byte 21, bit 3.
        const int iByte = iStart + lOff / 8;
        const int iBit = lOff % 8;
        if (n == 1) {
            const uint32_t v = uWord(pValues) ? 1u : 0u;
            // Any nonzero value counts as set. It is reduced to 1 in the message itself because
            // vStoreValues below stores these same bytes.
            std::memcpy(pValues, &v, 4);
            r = v ? dave::daveSetBit(dc, iArea, iDb, iByte, iBit) : dave::daveClrBit(dc, iArea, iDb, iByte, iBit);
            if (r == 0)
                vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Success writing Bit %d to %s:%d", static_cast<int>(lAddress),
                           sArea, iDb);
            else
                vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "NoDave WriteBit Error %d", r);
        } else {
            // Counts the bytes the run touches, including the bits before it in the first byte: 10
            // bits from bit 3 need (10 + 3 + 7) / 8 = 2 bytes.
            const size_t uLen = (n + static_cast<size_t>(iBit) + 7) / 8;
            if (uLen > 128) return RESULT_RANGE;
            // The bytes at either end hold bits outside the run: read them first.
            r = dave::daveReadBytes(dc, iArea, iDb, iByte, static_cast<int>(uLen), _pBfr);
            // A failed read skips the write, since the neighbouring bits would be unknown; r keeps
            // the read's error for the report below.
            if (r == 0) {
                for (size_t i = 0; i < n; ++i) {
                    const size_t b = static_cast<size_t>(iBit) + i;
                    const uint8_t mask = static_cast<uint8_t>(1u << (b % 8));
                    if (uWord(pValues + 4 * i))
                        _pBfr[b / 8] |= mask;
                    else
                        _pBfr[b / 8] &= static_cast<uint8_t>(~mask);
                }
                r = dave::daveWriteBytes(dc, iArea, iDb, iByte, static_cast<int>(uLen), _pBfr);
                vVxDiagHex(uRtuDiag(cat, DIAG_DUMP), _pBfr, static_cast<uint16_t>(uLen));
            }
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "WriteBits=%d Offset=%d Length=%d", r, iByte, static_cast<int>(uLen * 8));
            if (r != 0) vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "NoDave WriteBit Error %d", r);
        }
        vExchangeEnded(pRtu, r);
        if (r != 0) return RESULT_NOT_SENT;
        // The database follows the PLC only once the PLC took the bits.
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Mimic BOOLEAN Data @%d (e.g. %d)", static_cast<int>(lAddress),
                   static_cast<int>(uWord(pValues)));
        // Stores n values, not lCount, so a shortened run does not read past the values that
        // arrived.
        vStoreValues(pRtu, lAddress, PT_BOOLEAN, pValues, n * 4, static_cast<int32_t>(n));
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Saved Booleans @ %d to RTDB", static_cast<int>(lAddress));
        return RESULT_GOOD;
    }
    if (wType == PT_STRING256) {
        if (lCount != 1) vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "WARNING: Limiting One STRING-256 from %d", static_cast<int>(lCount));
        const size_t uText = std::min<size_t>(uHave, 256);
        const size_t uStrlen = strnlen(reinterpret_cast<const char*>(pValues), uText);
        const int16_t iPollCount = static_cast<int16_t>(rec.wCount);
        // L is the text length plus one for a closing zero, limited by a positive poll count and
        // then to 255. "hello" gives L = 6: length byte 5, five characters and a zero, 7 bytes
        // sent.
        size_t L = uStrlen + 1;
        if (iPollCount > 0 && L > static_cast<size_t>(iPollCount)) L = static_cast<size_t>(iPollCount);
        if (L == 0 || L > 255) L = std::min<size_t>(uStrlen + 1, 255);
        _pBfr[0] = static_cast<uint8_t>(L - 1);
        std::memset(_pBfr + 1, 0, L);
        std::memcpy(_pBfr + 1, pValues, std::min(L, uStrlen));
        // An S7 string starts with its maximum length, then its current length. The write begins
        // at the second byte, so the PLC's maximum length stays as it is.
        const int iByte = iStart + 256 * lOff + 1;
        r = dave::daveWriteBytes(dc, iArea, iDb, iByte, static_cast<int>(L + 1), _pBfr);
        vVxDiagHex(uRtuDiag(cat, DIAG_DUMP), _pBfr, static_cast<uint16_t>(L + 1));
        if (r != 0)
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "ERROR: Writing STRING-256 (%d bytes) @%d to %s:%d:%d",
                       static_cast<int>(L), static_cast<int>(lAddress), sArea, iDb, iByte - 1);
    } else {
        WriteBytes wb;
        if (!bPackWrite(wType, lOff, iStart, pValues, uHave, lCount, _pBfr, WORK_BUFFER, wb)) {
            vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "ERROR: %d values of type %d @%d do not fit one write",
                       static_cast<int>(lCount), wType, static_cast<int>(lAddress));
            return RESULT_RANGE;
        }
        // This flag affects only the log; the write to timers or counters still goes ahead. The
        // comparisons after it rely on the point type numbers rising with width.
        const bool bTc = rec.wArea == ITEM_TIMERS || rec.wArea == ITEM_COUNTERS;
        if (bTc && wType != PT_UINT8 && wType != PT_SINT8 && wType != PT_NULL && wType != PT_UINT16 && wType != PT_SINT16)
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Not certain if writing to TIMER/CNTRs correctly");
        else if (wType <= PT_UINT8)
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Write %d CHARs ", static_cast<int>(lCount));
        else if (wType <= PT_UINT16)
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Write %d SHORT-INT ", static_cast<int>(lCount));
        else if (wType <= PT_REAL32)
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Write %d LONG/IEEE ", static_cast<int>(lCount));
        else
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Write %d LONG-64/IEEE-64 ", static_cast<int>(lCount));
        r = dave::daveWriteBytes(dc, iArea, iDb, wb.iByte, wb.iLen, _pBfr);
        vVxDiagHex(uRtuDiag(cat, DIAG_DUMP), _pBfr, static_cast<uint16_t>(wb.iLen));
        if (r != 0) {
            if (wType <= PT_UINT8)
                vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "ERROR: Writing %d Bytes @%d to %s:%d:%d", static_cast<int>(lCount),
                           static_cast<int>(lAddress), sArea, iDb, wb.iByte);
            else if (wType <= PT_UINT16)
                vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "ERROR: Writing %d Words @%d to %s:%d:%d (davItm=%d/%d)",
                           static_cast<int>(lCount), static_cast<int>(lAddress), sArea, iDb, wb.iByte, iArea, 132);
            else
                vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "ERROR: Writing %d DblWords @%d to %s:%d:%d",
                           static_cast<int>(lCount), static_cast<int>(lAddress), sArea, iDb, wb.iByte);
        }
    }
    // Both the string and the packed values end here. Unlike the Boolean branch, neither stores
    // its values in the point database.
    vExchangeEnded(pRtu, r);
    return r == 0 ? RESULT_GOOD : RESULT_NOT_SENT;
}

}  // namespace

int Series5Cmd(RtuNode* pRtu) {
    // The number of tries only permits or blocks the write here; iSendCmd is not repeated.
    if (pRtu->params.lTries <= 0) {
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "Write to RTU %d: no tries configured", pRtu->lAddress);
        return RESULT_NOT_SENT;
    }
    const HeaderKeep keep;
    const int r = iSendCmd(pRtu);
    // Restored before the result is examined, so success and every kind of failure leave through
    // the same restored state.
    keep.vRestore();
    if (r == RESULT_NOT_SENT) {
        vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_STATUS), "Command transmit timeout");
        return r;
    }
    if (r != RESULT_GOOD) return r;
    vVxDiagLog(uRtuDiag(uCat(pRtu), DIAG_DISPLAY), "Received Cmd-ACK bytes in (%dmsec)", iMsSincePoll());
    return RESULT_GOOD;
}

}  // namespace master::s7p
