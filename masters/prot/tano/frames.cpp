// TANO frames: poll and write requests, the expected reply length, the
// serial receiver's rules with its header search, the decoding of a reply
// through its records (bits, 8- to 32-bit values, BCD, tank levels).
#include <algorithm>
#include <cstring>

#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "tano.hpp"

namespace tano {

namespace {

// Decides how FL_SWAP acts in bDecodeReply: three-byte items trade their outer bytes through
// swap2of3, other records go through vSwapBytes.
bool bThreeByteGroups(const TanoPollRecord& r) {
    return r.wFormat == 6 || r.wFormat == 7 || r.wSourceType == 3 || r.wSourceType == 6;
}

// Bytes the record's flags transform.
size_t uTransformSize(const TanoPollRecord& r) {
    const size_t n = r.wCount;
    switch (r.wFormat) {
    case 1: return (n + 7) / 8;
    case 4:
    case 5:
        switch (r.wSourceType) {
        case 1: return n;
        // Source type 3 packs two values into three bytes, so a count of 4 covers 6 bytes; source
        // type 6 spends three bytes on one value.
        case 3: return (n / 2) * 3;
        case 6: return n * 3;
        default: return n * 2;
        }
    case 6:
    case 7: return n * 3;
    case 8:
    case 9:
    case 10: return n * 4;
    default: return 0;
    }
}

// One packed pair of digits: 0x47 gives 4 * 10 + 7 = 47. The nibbles are not checked, so 0x1F
// gives 25 rather than an error.
uint8_t uBcdByte(uint8_t b) { return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F)); }

}  // namespace

// The start value is 0. The builders append the result low byte first, and the receiver counts on
// a whole frame, its CRC included, giving 0.
uint16_t uTanoCrc(const uint8_t* p, size_t n) { return uVxCrc16(nullptr, p, static_cast<uint16_t>(n), 0); }

// Counts record i plus the FN_CONTINUATION records right behind it, which one poll answers
// together. The result is at least 1 even when i is past the table, so callers check i first.
size_t uPollSpan(const std::vector<TanoPollRecord>& t, size_t i) {
    size_t k = i + 1;
    while (k < t.size() && t[k].wMsgType == FN_CONTINUATION) ++k;
    return k - i;
}

// Adds the data bytes of the poll's records to FRAME_MIN, which covers the five header bytes and
// the CRC. A single format 8 record of 3 values adds 12. An unknown format is logged and adds
// nothing, just as bDecodeReply takes no bytes for it.
size_t uExpectedLength(const std::vector<TanoPollRecord>& t, size_t i, uint16_t uCat) {
    size_t e = FRAME_MIN;
    const size_t n = i < t.size() ? uPollSpan(t, i) : 0;
    for (size_t k = i; k < i + n; ++k) {
        const TanoPollRecord& r = t[k];
        const size_t c = r.wCount;
        switch (r.wFormat) {
        case 1: e += (c + 7) / 8; break;  // as many bytes as the reply's bits take
        case 4:
        case 5:
            e += r.wSourceType == 1 ? c : r.wSourceType == 3 ? c * 3 / 2 : r.wSourceType == 6 ? c * 3 : c * 2;
            break;
        case 6:
        case 7: e += c * 3; break;
        case 8:
        case 9:
        case 10: e += c * 4; break;
        default: vVxDiagLog(master::uRtuDiag(uCat, DIAG_STATUS), "Unknown DTYPE %d", r.wFormat); break;
        }
    }
    return e;
}

size_t uBuildPoll(uint8_t* out, uint8_t bRtu, const TanoPollRecord& rec) {
    out[0] = START;
    out[1] = bRtu;
    out[2] = static_cast<uint8_t>(rec.wGroup & 0xFF);
    out[3] = static_cast<uint8_t>(rec.wMsgType & 0xFF);
    out[4] = 0;
    // The first five bytes of out are already overwritten when a record of another type is turned
    // down with 0.
    if (rec.wMsgType != FN_POLL) return 0;
    const uint16_t c = uTanoCrc(out, 5);
    out[5] = static_cast<uint8_t>(c & 0xFF);
    out[6] = static_cast<uint8_t>(c >> 8);
    return FRAME_MIN;
}

// Returns the frame length, or 3 when the request cannot be built; the two cannot collide, since
// the shortest frame has 7 bytes. COIL_OFF reports that there was nothing to switch on. One value
// goes out per call, normally pV[0], and pV must hold N values.
int iBuildWrite(uint8_t* out, uint8_t bRtu, const TanoPollRecord& rec, int32_t A, int32_t N, const int32_t* pV) {
    if (N <= 0 || !pV) return 3;
    size_t k = 0;
    out[k++] = START;
    out[k++] = bRtu;
    out[k++] = static_cast<uint8_t>(rec.wGroup & 0xFF);
    out[k++] = static_cast<uint8_t>(rec.wMsgType & 0xFF);
    // The frame carries the offset from the record's first point, not the database address.
    int32_t lIndex = A - rec.wPointAddress;
    int32_t v = pV[0];
    if (A <= 39999 && v == 0) {
        // TANO has no coil off; the second value of a pair can still go.
        if (N == 2 && pV[1] != 0) {
            // With the pair {0, 1} at A, the frame sets the point at A + 1, so value and index
            // must move together.
            v = pV[1];
            ++lIndex;
        } else {
            return COIL_OFF;
        }
    }
    if (rec.wMsgType == FN_WRITE_EMPTY) {
        out[k++] = 0;
    } else if (rec.wMsgType == FN_WRITE) {
        if (A > 39999) {
            uint8_t lohi[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)};
            if (rec.wConvert == FL_BCD) vBin2Bcd(v, lohi, 2);
            // The length byte counts what follows it up to the CRC: two value bytes, low byte
            // first, and the index.
            out[k++] = 3;
            out[k++] = lohi[0];
            out[k++] = lohi[1];
            out[k++] = static_cast<uint8_t>(lIndex & 0xFF);
        } else {
            if (rec.wFormat == 4) {
                // In format 4 a point is a word of 16 coils, and the lowest set bit picks the
                // coil. Bit 15 is what remains when none of bits 0 to 14 is set. With v = 8 at
                // offset 2 the index becomes 2 * 16 + 3 = 35.
                int bit = 15;
                for (int b = 0; b < 15; ++b)
                    if (v & (1 << b)) {
                        bit = b;
                        break;
                    }
                lIndex = lIndex * 16 + bit;
            }
            out[k++] = 1;
            out[k++] = static_cast<uint8_t>(lIndex & 0xFF);
        }
    } else {
        saltrune::vDiagLogEach(DIAG_ERROR, "Unknown command request %d", rec.wMsgType);
        return 3;
    }
    const uint16_t c = uTanoCrc(out, k);
    out[k++] = static_cast<uint8_t>(c & 0xFF);
    out[k++] = static_cast<uint8_t>(c >> 8);
    return static_cast<int>(k);
}

// The lowest pair of digits comes first, each further byte weighing 100 times more: 0x34 0x12
// gives 34 + 12 * 100 = 1234.
int32_t Bcd2Bin(const uint8_t* p, int n) {
    if (n > 6 || n < 0) return -1;
    int32_t v = 0, m = 1;
    for (int k = 0; k < n; ++k, m *= 100) v += uBcdByte(p[k]) * m;
    return v;
}

// Mixed units with the largest first, the reverse of Bcd2Bin's order: 0x10 0x06 0x08 gives (10 *
// 12 + 6) * 16 + 8 = 2024.
int32_t BcdTank2Int16(const uint8_t* p, int n) {
    if (n != 3) return -1;
    return (uBcdByte(p[0]) * 12 + uBcdByte(p[1])) * 16 + uBcdByte(p[2]);
}

// Inverse of Bcd2Bin, lowest pair first: 1234 in two bytes becomes 0x34 0x12. The sign is dropped,
// and so are digits that do not fit; a bad n leaves p untouched.
void vBin2Bcd(int32_t v, uint8_t* p, int n) {
    if (n > 4 || n < 0) return;
    // Negating in 64 bits keeps the smallest int32_t from overflowing.
    uint32_t u = static_cast<uint32_t>(v < 0 ? -static_cast<int64_t>(v) : v);
    for (int k = 0; k < n; ++k) {
        const uint32_t pair = u % 100;
        u /= 100;
        p[k] = static_cast<uint8_t>(((pair / 10) << 4) | (pair % 10));
    }
}

uint8_t* swap2of3(uint8_t* p, size_t uBytes) {
    // An incomplete group at the end stays as it is.
    for (size_t i = 0; i + 3 <= uBytes; i += 3) std::swap(p[i], p[i + 2]);
    return p;
}

// Walks the records of the poll at t[i] through the data, each starting where the previous one
// stopped. The flags change reply in place, so the same buffer must not be decoded twice. The CRC
// is not checked here. On false, out may still hold blocks of earlier records.
bool bDecodeReply(const std::vector<TanoPollRecord>& t, size_t i, uint8_t* reply, size_t len,
                  std::vector<Block>& out) {
    out.clear();
    if (i >= t.size() || len < FRAME_MIN + 1) return false;
    const size_t uEnd = len - 2;  // the CRC is no data
    size_t pos = 5;
    const size_t n = uPollSpan(t, i);
    for (size_t k = i; k < i + n; ++k) {
        const TanoPollRecord& r = t[k];
        // Cut to the data that remain, so that a short reply is not transformed into its CRC or
        // beyond.
        const size_t uSize = std::min(uTransformSize(r), uEnd > pos ? uEnd - pos : 0);
        uint8_t* d = reply + pos;
        // The flags work on raw bytes and must come before the values are read; BCD is applied
        // later, value by value.
        if (r.wConvert & FL_INVERT) prot::vInvertBits(d, uSize);
        if (r.wConvert & FL_SWAP) {
            if (bThreeByteGroups(r))
                swap2of3(d, uSize);
            else
                prot::vSwapBytes(d, uSize);
        }
        if (r.wConvert & FL_REVERSE) prot::vReverseBits(d, uSize);
        const bool bBcd = (r.wConvert & FL_BCD) != 0;
        const size_t uAvail = uEnd > pos ? uEnd - pos : 0;
        const int32_t c = r.wCount;
        Block b;
        b.lAddress = r.wPointAddress;
        size_t used = 0;
        auto need = [&](size_t x) { return used + x <= uAvail; };
        switch (r.wFormat) {
        case 1: {
            const size_t nb = (static_cast<size_t>(c) + 7) / 8;
            if (!need(nb)) return false;
            // The lowest bit comes first: point 9 is bit 1 of the second byte.
            for (int32_t j = 0; j < c; ++j) b.values.push_back((d[j / 8] >> (j % 8)) & 1);
            used = nb;
            break;
        }
        case 4:
        case 5:
            // Counts values rather than bytes, because one step yields one or two values depending
            // on the source type.
            while (static_cast<int32_t>(b.values.size()) < c) {
                const uint16_t f = r.wSourceType;
                if (f == 1) {
                    if (!need(1)) return false;
                    b.values.push_back(bBcd ? uBcdByte(d[used]) : d[used]);
                    used += 1;
                } else if ((f == 2 || f == 5) && !(f == 5 && bBcd)) {
                    if (!need(2)) return false;
                    b.values.push_back(bBcd ? Bcd2Bin(d + used, 2) : (d[used] | (d[used + 1] << 8)));
                    used += 2;
                } else if (f == 6 && bBcd) {
                    if (!need(3)) return false;
                    b.values.push_back(BcdTank2Int16(d + used, 3));
                    used += 3;
                } else {
                    // Three bytes, two values.
                    if (!need(3)) return false;
                    if (bBcd) {
                        // Six digits can exceed 16 bits, so the number is split into a low word
                        // and the rest: 0x56 0x34 0x12 is 123456, stored as 57920 and 1.
                        const int32_t x = Bcd2Bin(d + used, 3);
                        b.values.push_back(x & 0xFFFF);
                        b.values.push_back((x >> 16) & 0xFF);
                    } else {
                        b.values.push_back(d[used] | (d[used + 1] << 8));
                        b.values.push_back(d[used + 2]);
                    }
                    used += 3;
                }
            }
            b.values.resize(static_cast<size_t>(c));  // an odd count's last step gives one value
            break;
        case 6:
        case 7:
            if (!need(3 * static_cast<size_t>(c))) return false;
            // Low byte first and without sign extension, so three 0xFF bytes give 16777215.
            for (int32_t j = 0; j < c; ++j, used += 3)
                b.values.push_back(bBcd ? Bcd2Bin(d + used, 3) : (d[used] | (d[used + 1] << 8) | (d[used + 2] << 16)));
            break;
        case 8:
        case 9:
            if (!need(4 * static_cast<size_t>(c))) return false;
            for (int32_t j = 0; j < c; ++j, used += 4) {
                uint32_t x = 0;
                if (bBcd) {
                    x = static_cast<uint32_t>(Bcd2Bin(d + used, 4));
                } else {
                    for (int q = 3; q >= 0; --q) x = (x << 8) | d[used + q];
                }
                b.values.push_back(static_cast<int32_t>(x));
            }
            break;
        default:
            break;  // no values
        }
        // Advances by the bytes actually read; an unknown format leaves pos alone, and the next
        // record starts at the same byte.
        pos += used;
        if (!b.values.empty()) out.push_back(std::move(b));
    }
    return true;
}

// Finds a new frame start in the held bytes after a mismatch, moves it to the front of buf and
// returns how many bytes are kept. Any listed peer's reply header qualifies, not just that of the
// RTU being polled. A header cut off by the end of the held bytes is kept as far as it matches. pE
// gets the full length once the length byte is held, else FRAME_MIN.
size_t wSearch4SpyHeader(const std::vector<Peer>& peers, size_t uHeld, uint8_t* buf, size_t* pE) {
    *pE = FRAME_MIN;
    // Starts at 1 because the START at the front belongs to the attempt that just failed.
    for (size_t i = 1; i < uHeld; ++i) {
        if (buf[i] != START) continue;
        size_t keep = 0;
        if (i + 1 >= uHeld) {
            keep = 1;
        } else {
            const Peer* pr = nullptr;
            for (const Peer& x : peers)
                if (x.bAddress == buf[i + 1]) {
                    pr = &x;
                    break;
                }
            if (!pr || !pr->pTable) continue;
            if (i + 2 >= uHeld) {
                keep = 2;
            } else {
                const TanoPollRecord* rec = nullptr;
                for (const TanoPollRecord& r : *pr->pTable)
                    if (r.wMsgType != FN_CONTINUATION && r.wGroup == buf[i + 2]) {
                        rec = &r;
                        break;
                    }
                if (!rec) continue;
                if (i + 3 >= uHeld) {
                    keep = 3;
                } else {
                    if (buf[i + 3] != static_cast<uint8_t>((rec->wMsgType | 0x80) & 0xFF)) continue;
                    if (i + 4 < uHeld) *pE = static_cast<size_t>(buf[i + 4]) + FRAME_MIN;
                    keep = uHeld - i;
                }
            }
        }
        std::memmove(buf, buf + i, keep);
        return keep;
    }
    vVxDiagLog(DIAG_DISPLAY, "No Matching Header at all i=%d, j=%d", static_cast<int>(uHeld), 0);
    return 0;
}

// Takes one byte and returns 1 when buf holds a whole, CRC-checked reply to pReq. uHeld is the
// state: bytes 1 to 3 are compared with the request, byte 4 sets uExpect. On success uHeld is not
// cleared, so it has to be 0 again before the next frame.
int Receiver::iFeed(uint8_t* buf, uint8_t b) {
    const uint8_t bRtu = pReq[1], b2 = pReq[2], fn = pReq[3];
    switch (uHeld) {
    case 0:
        if (b != START) return 0;
        buf[uHeld++] = b;
        return 0;
    case 1:
        if (b == bRtu) break;
        // A repeated START keeps the one already in buf, so the header may still begin with this
        // byte.
        if (b != START) uHeld = 0;
        return 0;
    case 2:
        if (b == b2) break;
        uHeld = b == START ? 1 : 0;
        return 0;
    case 3:
        if (fn == FN_WRITE && b == ACK) {
            vVxDiagLog(master::uRtuDiag(uCat, DIAG_DISPLAY), "RTU ACK(0x84) and TxData[3]=0x%02x", fn);
            break;
        }
        if (b == static_cast<uint8_t>(fn | 0x80)) break;
        vVxDiagLog(DIAG_DISPLAY, "ERROR: RTU Rx[3]=0x%02x but TxData[3]=0x%02x", b, fn);
        // The mismatching byte is stored first so that the search can judge it too; it may itself
        // be a START.
        buf[uHeld++] = b;
        vVxDiagHex(master::uRtuDiag(uCat, DIAG_DUMP), buf, static_cast<uint16_t>(uHeld));
        uHeld = wSearch4SpyHeader(*pPeers, uHeld, buf, &uExpect);
        return 0;
    case 4:
        uExpect = static_cast<size_t>(b) + FRAME_MIN;
        vVxDiagLog(DIAG_DISPLAY, "Expecting %d bytes", static_cast<int>(b));
        break;
    default:
        break;
    }
    buf[uHeld++] = b;
    // The length byte decides when a frame is whole; never before it is in.
    if (uHeld < 5) return 0;
    // A frame announced as longer than AREA is given up before its data are stored.
    if (uExpect > AREA) {
        uHeld = wSearch4SpyHeader(*pPeers, uHeld, buf, &uExpect);
        return 0;
    }
    if (uHeld < uExpect) return 0;
    // After a search buf may hold another peer's frame, which skipped the comparisons above, so
    // the header is checked again along with the CRC.
    const bool bOwn = buf[1] == bRtu && buf[2] == b2 &&
                      (buf[3] == static_cast<uint8_t>(fn | 0x80) || (fn == FN_WRITE && buf[3] == ACK));
    if (uTanoCrc(buf, uExpect) == 0 && bOwn) return 1;
    uHeld = wSearch4SpyHeader(*pPeers, uHeld, buf, &uExpect);
    return 0;
}

// Returns the offset of the first START whose frame has a good CRC, or -1. E fixes the length;
// with 0 it is taken from the candidate's own length byte. A candidate that is cut off is skipped,
// and the search goes on.
long lFindFrame(const uint8_t* p, size_t n, size_t E) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != START) continue;
        const size_t e = E ? E : (i + 4 < n ? static_cast<size_t>(p[i + 4]) + FRAME_MIN : 0);
        if (e < FRAME_MIN || i + e > n) continue;
        if (uTanoCrc(p + i, e) == 0) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace tano
