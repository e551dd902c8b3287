// Poll replies into point-database blocks: the single Read Tag walk, the
// Multiple Service Packet (and assembled structure) walk, the value
// conversions and the CIP general status texts.
#include <algorithm>
#include <cstring>

#include "cip.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace cip {

namespace {

// The status code is the index into this table, so the order of the texts must not change. The
// last entry, 47, also serves each higher code.
const char* const kGeneral[48] = {"Success",
                                  "Connection failure",
                                  "Resource unavailable",
                                  "Invalid parameter value",
                                  "Path segment error",
                                  "Path destination unknown",
                                  "Partial transfer",
                                  "Connection lost",
                                  "Service not supported",
                                  "Invalid attribute value",
                                  "Attribute list error",
                                  "Already in requested mode/state",
                                  "Object state conflict",
                                  "Object already exists",
                                  "Attribute not settable",
                                  "Privilege violation",
                                  "Device state conflict",
                                  "Reply data too large",
                                  "Fragmentation of a primitive value",
                                  "Not enough data",
                                  "Attribute not supported",
                                  "Too much data",
                                  "Object does not exist",
                                  "Service fragmentation sequence not in progress",
                                  "No stored attribute data",
                                  "Store operation failure",
                                  "Routing failure, request packet too large",
                                  "Routing failure, response packet too large",
                                  "Missing attribute list entry data",
                                  "Invalid attribute value list",
                                  "Embedded service error",
                                  "Vendor specific error",
                                  "Invalid parameter",
                                  "Write-once value or medium already written",
                                  "Invalid Reply Received",
                                  "Buffer Overflow",
                                  "Message Format Error",
                                  "Key Failure in path",
                                  "Path Size Invalid",
                                  "Unexpected attribute in list",
                                  "Invalid Member ID",
                                  "Member not settable",
                                  "Group 2 only server general failure",
                                  "Unknown Modbus Error",
                                  "Attribute not gettable",
                                  "Instance Not Deletable",
                                  "Service Not Supported for Specified Path 1",
                                  "Reserved CIP ERRORS"};

// Marks a reply that does not fit the poll records or reports an error. It is positive, which
// keeps it apart from the negative results for a bad record or type.
constexpr int kDataError = 3;

// Appends the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void vPut32(std::vector<uint8_t>& o, uint32_t u) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// The result rule: 1 sticks, a failure ends the walk.
void vMerge(int& result, int g) {
    // A later 0 cannot clear a 1, but a negative value replaces it. Results above 1 are not merged
    // and leave the earlier one standing.
    if (g < 0 || g == 1)
        result = g;
    else if (g == 0 && result != 1)
        result = 0;
}

}  // namespace

const char* sGeneralStatus(unsigned s) { return kGeneral[std::min(s, 47u)]; }

// The size of one value as uConvertValues lays it out, not its size in the reply: a string takes
// 84 bytes there and 256 here.
size_t uValueBytes(uint16_t t) {
    switch (t) {
    case T_LINT:
    case T_ULINT: return 8;
    case T_STRING: return 256;
    default: return 4;
    }
}

// Refills o with up to n values and returns how many it converted. Each loop stops at the last
// whole value inside uBytes, so the result may be smaller than n; a type without a case gives 0
// and an empty o.
size_t uConvertValues(uint16_t t, uint32_t n, const uint8_t* p, size_t uBytes, SpecialWord& sw, std::vector<uint8_t>& o) {
    o.clear();
    size_t k = 0;
    // Unpacks bits lowest first, one 32-bit value per bit: byte 0x05 gives 1, 0, 1, 0 and so on.
    // The count is capped at the bits that uBytes holds.
    auto bits = [&]() {
        const uint32_t m = static_cast<uint32_t>(std::min<size_t>(n, uBytes * 8));
        for (uint32_t i = 0; i < m; ++i) vPut32(o, (p[i / 8] >> (i % 8)) & 1);
        return static_cast<size_t>(m);
    };
    switch (t) {
    case T_BOOL: return bits();
    case T_SINT:
    case T_USINT:
        // Widens with the sign, so the byte 0xFE becomes FE FF FF FF, which is -2.
        for (; k < n && k < uBytes; ++k) vPut32(o, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[k]))));
        return k;
    case T_INT:
    case T_UINT:
        for (; k < n && 2 * k + 2 <= uBytes; ++k)
            vPut32(o, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(p[2 * k] | (p[2 * k + 1] << 8)))));
        return k;
    case T_DINT:
    case T_UDINT:
    case T_REAL:
        // The four bytes are copied as they are, so integers and floats need no separate
        // treatment.
        for (; k < n && 4 * k + 4 <= uBytes; ++k) o.insert(o.end(), p + 4 * k, p + 4 * k + 4);
        return k;
    case T_LINT:
    case T_ULINT:
        for (; k < n && 8 * k + 8 <= uBytes; ++k) o.insert(o.end(), p + 8 * k, p + 8 * k + 8);
        return k;
    case T_STRING:
        for (; k < n && 84 * k + 84 <= uBytes; ++k) {
            o.insert(o.end(), p + 84 * k, p + 84 * k + 84);
            // 84 bytes of data and 172 zeros make the 256 bytes that uValueBytes promises for a
            // string.
            o.insert(o.end(), 172, 0);
        }
        return k;
    case T_BITS:
        // A lone bit comes from the special word and not from p. Each call moves the mask on, so
        // consecutive records take consecutive bits: word 0x06 with mask 4 gives 127 and leaves
        // mask 8. The calls must therefore follow the order of the records.
        if (n == 1) {
            const uint32_t word = sw.ab[0] | (sw.ab[1] << 8) | (sw.ab[2] << 16) | (static_cast<uint32_t>(sw.ab[3]) << 24);
            vPut32(o, (word & sw.uMask) ? 127 : 0);
            sw.uMask <<= 1;
            return 1;
        }
        return bits();
    default: return 0;
    }
}

// The record at uIndex fixes the type and the length of the data; the records behind it with wRead
// 0 each take the next slice of the same data. Returns -1 for a missing record or unknown type,
// kDataError for a size mismatch, else the merged sink results.
int iWalkSingle(const PollEnv& e, size_t uIndex, const uint8_t* p, size_t n, const Sink& sink) {
    Poll first;
    if (!bPollAt(e.table, uIndex, first)) return -1;
    const size_t c = first.wRead ? first.wRead : 1;
    size_t A;
    switch (first.wType) {
    // Bits arrive in whole 16-bit words: 16 bits take 2 bytes, 17 take 4.
    case T_BOOL: A = ((c - 1) / 16 + 1) * 2; break;
    case T_SINT: A = c; break;
    case T_INT:
    case T_UINT: A = 2 * c; break;
    case T_DINT:
    case T_UDINT:
    case T_REAL: A = 4 * c; break;
    case T_LINT:
    case T_ULINT: A = 8 * c; break;
    case T_STRING: A = 84 * c; break;
    default: vVxDiagLog(DIAG_DISPLAY, "Unknown data type in poll"); return -1;
    }
    // The data are the reply's last A bytes behind the type word: a
    // shorter reply is refused.
    if (n < A + 2) return kDataError;
    const uint8_t* d = p + (n - A);
    size_t taken = 0;
    size_t i = uIndex;
    Poll r = first;
    // A head record without points only describes the read, and its data belong to the record
    // after it. With no such record there is nothing to store, which is no error.
    if (r.wPoints == 0) {
        if (!bPollAt(e.table, ++i, r)) return 0;
    }
    int result = 0;
    const bool bAll = e.uFlags & cc::FLAG_BOOL_BITS;
    for (;;) {
        const size_t W = r.wPoints;
        const int32_t a = static_cast<int32_t>(r.uPoint);
        size_t B;
        uint32_t count = static_cast<uint32_t>(W);
        uint16_t t = r.wType;
        // B is what the record takes from the reply, while t and count are what the sink is told.
        // They differ where integers are stored as bits.
        switch (r.wType) {
        case T_BOOL: B = W ? ((W - 1) / 16 + 1) * 2 : 0; break;
        case T_SINT: B = W; break;
        case T_INT:
        case T_UINT:
            B = 2 * W;
            // Addresses up to 19999 are bit points. Two INTs take 4 bytes either way, but give 32
            // bits with FLAG_BOOL_BITS set and 2 bits without it.
            if (a <= 19999) t = T_BOOL, count = static_cast<uint32_t>(bAll ? 16 * W : W);
            else t = T_INT;
            break;
        case T_DINT:
        case T_UDINT:
        case T_REAL:
            B = 4 * W;
            if (a <= 19999) t = T_BOOL, count = static_cast<uint32_t>(bAll ? 32 * W : W);
            else t = T_REAL;
            break;
        case T_LINT:
        case T_ULINT:
            B = 8 * W;
            if (a <= 19999) t = T_BOOL, count = static_cast<uint32_t>(bAll ? 64 * W : W);
            else t = T_LINT;
            break;
        case T_STRING: B = 84 * W; break;
        default: vVxDiagLog(DIAG_DISPLAY, "Unknown data type in poll"); return -1;
        }
        // Checked before the sink runs, so that it is not handed bytes beyond the reply's data.
        // Blocks already passed to the sink stay delivered.
        if (taken + B > A) return kDataError;
        const int g = sink(a, count, t, d + taken, B);
        vMerge(result, g);
        taken += B;
        if (g < 0) break;
        Poll next;
        // A record with its own wRead starts another poll, so the walk ends before it.
        if (!bPollAt(e.table, i + 1, next) || next.wRead != 0 || taken >= A) break;
        ++i;
        r = next;
    }
    return result;
}

// Walks a reply made of a count, that many 16-bit offsets and then the single replies, read one
// behind the other. With bStruct there is one header, and the records share the data behind it.
// bShort tells a reply that ended too early from other cases of kDataError, such as a bad status.
int iWalkMulti(const PollEnv& e, size_t uIndex, const uint8_t* p, size_t n, bool bStruct, SpecialWord& sw,
               const Sink& sink, bool& bShort) {
    bShort = false;
    saltrune::ByteReader rd(p, n);
    const uint16_t N = rd.u16();
    // The offsets are stepped over and not used, so the position depends on each record's size
    // being right.
    rd.bSkip(2u * N);
    if (!rd.bOk()) {
        bShort = true;
        return kDataError;
    }
    size_t i = uIndex;
    Poll r;
    if (!bPollAt(e.table, i, r)) return -1;
    if (r.wPoints == 0 && !bPollAt(e.table, ++i, r)) return 0;
    int result = 0;
    bool bFirst = true;
    const bool bAll = e.uFlags & cc::FLAG_BOOL_BITS;
    for (;;) {
        const uint16_t T = r.wType;
        const uint32_t W = r.wPoints;
        const uint32_t t = r.uPoint;
        // The sink gets the address without its hundred thousands, which steer the walk below:
        // 200012 is stored at 12 and also loads a new special word.
        const int32_t d = static_cast<int32_t>(t % 100000);
        const uint16_t role = r.wTrigMode;
        if (!bStruct || bFirst) {
            const uint8_t svc = rd.u8(), res = rd.u8(), st = rd.u8(), add = rd.u8();
            if (!rd.bOk()) {
                bShort = true;
                return kDataError;
            }
            // 0xCC and 0xD2 are the replies to Read Tag (0x4C) and Read Tag Fragmented (0x52),
            // with the reply bit 0x80 set.
            if (svc != 0xD2 && svc != 0xCC) {
                saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Serv(%d-%d) Status Code=0x%x not 0x%x (%x.%x.%x)-%d", static_cast<int>(i),
                           bStruct ? 2 : 0, svc, 0xCC, res, st, add, static_cast<int>(rd.uLeft()));
                return kDataError;
            }
            // Any nonzero byte refuses the reply, so a partial transfer, status 6, is an error
            // here too.
            if (res || st || add) {
                saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Triplets not all zeros (%x.%x.%x)", res, st, add);
                return kDataError;
            }
            const uint16_t wGot = rd.u16();
            if (bStruct) {
                // A wrong type is logged, but the walk goes on with the record's own type and
                // size.
                if (wGot != T_STRUCT)
                    vVxDiagLog(DIAG_DISPLAY, "Structure type=%02x%02x not 0x02a0", wGot >> 8, wGot & 0xFF);
                // Steps over the structure handle that follows the 0x02A0 type word.
                rd.u16();
            } else if (wGot != T) {
                vVxDiagLog(DIAG_DISPLAY, "Atomic type=%02x%02x not 0x%04x", wGot >> 8, wGot & 0xFF, T);
            }
            if (!rd.bOk()) {
                bShort = true;
                return kDataError;
            }
            bFirst = false;
        }
        size_t s;
        // Bits rounded up to whole 32-bit words: 32 bits take 4 bytes, 33 take 8.
        const size_t words = ((W + 31) / 32) * 4;
        switch (T) {
        // Size 0 in a structure means that the bit lies in the special word loaded earlier, so the
        // reader must not move. Outside a structure a single BOOL takes one byte.
        case T_BOOL: s = bStruct ? ((t > 99999 || role == 63 || role == 65) ? 0 : words) : (W == 1 ? 1 : words); break;
        case T_SINT:
        case T_USINT: s = W; break;
        case T_INT:
        case T_UINT: s = 2 * W; break;
        case T_DINT:
        case T_UDINT:
        // For bit points W counts bits, so 40 points take 8 bytes and not 160.
        case T_REAL: s = t <= 19999 ? words : 4 * W; break;
        case T_LINT:
        case T_ULINT:
        case T_LREAL: s = 8 * W; break;
        case T_STRING: s = 84 * W; break;
        case T_BITS: s = words; break;
        case T_STRUCT:
            saltrune::vDiagLogEach(DIAG_STATUS, "Save CIP_TYPE_STRUCT?");
            s = 0;
            break;
        default: vVxDiagLog(DIAG_DISPLAY, "Unknown data type 0x%x in poll", T); return -1;
        }
        const uint8_t* at = p + rd.uPos();
        // Loads the word from which the following single bits are taken and starts again at bit 0.
        // The copy does not move the reader; the steps below do that according to role and type.
        if (t > 200000 || role == 64) {
            if (rd.uLeft() < 4) {
                bShort = true;
                return kDataError;
            }
            std::memcpy(sw.ab, at, 4);
            sw.uMask = 1;
        }
        // These two roles pass over data without calling the sink. The reader, or for bits the
        // mask, must still move on, or the records behind would read the wrong place.
        if (role == 63 || role == 64) {
            size_t mv = 0;
            switch (T) {
            case T_SINT: mv = W; break;
            case T_INT: mv = 2 * W; break;
            case T_DINT:
            case T_REAL: mv = 4 * W; break;
            case T_LINT: mv = 8 * W; break;
            case T_STRING: mv = 84 * W; break;
            case T_BOOL:
                if (bStruct) sw.uMask <<= 1;
                break;
            case T_BITS:
                if (t <= 199999) sw.uMask <<= 1;
                break;
            default: break;
            }
            if (mv > rd.uLeft()) {
                bShort = true;
                return kDataError;
            }
            rd.bSkip(mv);
        } else {
            if (s > rd.uLeft()) {
                // The records describe more than the reply holds.
                bShort = true;
                return kDataError;
            }
            uint16_t wt = T;
            uint32_t cnt = W;
            switch (T) {
            case T_BOOL:
                // One value of T_BITS makes uConvertValues take the bit from the special word and
                // advance the mask.
                if (bStruct && W == 1) wt = T_BITS;
                break;
            case T_SINT:
            case T_INT:
            case T_UINT:
            case T_DINT:
            case T_UDINT:
                if (d <= 19999) wt = T_BOOL;
                else wt = (T == T_UINT) ? T_INT : (T == T_UDINT ? T_DINT : T);
                break;
            case T_LINT:
            case T_ULINT: wt = T_LINT; break;
            case T_REAL:
                if (d <= 19999) wt = T_BOOL, cnt = bAll ? 32 * W : W;
                break;
            case T_STRING:
            case T_BITS: break;
            default: vVxDiagLog(DIAG_DISPLAY, "Unknown data type (0x%x) to Update in poll", T); return -1;
            }
            // Nothing is stored for this record, but its place in the special word is used up.
            if (bStruct && T == T_BOOL && s == 0 && W != 1) {
                sw.uMask <<= 1;
            } else {
                const int g = sink(d, cnt, wt, at, s);
                vMerge(result, g);
                if (g < 0) return result;
            }
            // Advances by the record's size and not by what the sink used, which keeps the next
            // record in step.
            rd.bSkip(s);
        }
        Poll next;
        // Stops at the end of the table, at the head of the next poll, or when the reply is used
        // up. Records left over in the last case are no error.
        if (!bPollAt(e.table, i + 1, next) || next.wRead != 0 || rd.uLeft() == 0) break;
        ++i;
        r = next;
    }
    return result;
}

}  // namespace cip
