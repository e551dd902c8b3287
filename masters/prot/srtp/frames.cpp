// SRTP requests built from the 56-byte templates, the reply checks and the
// decoding of read data into one point-database block.
#include <algorithm>
#include <cstring>

#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "srtp.hpp"

namespace srtp {

namespace {

using saltrune::rtucfg::srtp::FLAG_NOT_ENRON_MAP;

// Writes the low 16 bits of v, low byte first: 0x1234 goes out as 34 12. Higher bits are dropped
// without notice, so callers must check the range first, as uBuildWrite does for the device
// address.
void vPut16(uint8_t* p, size_t at, uint32_t v) {
    p[at] = static_cast<uint8_t>(v & 0xFF);
    p[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

uint16_t uGet16(const uint8_t* p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }

// The bytes the templates fix; everything else is 0.
void vTemplate(uint8_t* o, uint8_t bMailbox, uint8_t bKind, uint8_t b31) {
    // Clearing the whole header also wipes bytes 2 and 3, so the sequence number and the other
    // request fields have to be put in after the template.
    std::memset(o, 0, HEADER);
    o[0] = 0x02;
    o[9] = bMailbox;
    o[17] = bMailbox;
    o[30] = bKind;
    o[31] = b31;
    o[36] = 0x10;
    o[37] = 0x0E;
    o[40] = 0x01;
    o[41] = 0x01;
}

void vSysReadReq(uint8_t* o) {
    vTemplate(o, 1, 0x06, 0xC0);
    o[42] = 0x04;
}

void vShortWriteReq(uint8_t* o) {
    vTemplate(o, 1, 0x08, 0xC0);
    o[42] = 0x07;
    // uBuildWrite copies only the bytes it has over this filler: a two-byte write leaves 2, 0, 3,
    // 0, 4, 0 in bytes 50 to 55.
    static constexpr uint8_t kFiller[8] = {1, 0, 2, 0, 3, 0, 4, 0};
    std::memcpy(o + 48, kFiller, sizeof kFiller);
}

// The data of a long write follow the header, so selector, address and count sit at 51 to 55 and
// not at 43 to 47 as in the short form. The 0x32 at 4 and 42 is replaced by the real data length
// in uBuildWrite.
void vLongWriteReq(uint8_t* o) {
    vTemplate(o, 2, 0x09, 0x80);
    vPut16(o, 4, 0x32);
    vPut16(o, 42, 0x32);
    o[48] = 0x01;
    o[49] = 0x01;
    o[50] = 0x07;
}

bool bWordSegment(uint16_t s) { return s == 0 || s == 4 || s == 8 || s == 10 || s == 12; }
bool bByteSegment(uint16_t s) { return (s >= 16 && s <= 30 && s % 2 == 0) || s == 56; }
bool bBitSegment(uint16_t s) { return s >= 70 && s <= 86 && s % 2 == 0; }

// Two decimal digits packed in one byte: 0x27 gives 7 + 10 * 2 = 27. Digits above 9 are not
// refused.
uint8_t uBcd(uint8_t b) { return static_cast<uint8_t>((b & 0x0F) + 10 * (b >> 4)); }

}  // namespace

// The step after 0xFFFF is 1, so 0 is left to the connect frame, and the first request after a
// connect carries 1.
uint16_t wNextSeq(uint16_t w) { return w == 0xFFFF ? 1 : static_cast<uint16_t>(w + 1); }

// The data bytes a poll of this record should bring back. A selector of no known class gives 0,
// which makes uBuildPoll expect a header-only reply.
size_t uReadDataBytes(const SrtpPollRecord& rec) {
    const uint16_t s = rec.wSelector, n = rec.wCount;
    if (bWordSegment(s)) return 2u * n;
    if (bByteSegment(s)) return n;
    // Bits arrive in whole bytes, from the byte that holds the first one. Start 5 and count 10
    // give (10 + 4 + 7) / 8 = 2 bytes.
    if (bBitSegment(s)) return (n + ((rec.wStart + 7u) % 8u) + 7u) / 8u;  // (start - 1) mod 8, start 0 included
    if (s == 32) return 1;
    return 0;
}

// Builds the next frame the link needs, which is not always the poll. On a link that is down it
// sends an all-zero connect frame and leaves the record alone, so the record is read only by a
// later call. A return of 0 means the reply would not fit the receive area.
size_t uBuildPoll(uint8_t* out, Link& link, Session& s, SrtpPollRecord& rec) {
    if (link == Link::Down) {
        std::memset(out, 0, HEADER);
        link = Link::Opened;
        s.wSeq = 0;
        s.wExpect = HEADER;
        s.wDataBytes = 0;
        return HEADER;
    }
    uint16_t wAddr = static_cast<uint16_t>(rec.wStart - 1);
    uint16_t wSel = rec.wSelector, wCount = rec.wCount;
    size_t uData = uReadDataBytes(rec);
    if (rec.wSelector == 32) {
        // The reply header carries the values; the record reads 9 bytes from now on.
        rec.wStart = 1;
        // The caller stores the changed record back. Only the locals below switch to one word of
        // selector 8; the record keeps selector 32, by which bDecodeReply knows to collect the
        // nine values.
        rec.wCount = 9;
        wSel = 8;
        wCount = 1;
        uData = 1;
    }
    // Tested before link and session change, so a refused poll uses up no sequence number.
    if (HEADER + uData > AREA) return 0;
    link = Link::Up;
    s.wSeq = wNextSeq(s.wSeq);
    vSysReadReq(out);
    vPut16(out, 2, s.wSeq);
    out[43] = static_cast<uint8_t>(wSel & 0xFF);
    vPut16(out, 44, wAddr);
    vPut16(out, 46, wCount);
    s.wDataBytes = static_cast<uint16_t>(uData);
    // Up to six data bytes travel inside the header itself: three words expect 56 bytes, four
    // words expect 56 + 8 = 64.
    s.wExpect = static_cast<uint16_t>(uData > 6 ? HEADER + uData : HEADER);
    return HEADER;
}

// Returns the 1-based bit within a word, or 0 when each point has a device address of its own; the
// zero-based address goes to plDevAddr. With wDbStart 1, wStart 1 and selector 8, point 20 has
// offset 19: address 1 and bit 4, the second word's fourth bit.
int iBitPosition(const WriteRequest& w, const SrtpPollRecord& rec, int32_t* plDevAddr) {
    const int32_t lOff = w.A - rec.wDbStart;
    if (w.A > 39999 || rec.wSelector > 12) {
        *plDevAddr = rec.wStart + lOff - 1;
        return 0;
    }
    *plDevAddr = rec.wStart + lOff / 16 - 1;
    return lOff % 16 + 1;
}

// Packs the values into d, fits them to the selector's unit, then frames them in the short or long
// form. Each refusal returns 0 before a template is laid down, so out is then untouched.
size_t uBuildWrite(uint8_t* out, const WriteRequest& w, const SrtpPollRecord& rec, uint16_t wSeq) {
    if (w.N <= 0 || !w.plValues || w.A < rec.wDbStart) return 0;
    // Must start as zeros, because the packing below mostly just sets the bits that are on.
    uint8_t d[DATA_MAX + 8] = {};
    int32_t lDev = 0;
    int32_t N = w.N;
    size_t uLen = 0;
    const int b = iBitPosition(w, rec, &lDev);
    if (b > 0) {
        // The words touched by N bits from bit b on: 20 bits from bit 4 give (20 + 4 + 14) / 16 =
        // 2. bWordBits uses the same formula, so plWordBits has lWords * 16 entries.
        const int32_t lWords = (N + b + 14) / 16;
        if (static_cast<size_t>(lWords) * 2 > DATA_MAX) return 0;
        // The words as the database holds them, then the written bits.
        if (w.plWordBits)
            for (int32_t k = 0; k < lWords * 16; ++k)
                if (w.plWordBits[k]) d[k / 8] = static_cast<uint8_t>(d[k / 8] | (1u << (k % 8)));
        // Clears as well as sets, since a written 0 has to override a 1 taken from the database.
        for (int32_t i = 0; i < N; ++i) {
            const int32_t k = b - 1 + i;
            if (w.plValues[i])
                d[k / 8] = static_cast<uint8_t>(d[k / 8] | (1u << (k % 8)));
            else
                d[k / 8] = static_cast<uint8_t>(d[k / 8] & ~(1u << (k % 8)));
        }
        uLen = static_cast<size_t>(lWords) * 2;
        N = lWords;
    } else if (rec.wDbStart > 40000) {
        int32_t T = w.T;
        // With a 32-bit point type, two values become one 32-bit value taken from the first. Four
        // values fall back to type 5 and go out with 16 bits each, unless the start address asks
        // for 32 bits below.
        if (N % 2 == 0 && T > 7) {
            if (N == 2)
                N = 1;
            else
                T = 5;
        }
        const bool b32 = T > 7 || (rec.wDbStart > 44999 && !(w.uFlags & FLAG_NOT_ENRON_MAP));
        const size_t uEach = b32 ? 4 : 2;
        if (static_cast<size_t>(N) * uEach > DATA_MAX) return 0;
        for (int32_t i = 0; i < N; ++i) {
            uint8_t* q = d + uLen;
            const uint32_t v = static_cast<uint32_t>(w.plValues[i]);
            for (size_t k = 0; k < uEach; ++k) q[k] = static_cast<uint8_t>((v >> (8 * k)) & 0xFF);
            // Bytes first, then words: bDecodeReply makes the same two swaps in the same order.
            if (rec.bSwapBytes) prot::vSwapBytes(q, uEach);
            if (uEach == 4 && rec.bSwapWords) saltrune::swaw(q, 4);
            uLen += uEach;
        }
        // A 32-bit value fills two registers, so offset and count double: three values at offset 3
        // from wStart 1 go to address 6 as 6 registers.
        if (T > 7 && N % 2 == 1) {
            lDev = rec.wStart + 2 * (w.A - rec.wDbStart) - 1;
            N = 2 * N;
            vVxDiagLog(DIAG_DISPLAY, "Writing 32 bit data @ %d as %d regs [%8x]", w.A, N,
                       static_cast<unsigned>(w.plValues[0]));
        }
    } else {
        if (static_cast<size_t>(N) > DATA_MAX) return 0;  // widened below to one byte each at most
        for (int32_t i = 0; i < N; ++i)
            if (w.plValues[i]) d[i / 8] = static_cast<uint8_t>(d[i / 8] | (1u << (i % 8)));
        uLen = (static_cast<size_t>(N) + 7) / 8;
    }
    // The address field has 16 bits, and vPut16 would cut a larger value down to another valid
    // address.
    if (lDev < 0 || lDev > 0xFFFF) return 0;
    if (rec.wSelector > 71) {
        // The values lie in d from bit 0, but address 13 is bit 5 of its byte, so they are moved
        // to match and the length may change.
        if (lDev % 8 != 0) uLen = prot::wPad1stBits(lDev % 8, N, d);
    } else if (rec.wSelector >= 18) {
        // These selectors take one byte for each value, so the length becomes the count instead of
        // count / 8.
        prot::vWidenBits(N, d);
        uLen = static_cast<size_t>(N);
    }
    if (uLen > DATA_MAX) return 0;
    const uint8_t bSel = static_cast<uint8_t>(rec.wSelector & 0xFF);
    // Eight bytes are what the short form holds at 48 to 55; anything longer goes behind the
    // header.
    if (uLen <= 8) {
        vShortWriteReq(out);
        out[43] = bSel;
        vPut16(out, 44, static_cast<uint32_t>(lDev));
        vPut16(out, 46, static_cast<uint32_t>(N));
        std::memcpy(out + 48, d, uLen);
        vPut16(out, 2, wSeq);
        return HEADER;
    }
    vLongWriteReq(out);
    vPut16(out, 4, static_cast<uint32_t>(uLen));
    vPut16(out, 42, static_cast<uint32_t>(uLen));
    out[51] = bSel;
    vPut16(out, 52, static_cast<uint32_t>(lDev));
    vPut16(out, 54, static_cast<uint32_t>(N));
    std::memcpy(out + HEADER, d, uLen);
    vPut16(out, 2, wSeq);
    return HEADER + uLen;
}

// Judges one reply against the link state and the last request. Exception codes are tested before
// the length, so a header-only refusal of a long poll is reported as an exception and not as
// missing bytes.
int iCheckReply(const uint8_t* b, size_t n, Link link, const Session& s, uint16_t uCat) {
    if (n < HEADER) return prot::STEP_DATA;
    // The answer to the connect frame has its own form: byte 0 is 1 or 5 and bytes 1 to 7 are
    // zero. No sequence number or length is compared here.
    if (link == Link::Opened) {
        bool bZero = true;
        for (size_t i = 1; i < 8; ++i) bZero = bZero && b[i] == 0;
        if (bZero && (b[0] == 1 || b[0] == 5)) return prot::STEP_GOOD;
        vVxDiagLog(master::uRtuDiag(uCat, DIAG_DISPLAY), "Connect phase failure");
        vVxDiagHex(master::uRtuDiag(uCat, DIAG_DUMP), b, static_cast<uint16_t>(std::min<size_t>(n, AREA)));
        return prot::STEP_DATA;
    }
    if (b[31] != 0xD4 && b[31] != 0x94) {
        // Kept apart from the other exceptions so that xResultError can report it as a time-out.
        if (b[31] == 0xD1 && b[42] == 7) {
            vVxDiagLog(master::uRtuDiag(uCat, DIAG_STATUS), "PLC Busy, try again...");
            return STEP_BUSY;
        }
        vVxDiagLog(master::uRtuDiag(uCat, DIAG_STATUS), "Exception Response(%x)", b[31]);
        vVxDiagHex(master::uRtuDiag(uCat, DIAG_DUMP), b, static_cast<uint16_t>(std::min<size_t>(n, AREA)));
        return prot::STEP_DATA;
    }
    if (uGet16(b, 2) != s.wSeq) {
        vVxDiagLog(master::uRtuDiag(uCat, DIAG_STATUS), "Bad Sequence(%u)", uGet16(b, 2));
        return prot::STEP_DATA;
    }
    if (n != s.wExpect) {
        vVxDiagLog(master::uRtuDiag(uCat, DIAG_DISPLAY), "Expected %d but got %d bytes", s.wExpect,
                   static_cast<int>(n));
        return prot::STEP_DATA;
    }
    return prot::STEP_GOOD;
}

// Turns a checked reply into point values, working in place on area, so a reply can be decoded
// only once. K picks the output form: 1 for bits, 3 for bytes, 4 for 16-bit words, anything else
// for 32-bit pairs. On false, out must not be used.
bool bDecodeReply(const SrtpPollRecord& rec, uint32_t uFlags, int32_t lPointType, uint8_t* area, size_t n,
                  Block& out, uint16_t uCat) {
    if (n < HEADER || n > AREA) return false;
    const uint16_t S = rec.wSelector, D = rec.wDbStart;
    int32_t nn = rec.wCount;
    int K = 1;
    if (D > 30000) {
        K = 4;
        if (D > 45000 && !(uFlags & FLAG_NOT_ENRON_MAP)) K = 8;
        if (lPointType >= 8 && lPointType <= 10) {
            vVxDiagLog(DIAG_DISPLAY, "Saving %d as 32 bit data", D);
            K = lPointType;
        }
    }
    uint8_t* data = area + HEADER;
    // A header-only reply carries its data at 44..49, copied behind it.
    size_t uAvail = n == HEADER ? 6 : n - HEADER;
    if (S <= 12) {
        const size_t uWords = static_cast<size_t>(nn);
        // Comes before the swaps, which would otherwise also turn over bytes the reply did not
        // bring.
        if (uWords * 2 > uAvail) return false;
        if (rec.bSwapBytes) prot::vSwapBytes(data, uWords * 2);
        if (rec.bSwapWords) {
            // Only whole pairs are swapped: five words give (5 / 2) * 4 = 8 bytes. Word swapping
            // also forces 32-bit output, whatever K was.
            saltrune::swaw(data, (uWords / 2) * 4);
            K = 8;
        }
        // Words stored below the register range become single points: two words give 32.
        if (K == 1) nn = 16 * nn;
    } else if (S <= 56) {
        K = 3;
    } else {
        K = 1;
    }
    if (S >= 70) {
        // Bits come from the byte that holds the first one: line them up.
        const int h = (rec.wStart + 7) % 8;
        if (h != 0) {
            const size_t uBytes = (static_cast<size_t>(nn) + h + 7) / 8;
            if (uBytes > uAvail) return false;
            // Shifting in place works because the bit read, h + i, lies ahead of the bit written,
            // i.
            for (int32_t i = 0; i < nn; ++i) {
                const int k = h + i;
                const uint8_t bit = (data[k / 8] >> (k % 8)) & 1;
                data[i / 8] = static_cast<uint8_t>((data[i / 8] & ~(1u << (i % 8))) | (bit << (i % 8)));
            }
        }
    }
    // Builds nine bytes from the header: three BCD values at 26 to 28 and six plain bytes at 50 to
    // 55. uAvail is raised because these were not counted as received data.
    if (S == 32 && K == 3) {
        uint8_t t[9] = {uBcd(area[26]), uBcd(area[27]), uBcd(area[28]), area[50], area[51],
                        area[52],       area[53],       area[54],       area[55]};
        std::memcpy(data, t, sizeof t);
        nn = 9;
        uAvail = std::max<size_t>(uAvail, 9);
    }
    out.lAddress = D;
    out.values.clear();
    switch (K) {
    case 1:
        if ((static_cast<size_t>(nn) + 7) / 8 > uAvail) return false;
        for (int32_t i = 0; i < nn; ++i) out.values.push_back((data[i / 8] >> (i % 8)) & 1);
        break;
    case 3:
        if (static_cast<size_t>(nn) > uAvail) return false;
        vVxDiagLog(master::uRtuDiag(uCat, DIAG_DISPLAY), "Saving %d BYTEs %d-Data to %d", nn, S, D);
        for (int32_t i = 0; i < nn; ++i) {
            // Up to address 19999 each byte spreads over eight points, lowest bit first, with 255
            // for on: two bytes give 16 values.
            if (D <= 19999)
                for (int k = 0; k < 8; ++k) out.values.push_back(((data[i] >> k) & 1) ? 255 : 0);
            else
                out.values.push_back(data[i]);
        }
        break;
    case 4:
        if (static_cast<size_t>(nn) * 2 > uAvail) return false;
        for (int32_t i = 0; i < nn; ++i) out.values.push_back(uGet16(data, 2 * static_cast<size_t>(i)));
        break;
    default:
        // The low word comes first, and an odd last word is dropped: five words give two values.
        if (static_cast<size_t>(nn / 2) * 4 > uAvail) return false;
        for (int32_t i = 0; i < nn / 2; ++i) {
            const size_t at = 4 * static_cast<size_t>(i);
            out.values.push_back(static_cast<int32_t>(uGet16(data, at) | (static_cast<uint32_t>(uGet16(data, at + 2)) << 16)));
        }
        break;
    }
    return true;
}

// Checks two CRCs, one closing the first 8 bytes and one closing the rest. Each pair of check
// bytes is swapped in a copy, so that the CRC run over data and check together ends at 0; buf
// itself stays as received, because iFeed may go on sliding it.
bool bSerialFrameOk(const uint8_t* b, size_t n) {
    if (n < 10) return false;
    uint8_t head[8];
    std::memcpy(head, b, 6);
    head[6] = b[7];
    head[7] = b[6];
    if (uVxCrc16(nullptr, head, 8, 0xFFFF) != 0) return false;
    std::vector<uint8_t> body(b + 8, b + n);
    std::swap(body[body.size() - 1], body[body.size() - 2]);
    return uVxCrc16(nullptr, body.data(), static_cast<uint16_t>(body.size()), 0xFFFF) == 0;
}

// Takes one byte and returns 1 once buf holds a frame of size bytes that passes the CRCs. The
// position lives in the object, so size and buf must stay the same from call to call.
int SerialRx::iFeed(uint8_t* buf, size_t size, uint8_t b, uint16_t uCat) {
    if (size == 0) return 0;
    switch (uPos) {
    case 0:
        if (b != 0xF0) return 0;
        break;
    case 1:
        // The second F0 of F0 F0 6F may be the real start, so the search keeps it and does not
        // begin again.
        if (b == 0xF0) return 0;  // stays at 1
        if (b != 0x6F) {
            uPos = 0;
            return 0;
        }
        break;
    case 2:
        if (b == 0xF0) {
            uPos = 1;
            return 0;
        }
        if (b != 0xDE) {
            uPos = 0;
            return 0;
        }
        break;
    case 3:
        // A length that disagrees is only logged; the CRCs decide whether the frame is taken.
        if (size != static_cast<size_t>(b) + 7)
            saltrune::vDiagLogEach(DIAG_STATUS, "Warning Getting %d SCAN ALL bytes, not %d", b, static_cast<int>(size) - 7);
        break;
    case 4:
        if (size != static_cast<size_t>(b) + 15)
            saltrune::vDiagLogEach(DIAG_STATUS, "Warning Getting %d RBE bytes, not %d", b, static_cast<int>(size) - 15);
        break;
    default:
        break;
    }
    buf[uPos++] = b;
    if (uPos < size) return 0;
    if (bSerialFrameOk(buf, size)) return 1;
    vVxDiagLog(master::uRtuDiag(uCat, DIAG_DISPLAY), "Discarding %02X", buf[0]);
    // Drops just the oldest byte and keeps the rest, as the true frame may begin inside the
    // window. From then on each new byte completes another window to test.
    std::memmove(buf, buf + 1, size - 1);
    --uPos;
    return 0;
}

}  // namespace srtp
