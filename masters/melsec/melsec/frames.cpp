// MC protocol binary frames: the 3E and 4E request header, whole requests,
// the search for the answer's header in received bytes and the answer's
// length field and end code.
#include <cstring>

#include "melsec.hpp"

namespace master::mc {

namespace {

bool bPutHead(saltrune::ByteWriter& w, const FrameHead& h) {
    w.u8(h.b4E ? 0x54 : 0x50);
    w.u8(0x00);
    if (h.b4E) {
        w.u16(h.wSerial);
        w.u16(0);
    }
    w.u8(h.bNetwork);
    w.u8(h.bPc);
    w.u16(h.wIo);
    w.u8(h.bStation);
    return w.bOk();
}

}  // namespace

Expected xExpected(const FrameHead& h) {
    Expected e;
    saltrune::ByteWriter w(e.ab, sizeof e.ab);
    bPutHead(w, h);
    e.n = w.uPos();
    e.ab[0] |= 0x80;
    return e;
}

int iBuildRequest(const FrameHead& h, uint16_t wCommand, uint16_t wSub, const uint8_t* pBody, size_t uBody,
                  uint8_t* pOut, size_t uCap) {
    // The length counts from the monitoring timer to the end.
    const size_t uDataLength = 6 + uBody;
    if (uDataLength > 0xFFFF) return -1;
    saltrune::ByteWriter w(pOut, uCap);
    bPutHead(w, h);
    w.u16(static_cast<uint16_t>(uDataLength));
    w.u16(MONITOR_TIMER);
    w.u16(wCommand);
    w.u16(wSub);
    if (uBody) w.bBytes(pBody, uBody);
    return w.bOk() ? static_cast<int>(w.uPos()) : -1;
}

Scan xScan(const uint8_t* p, size_t n, const Expected& e, size_t uCap) {
    Scan s;
    size_t at = 0;
    for (;;) {
        const size_t uHave = n - at;
        if (uHave == 0) {
            s.uDrop = at;
            return s;
        }
        // Compare what there is of the header.
        const size_t k = uHave < e.n ? uHave : e.n;
        size_t i = 0;
        while (i < k && p[at + i] == e.ab[i]) ++i;
        if (i < k) {
            // Go on at the next byte that can begin the header.
            size_t j = at + 1;
            while (j < n && p[j] != e.ab[0]) ++j;
            at = j;
            continue;
        }
        s.uDrop = at;
        s.bHeader = true;
        if (uHave < e.n + 2) return s;
        const size_t uLen = static_cast<size_t>(p[at + e.n]) | static_cast<size_t>(p[at + e.n + 1]) << 8;
        s.uTotal = e.n + 2 + uLen;
        if (s.uTotal > uCap) {
            s.eState = Scan::TooLong;
            return s;
        }
        if (uHave >= s.uTotal) s.eState = Scan::Whole;
        return s;
    }
}

bool bParseAnswer(const uint8_t* p, size_t L, size_t uHeader, Answer& out) {
    if (L < uHeader) return false;
    saltrune::ByteReader r(p + uHeader, L - uHeader);
    out.wDataLength = r.u16();
    out.wEndCode = r.u16();
    if (!r.bOk() || out.wDataLength < 2) return false;
    // The data as far as both the length field and the bytes received reach.
    const size_t uAnnounced = static_cast<size_t>(out.wDataLength) - 2;
    out.uData = uAnnounced < r.uLeft() ? uAnnounced : r.uLeft();
    out.pData = p + uHeader + 4;
    return true;
}

}  // namespace master::mc
