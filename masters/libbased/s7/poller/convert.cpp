// S7Poller's reply conversion: the PLC's answer (area bytes, timers and
// counters, SZL texts, the clock) into point values, stored with one
// CMD_WRITE_DATA whose acknowledgement is the try's result.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "s7_poller.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace master::s7p {

namespace {

using saltrune::ByteReader;
using saltrune::ByteWriter;

// One text (at most 32 bytes, ending at a NUL or the answer's end) in a zeroed 32-byte value.
bool bText32(ByteWriter& w, std::span<const uint8_t> a, size_t off) {
    // An offset at or past the answer's end leaves the value all zeros, but it is still written
    // and counted, so the texts after it keep their points. A text of the full 32 bytes has no NUL
    // behind it.
    char s[32] = {};
    for (size_t i = 0; i < 32 && off + i < a.size() && a[off + i]; ++i) s[i] = static_cast<char>(a[off + i]);
    return w.bBytes(s, sizeof s);
}

// Writes s zero-padded to exactly uWidth bytes, cutting a longer text. uWidth must not exceed the
// 256 bytes of ab.
bool bTextValue(ByteWriter& w, const char* s, size_t uWidth) {
    uint8_t ab[256] = {};
    const size_t n = std::min(std::strlen(s), uWidth);
    std::memcpy(ab, s, n);
    return w.bBytes(ab, uWidth);
}

// Every loop here ends at the first value that the answer cannot supply or w cannot take, so a
// short answer stores its leading values and lValues counts just those.
void vAreaValues(const ConvertIn& in, ByteWriter& w, ConvertOut& out) {
    ByteReader r(in.answer);
    const int32_t n = in.iCount > 0 ? in.iCount : 0;
    // Below this address each point is one bit, whatever wFormat says.
    if (in.uPoint < BIT_POINTS_BELOW) {
        for (int32_t i = 0; i < n; ++i) {
            const size_t uByte = static_cast<size_t>(i) / 8;
            if (uByte >= in.answer.size()) break;
            // Bits count from the lowest of each byte: i = 10 is bit 2 of byte 1.
            if (!w.i32((in.answer[uByte] >> (i % 8)) & 1)) break;
            ++out.lValues;
        }
        return;
    }
    switch (in.wFormat) {
    case FMT_BITS_BYTES:
    case FMT_WORD16:
    case FMT_WORD32:
        for (int32_t i = 0; i < n; ++i) {
            // Values are big-endian and widened without a sign: the word FF FE is stored as 65534.
            const uint32_t v = in.wFormat == FMT_BITS_BYTES ? r.u8() : in.wFormat == FMT_WORD16 ? r.u16be() : r.u32be();
            // The reader is checked before the write, so a value read past the answer's end is
            // never stored.
            if (!r.bOk() || !w.u32(v)) break;
            ++out.lValues;
        }
        break;
    case FMT_VALUE64:
        for (int32_t i = 0; i < n; ++i) {
            const uint64_t v = r.u64be();
            if (!r.bOk() || !w.u64(v)) break;
            ++out.lValues;
        }
        break;
    // The answer opens with two length bytes: 0A 03 41 42 43 is a text of 3 characters, "ABC", in
    // a string that may hold 10.
    case FMT_STRING: {
        r.u8();  // maximum length
        const uint8_t len = r.u8();
        if (!r.bOk()) break;
        out.iStringLen = len;
        out.bStringLenDiffers = len != n;
        // len is at most 255, so the zeroed buffer always keeps a NUL at its end.
        uint8_t ab[256] = {};
        // The PLC's length byte may promise more than was read, so the copy stops at what the
        // answer still holds.
        const size_t k = std::min<size_t>(len, r.uLeft());
        r.bBytes(ab, k);
        if (in.wFirstType == saltrune::dbm::PT_STRING256) {
            if (w.bBytes(ab, 256)) out.lValues = 1;
        } else if (in.wFirstType == saltrune::dbm::PT_STRING32) {
            // The poll count, not the text's length, sets how many 32-byte points are filled: 32
            // gives 1, 33 gives 2, and 0 still gives 1. The loop's limit of 8 keeps within the 256
            // bytes of ab.
            const int32_t nPoints = n > 0 ? (n - 1) / 32 + 1 : 1;
            for (int32_t i = 0; i < nPoints && i < 8; ++i) {
                if (!w.bBytes(ab + 32 * i, 32)) break;
                ++out.lValues;
            }
        }
        // Any other point type takes no text: nothing is stored.
        break;
    }
    default:
        break;  // formats above 4 have no values
    }
}

void vClockValues(const ConvertIn& in, ByteWriter& w, ConvertOut& out) {
    // Byte 7 is the last one used; a shorter answer stores nothing and leaves bClock false.
    if (in.answer.size() < 8) return;
    const uint8_t* a = in.answer.data();
    // Printing the BCD bytes as hex gives their decimal digits: 20 24 03 15 becomes "2024-03-15".
    // Scanning that text as decimal below then yields plain numbers. Byte 0 is reserved and
    // skipped.
    std::snprintf(out.sClock, sizeof out.sClock, "%02x%02x-%02x-%02x %02x:%02x:%02x", a[1], a[2], a[3], a[4], a[5],
                  a[6], a[7]);
    int Y = 0, M = 0, D = 0, h = 0, m = 0, s = 0;
    std::sscanf(out.sClock, "%d-%d-%d %d:%d:%d", &Y, &M, &D, &h, &m, &s);
    switch (in.wFirstType) {
    case saltrune::dbm::PT_SINT16:
    case saltrune::dbm::PT_UINT16:
        for (int v : {Y, M, D, h, m, s})
            if (w.i32(v)) ++out.lValues;
        break;
    case saltrune::dbm::PT_SINT32:
    case saltrune::dbm::PT_UINT32: {
        std::tm t{};
        t.tm_year = Y - 1900;
        t.tm_mon = M - 1;
        t.tm_mday = D;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        // mktime reads the fields as local time of this process; 0 makes it take them as standard
        // time all year round.
        t.tm_isdst = 0;
        if (w.i32(static_cast<int32_t>(std::mktime(&t)))) out.lValues = 1;
        break;
    }
    case saltrune::dbm::PT_REAL32:
        // Two points, date then time: 2024-03-15 13:05:09 gives 240315 and 130509. Both stay below
        // 2^24, so a float holds them exactly.
        if (w.f32(static_cast<float>((Y % 100) * 10000 + M * 100 + D)) && w.f32(static_cast<float>(h * 10000 + m * 100 + s)))
            out.lValues = 2;
        break;
    case saltrune::dbm::PT_STRING32:
        if (bTextValue(w, out.sClock, 32)) out.lValues = 1;
        break;
    case saltrune::dbm::PT_STRING256:
        if (bTextValue(w, out.sClock, 256)) out.lValues = 1;
        break;
    default:
        // No value was written for this type, so bClock stays false and iStore logs no clock text.
        return;
    }
    out.bClock = true;
}

void vSzlValues(const ConvertIn& in, ByteWriter& w, ConvertOut& out) {
    const auto a = in.answer;
    switch (in.wSzl) {
    case 0x1C:
        // The order of the offsets decides which point gets which text; it is not ascending, so
        // sorting it would swap two points.
        for (size_t off : {size_t{44}, size_t{146}, size_t{112}})
            if (bText32(w, a, off)) ++out.lValues;
        break;
    case 0x11: {
        if (bText32(w, a, 10)) ++out.lValues;
        // Bytes past the answer's end read as 0, so a short list falls back to base 89 and prints
        // zeros for what it lacks.
        auto at = [&](size_t i) { return i < a.size() ? a[i] : 0; };
        const size_t base = (at(117) || at(118) || at(119)) ? 117 : 89;
        char s[32];
        std::snprintf(s, sizeof s, "Version %d.%d.%d", at(base), at(base + 1), at(base + 2));
        if (bTextValue(w, s, 32)) ++out.lValues;
        break;
    }
    case 0x111:
        if (bText32(w, a, 10)) ++out.lValues;
        break;
    case SZL_CLOCK: vClockValues(in, w, out); break;
    default: break;
    }
}

}  // namespace

// Only fills w and reports through ConvertOut; logging and the database exchange are left to
// iStore. lValues tells how many values w holds.
ConvertOut xConvert(const ConvertIn& in, ByteWriter& w) {
    ConvertOut out;
    switch (in.wItem) {
    case ITEM_OUTPUTS:
    case ITEM_INPUTS:
    case ITEM_MFLAGS:
    case ITEM_DATABLOCK:
    case ITEM_XTRA_DBLOCK: vAreaValues(in, w, out); break;
    case ITEM_TIMERS:
    case ITEM_COUNTERS: {
        const int32_t n = in.iCount > 0 ? in.iCount : 0;
        // Each element takes two bytes, and a trailing half is dropped: 5 bytes give 2 values even
        // when 3 were polled.
        for (int32_t i = 0; i < n && static_cast<size_t>(2 * i + 2) <= in.answer.size(); ++i) {
            if (!w.f32(dave::daveGetSecondsAt(in.answer.data() + 2 * i))) break;
            ++out.lValues;
        }
        break;
    }
    case ITEM_SZL_DIAGS: vSzlValues(in, w, out); break;
    default: out.bUnknownItem = true; break;
    }
    return out;
}

namespace {
// Returns RESULT_DATA when the read left no data, RESULT_INVALID when the record is not found or
// the database does not confirm the write, and otherwise the acknowledgement's iChanged.
int iStore(RtuNode* pRtu, int iIndex) {
    RtuState& s = xState(pRtu);
    const uint16_t cat = pRtu->wDiagCategory;
    dave::daveConnection* dc = s.dc;
    vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", dc ? dc->AnswLen : 0, iMsSincePoll());
    if (!dc || !dc->resultPointer) {
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Libnodave returned NULL data pointer???");
        return RESULT_DATA;
    }
    vVxDiagHex(uRtuDiag(cat, DIAG_DUMP), dc->resultPointer, static_cast<uint16_t>(std::min(dc->AnswLen, 0xFFFF)));
    cfg::PollRecord rec;
    if (!bPollRecord(pRtu, static_cast<size_t>(iIndex), rec)) return RESULT_INVALID;
    // Bytes 4 to 7 of the request carry the database's queue. They must be read before the write
    // request below is built, because it uses the same message buffer.
    saltrune::ByteReader rq(_pMsg->abData + 4, 4);
    const int32_t iReqDb = rq.i32();
    // The first queue learnt is kept; later requests do not replace it while it is non-negative.
    if (_iDbmMSQID < 0) _iDbmMSQID = iReqDb;
    ConvertIn in;
    in.wItem = rec.wArea;
    in.wFormat = rec.wType;
    in.wSzl = rec.wGroup;
    // The count is taken as signed: FFFF becomes -1, which the conversion treats as 0.
    in.iCount = static_cast<int16_t>(rec.wCount);
    in.uPoint = rec.uPointAddress;
    in.wFirstType = uGetDataType(pRtu, static_cast<int32_t>(rec.uPointAddress), nullptr);
    // SZL lists were read into the work buffer; everything else is the result.
    const size_t uLen = static_cast<size_t>(std::max(dc->AnswLen, 0));
    in.answer = rec.wArea == ITEM_SZL_DIAGS && rec.wGroup != SZL_CLOCK
                    ? std::span<const uint8_t>(_pBfr, std::min(uLen, WORK_BUFFER))
                    : std::span<const uint8_t>(dc->resultPointer, std::min(uLen, dave::RESULT_MAX));

    // Room for the values: the payload less RTU and block head, status and end blocks.
    static uint8_t abValues[MSG_PAYLOAD_MAX - 12 - 12 - 8];
    // The buffer is static and keeps bytes of earlier polls; only the w.uPos() bytes written this
    // time go into the request.
    saltrune::ByteWriter w(abValues, sizeof abValues);
    const ConvertOut out = xConvert(in, w);
    if (out.bUnknownItem)
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "ERROR: Unknown DataItem=%s/%d?", sItemName(rec.wArea), iIndex);
    else
        vVxDiagLog(uRtuDiag(cat, DIAG_DUMP), "Processing Area-%s Type-%d Loop=%d lMsgSize=%d", sItemName(rec.wArea),
                   rec.wType, static_cast<int16_t>(rec.wCount), 24);
    // Only a warning: the text has been converted all the same.
    if (out.bStringLenDiffers)
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Warning: S7 TxtLen=%d but Poll Count=%d", out.iStringLen,
                   static_cast<int16_t>(rec.wCount));
    if (out.bClock)
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "%s from %d", out.sClock, dc->AnswLen);
    ModuleMessage* m = _pMsg;
    saltrune::dbm::WriteRequest q(*m, MT_DBM_WRITE, _iMyMSQID, pRtu->lAddress);
    if (out.lValues > 0) {
        q.bBlock(static_cast<int32_t>(rec.uPointAddress));
        q.bPoints(abValues, w.uPos(), out.lValues);
    } else {
        // An empty block goes out as it always has: the database ends the request there.
        const saltrune::dbm::DbmWriteBlock empty{static_cast<int32_t>(rec.uPointAddress), 0};
        uint8_t abHead[8];
        saltrune::ByteWriter h(abHead, sizeof abHead);
        empty.bWrite(h);
        q.bLead(abHead, sizeof abHead);
    }
    // A second block stores the poll's count at the point wLast names. It goes out even when no
    // value was converted.
    if (rec.wLast != 0) {
        q.bBlock(rec.wLast);
        q.bValue(static_cast<int32_t>(static_cast<int16_t>(rec.wCount)));
    }
    const size_t uSize = q.uFinish();
    int iResult = RESULT_INVALID;
    // The answer arrives in the same buffer as the request, so nothing of the request can be read
    // from m afterwards.
    const ssize_t n = lDbmAsk(m, _iDbmMSQID, uSize, MSG_TEXT_MAX);
    if (n == DBM_SEND_FAILED) {
        // The database gone is the channel's stop: a notice.
        vVxDiagLog(uDbmFailLevel(uRtuDiag(cat, DIAG_STATUS)), "ERROR msgsnd() to DBM %m");
    } else if (n < 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "ERROR msgrcv() from DBM %m");
    } else if (const saltrune::dbm::WriteAck a = saltrune::dbm::xWriteAck(*m, n); a.bOk()) {
        iResult = a.iChanged;  // whether a value changed: the poll's result
    }
    return iResult;
}
}  // namespace

int iRecv(RtuNode* pRtu, int iIndex) {
    int iResult;
    {
        // iStore uses _pMsg for its own exchange with the database. This scope must close before
        // the reply is written below, so that keep has ended by then.
        const HeaderKeep keep;
        iResult = iStore(pRtu, iIndex);
    }
    // The main loop answers from the request, with the database it used.
    saltrune::ByteWriter wq(_pMsg->abData + 4, 4);
    // Puts the queue back where iStore read it, since the database exchange has used those bytes.
    wq.i32(_iDbmMSQID);
    return iResult;
}

}  // namespace master::s7p
