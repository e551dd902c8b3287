// The CIP requests of a poll (one Read Tag per request, or up to ten reads
// in a Multiple Service Packet) and of a write (Write Tag; bits by Read
// Modify Write Tag, so that bits the PLC changed stay as they are).
#include <algorithm>
#include <cstring>

#include "cip.hpp"

namespace cip {

namespace {

// Bounds the path buffers on the stack. 256 bytes are 128 words, so even with a 4-byte element
// added the size fits its single byte.
constexpr size_t kPathMax = 256;

bool bHasBracket(const char* s) { return std::strchr(s, '[') != nullptr; }

// Path size byte and path of a name: bytes written, or negative.
int iPutPath(saltrune::ByteWriter& w, const std::string& sName) {
    uint8_t ab[kPathMax];
    const int n = iBuildIoi(sName, ab);
    // An empty name yields 0 from iBuildIoi and is turned into a failure, so that no request goes
    // out with an empty path.
    if (n <= 0) return n < 0 ? n : -1;
    // The size counts 16-bit words: 16 path bytes are sent as 8. This holds because each segment
    // from iBuildIoi has an even length.
    w.u8(static_cast<uint8_t>(n / 2));
    w.bBytes(ab, static_cast<size_t>(n));
    return w.bOk() ? n + 1 : -1;
}

void vPutPlaceholder(saltrune::ByteWriter& w) { w.bBytes(PLACEHOLDER_PATH, sizeof PLACEHOLDER_PATH); }

// A symbolic segment and one element of the compact form (0x28 up to 255).
int iPutNameElement(saltrune::ByteWriter& w, const std::string& sBase, unsigned uIndex) {
    uint8_t ab[kPathMax];
    const int n = iBuildIoi(sBase, ab);
    if (n <= 0) return -1;
    const size_t uElem = uIndex <= 255 ? 2 : 4;
    // The size covers the name and the element together: "Arr" takes 6 bytes, so index 300 gives
    // (6 + 4) / 2 = 5 words and index 7 gives 4.
    w.u8(static_cast<uint8_t>((static_cast<size_t>(n) + uElem) / 2));
    w.bBytes(ab, static_cast<size_t>(n));
    if (uIndex <= 255) {
        w.u8(0x28);
        w.u8(static_cast<uint8_t>(uIndex));
    } else {
        w.u8(0x29);
        w.u8(0);
        w.u16(static_cast<uint16_t>(uIndex));
    }
    return w.bOk() ? 0 : -1;
}

// The first index of a name, "Arr[5,2]" giving 5, or 0 without a bracket.
unsigned uIndexOf(const std::string& s) {
    const size_t br = s.find('[');
    return br == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(s.c_str() + br + 1, nullptr, 10));
}

// The pointer leads into the tag list itself, so it is valid only while that list is unchanged.
// Null means that there is no list or no entry for the address.
const std::string* pTagName(const PollEnv& e, int32_t lAddress) {
    if (!e.pTags) return nullptr;
    const int i = iTagByRtdb(*e.pTags, lAddress);
    return i < 0 ? nullptr : &(*e.pTags)[static_cast<size_t>(i)].sName;
}

}  // namespace

// Counts the records one request can cover: the head at uFirst and the wRead 0 records behind it.
// Returns 0 when uFirst is no head. The result is not limited to GROUP_MAX; iBuildGroupRead does
// that.
size_t uGroupSize(const PollEnv& e, size_t uFirst, bool bSingle) {
    Poll first;
    if (!bPollAt(e.table, uFirst, first) || first.wRead == 0) return 0;
    size_t n = 1;
    // A structure, or an array whose elements all belong to the head record, fills a request by
    // itself.
    if (!bSingle && (first.wType == T_STRUCT || (first.wRead == first.wPoints && first.wRead > 1))) return 1;
    for (size_t i = uFirst + 1;; ++i) {
        Poll r;
        if (!bPollAt(e.table, i, r) || r.wRead != 0) break;
        // A single read has one path, so a record with an index of its own, or one that finds its
        // name in the other way, must start a new request.
        if (bSingle && (bHasBracket(r.acTag) || r.bPlus() != first.bPlus())) break;
        ++n;
    }
    return n;
}

// Packs up to GROUP_MAX reads into one request and returns its length or -1. uFragOffsetAt is
// where the fragment offset of the last structure read lies in out; 0 means that there is none.
int iBuildGroupRead(const PollEnv& e, size_t uFirst, size_t nGroup, std::span<uint8_t> out, size_t& uFragOffsetAt) {
    uFragOffsetAt = 0;
    const size_t n = std::min(nGroup, GROUP_MAX);
    if (n == 0) return -1;
    saltrune::ByteWriter w(out);
    // The service, a path size of two words, and the path to the Message Router, class 2 instance
    // 1.
    for (uint8_t b : {SVC_MULTIPLE, uint8_t{2}, uint8_t{0x20}, uint8_t{0x02}, uint8_t{0x24}, uint8_t{0x01}}) w.u8(b);
    const size_t uCountAt = w.uPos();
    w.u16(static_cast<uint16_t>(n));
    const size_t uOffsetsAt = w.uPos();
    // Reserves the offset table. The offsets are known only as each read is reached and are filled
    // in then.
    for (size_t i = 0; i < n; ++i) w.u16(0);
    for (size_t i = 0; i < n; ++i) {
        // Offsets count from the count field and not from the start of the request: with two reads
        // the first offset is 2 + 2 * 2 = 6.
        const size_t uHere = w.uPos() - uCountAt;
        // These bytes go directly into out, past the writer and its bounds check, so they need a
        // check of their own.
        if (uOffsetsAt + 2 * i + 1 < out.size()) {
            out[uOffsetsAt + 2 * i] = static_cast<uint8_t>(uHere);
            out[uOffsetsAt + 2 * i + 1] = static_cast<uint8_t>(uHere >> 8);
        }
        Poll r;
        if (!bPollAt(e.table, uFirst + i, r)) return -1;
        const bool bFrag = r.wType == T_STRUCT;
        w.u8(bFrag ? SVC_READ_FRAG : SVC_READ);
        // Bit arrays are read in 32-bit words: 40 bits ask for 2.
        uint16_t wCount = r.wType == T_STRUCT ? 1 : r.wType == T_BITS ? static_cast<uint16_t>((r.wRead + 31) / 32) : r.wRead;
        if (r.bPlus()) {
            const std::string* s = pTagName(e, static_cast<int32_t>(r.uPoint));
            // A tag that cannot be named still gets a read, so the replies stay in step with the
            // records. iPutPath builds the path in its own buffer first, so a bad name has put
            // nothing into w.
            if (!s || iPutPath(w, *s) < 0) {
                vPutPlaceholder(w);
                wCount = 1;
            } else if (r.wType != T_STRUCT && r.wType != T_BITS && wCount == 0) {
                wCount = 1;
            }
        } else if (bHasBracket(r.acTag)) {
            if (iPutPath(w, r.acTag) < 0) return -1;
        } else {
            if (iPutPath(w, r.acTag) < 0) return -1;
            if (r.wType != T_STRUCT) wCount = 1;
        }
        w.u16(wCount);
        if (bFrag) {
            uFragOffsetAt = w.uPos();
            w.u32(0);
        }
    }
    return w.bOk() ? static_cast<int>(w.uPos()) : -1;
}

// One Read Tag for the record at uIndex. In contrast to the group read, an index goes out as a
// separate element built by iPutNameElement.
int iBuildSingleRead(const PollEnv& e, size_t uIndex, std::span<uint8_t> out) {
    Poll r;
    if (!bPollAt(e.table, uIndex, r)) return -1;
    saltrune::ByteWriter w(out);
    w.u8(SVC_READ);
    uint16_t wCount = r.wRead ? r.wRead : 1;
    if (r.bPlus()) {
        const std::string* s = pTagName(e, static_cast<int32_t>(r.uPoint));
        if (!s) {
            vPutPlaceholder(w);
            wCount = 1;
        } else if (s->find('[') != std::string::npos) {
            // An index from the tag list is sent as it stands, while the record's own index below
            // is lowered by one.
            if (iPutNameElement(w, s->substr(0, s->find('[')), uIndexOf(*s)) < 0) return -1;
        } else if (iPutPath(w, *s) < 0) {
            return -1;
        }
    } else if (bHasBracket(r.acTag)) {
        const std::string s(r.acTag);
        const unsigned u = uIndexOf(s);
        // The record counts its elements from 1.
        if (iPutNameElement(w, s.substr(0, s.find('[')), u ? u - 1 : 0) < 0) return -1;
        wCount = r.wRead;
    } else {
        if (iPutPath(w, r.acTag) < 0) return -1;
        wCount = 1;
    }
    w.u16(wCount);
    return w.bOk() ? static_cast<int>(w.uPos()) : -1;
}

// Writes one DINT. It completes a string write: xBuildWrite hands out the name in sLenName and the
// length in uTextLen.
int iBuildLenWrite(const std::string& sName, uint32_t uLen, std::span<uint8_t> out) {
    saltrune::ByteWriter w(out);
    w.u8(SVC_WRITE);
    if (iPutPath(w, sName) < 0) return -1;
    w.u16(T_DINT);
    w.u16(1);
    w.u32(uLen);
    return w.bOk() ? static_cast<int>(w.uPos()) : -1;
}

namespace {

// Finds the first record that holds the whole range. With points 100 to 109, a = 105 fits with n =
// 5 but not with n = 6. The second search is for 16-bit points, two of which can share one 32-bit
// element.
bool bFindRecord(const WriteEnv& e, int32_t a, int32_t n, int16_t wPointType, size_t& uRec, Poll& rec) {
    for (size_t i = 0; i < uPolls(e.poll.table); ++i) {
        Poll r;
        if (!bPollAt(e.poll.table, i, r) || r.wType == T_LOG) continue;
        const int64_t P = r.uPoint, W = r.wPoints;
        if (a >= P && a + n <= P + W) {
            uRec = i;
            rec = r;
            return true;
        }
    }
    if (wPointType != PT_SINT16 && wPointType != PT_UINT16) return false;
    for (size_t i = 0; i < uPolls(e.poll.table); ++i) {
        Poll r;
        if (!bPollAt(e.poll.table, i, r) || (r.wType != T_DINT && r.wType != T_REAL)) continue;
        const int64_t P = r.uPoint, W = r.wPoints;
        if (a >= P && a + n <= P + 2 * W + 1) {
            uRec = i;
            rec = r;
            return true;
        }
    }
    return false;
}

uint32_t uValue(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Reads the same 32 bits as a float without converting: 0x3F800000 is 1.0. uBits is the reverse.
float fBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
uint32_t uBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The distance between values in pv. A 64-bit record type decides before the point type does.
size_t uEach(uint16_t wRecType, int16_t wPointType) {
    if (wRecType == T_LINT || wRecType == T_ULINT) return 8;
    if (wPointType == 11) return 32;
    if (wPointType == 12) return 256;
    return 4;
}

}  // namespace

// Builds one request for as many of the n values as fit it; uUsed says how many that was, and the
// caller must send the rest separately. A negative iLen means failure: -1 for no record or no
// data, -2 for a bit array without an index, -3 for a path, type or buffer that does not work.
WriteOut xBuildWrite(const WriteEnv& e, int32_t a, int32_t n, const uint8_t* pv, size_t uBytes, std::span<uint8_t> out) {
    WriteOut o;
    const int16_t wPt = e.wType ? e.wType(a) : PT_UINT16;
    Poll r;
    size_t uRec = 0;
    if (n <= 0 || !bFindRecord(e, a, n, wPt, uRec, r)) {
        o.iLen = -1;
        return o;
    }
    o.uRecord = uRec;
    int32_t off = a - static_cast<int32_t>(r.uPoint);
    const size_t each = uEach(r.wType, wPt);
    // Cuts n to the values really present. Each value takes at least 4 bytes, so once uHave is not
    // zero the read of v0 below stays inside pv.
    const size_t uHave = std::min<size_t>(static_cast<size_t>(n), uBytes / each);
    if (uHave == 0) {
        o.iLen = -1;
        return o;
    }
    n = static_cast<int32_t>(uHave);
    uint32_t v0 = uValue(pv);
    bool bMerged = false;
    if (e.bMerge && r.wType == T_REAL && n == 2 && uBytes >= 8) {
        const uint32_t v1 = uValue(pv + 4);
        // Two 16-bit halves become one element, the first as the low half: 1 and 2 give
        // 0x00020001. The offset then counts elements, hence the division.
        if (v0 < 65536 && v1 < 65536) {
            v0 = v0 | (v1 << 16);
            n = 1;
            bMerged = true;
            off /= 2;
        }
    }
    // The tag the write goes to.
    std::string sName;
    // Such records do not name the tag themselves, so the name is looked up by the address
    // written, not by the start of the record.
    if (r.bPlus() || std::strchr(r.acTag, ',')) {
        const std::string* s = pTagName(e.poll, a);
        sName = s ? *s : "UNKNOWN";
    } else {
        sName = r.acTag;
    }
    const bool bBitPoint = wPt == PT_BOOLEAN;
    unsigned uBitWidth = 0;
    if (r.wType == T_SINT && bBitPoint) uBitWidth = 8;
    if ((r.wType == T_INT || r.wType == T_UINT) && bBitPoint) uBitWidth = 16;
    if ((r.wType == T_DINT || r.wType == T_UDINT) && (bBitPoint || r.uPoint <= 19999)) uBitWidth = 32;
    if (r.wType == T_BITS) uBitWidth = 32;

    saltrune::ByteWriter w(out);
    if (uBitWidth) {
        // Bits go as OR and AND masks: the PLC keeps every other bit.
        const unsigned uWord = static_cast<unsigned>(off) / uBitWidth;
        // With 16-bit elements, offset 35 is word 2, bit 3.
        unsigned j = static_cast<unsigned>(off) % uBitWidth;
        if (r.wType == T_BITS && !std::strchr(r.acTag, '[') && !r.bPlus()) {
            o.iLen = -2;
            return o;
        }
        std::string sTag = sName;
        const size_t br = sTag.find('[');
        if (br != std::string::npos) {
            // Bit arrays count DWORDs in their last index; integer arrays elements.
            const size_t last = r.wType == T_BITS ? sTag.rfind('[') : br;
            // For an integer tag the index in the name is the start: "A[5]" with word 2 gives
            // "A[7]". For bit arrays the word number replaces the last index.
            const unsigned uBase = r.wType == T_BITS ? 0 : uIndexOf(sTag);
            const size_t close = sTag.find(']', last);
            const std::string sHead = sTag.substr(0, last + 1);
            const std::string sTail = close == std::string::npos ? "" : sTag.substr(close + 1);
            sTag = sHead + std::to_string(uBase + uWord) + "]" + (r.wType == T_BITS ? "" : sTail);
        } else if (uWord) {
            sTag += "[" + std::to_string(uWord) + "]";
        }
        // These start values change nothing. Setting bit 3 makes the OR mask 0x08; clearing bit 4
        // takes 0x10 out of the AND mask.
        uint32_t uOr = 0, uAnd = 0xFFFFFFFFu;
        size_t k = 0;
        int32_t at = a;
        // One request covers one word, so the loop ends at its last bit: 5 values from bit 30 of
        // 32 use 2, and uUsed reports 2.
        for (; k < static_cast<size_t>(n) && j < uBitWidth; ++k, ++j, ++at) {
            const bool bOn = uValue(pv + k * each) != 0;
            if (bOn)
                uOr |= 1u << j;
            else
                uAnd &= ~(1u << j);
            o.echo.emplace_back(at, bOn ? 1 : 0);
        }
        o.uUsed = k;
        o.bService = SVC_RMW;
        w.u8(SVC_RMW);
        if (iPutPath(w, sTag) < 0) {
            o.iLen = -3;
            return o;
        }
        const unsigned uMaskBytes = uBitWidth / 8;
        // The mask size in bytes, then the whole OR mask, then the whole AND mask, each low byte
        // first.
        w.u16(static_cast<uint16_t>(uMaskBytes));
        for (unsigned b = 0; b < uMaskBytes; ++b) w.u8(static_cast<uint8_t>(uOr >> (8 * b)));
        for (unsigned b = 0; b < uMaskBytes; ++b) w.u8(static_cast<uint8_t>(uAnd >> (8 * b)));
        o.iLen = w.bOk() ? static_cast<int>(w.uPos()) : -3;
        return o;
    }
    if (sName.find('[') != std::string::npos && r.wType <= T_LREAL && !r.bPlus()) sName = sAdjustIndex(sName, off);
    o.bService = SVC_WRITE;
    // A merged write sends one element but has used two of the caller's values.
    o.uUsed = bMerged ? 2 : static_cast<size_t>(n);
    w.u8(SVC_WRITE);
    if (iPutPath(w, sName) < 0) {
        o.iLen = -3;
        return o;
    }
    if (r.wType == T_STRING) {
        const size_t uMax = std::min<size_t>(each, uBytes);
        size_t uLen = 0;
        while (uLen < uMax && pv[uLen]) ++uLen;
        // The closing zero is sent with the text, "AB" as 3 SINTs, up to 81 in all. The length
        // reported in uTextLen leaves the zero out and stops at 80.
        const size_t uCount = std::min<size_t>(uLen + 1, 81);
        w.u16(T_SINT);
        w.u16(static_cast<uint16_t>(uCount));
        for (size_t i = 0; i < uCount; ++i) w.u8(i < uLen ? pv[i] : 0);
        o.bStringLen = true;
        o.uTextLen = static_cast<uint32_t>(std::min<size_t>(uLen, 80));
        o.uUsed = 1;
        // Msg.DATA -> Msg.Len
        o.sLenName = sName.size() > 5 ? sName.substr(0, sName.size() - 5) + ".Len" : sName + ".Len";
        o.iLen = w.bOk() ? static_cast<int>(w.uPos()) : -3;
        return o;
    }
    w.u16(r.wType);
    w.u16(static_cast<uint16_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* q = pv + static_cast<size_t>(i) * each;
        // The first value comes from v0 because it may hold the merged pair; pv still has the
        // separate halves.
        const uint32_t u = i == 0 ? v0 : uValue(q);
        switch (r.wType) {
        case T_BOOL: w.u8(u ? 0xFF : 0x00); break;
        case T_SINT: w.u8(static_cast<uint8_t>(u)); break;
        case T_INT:
        case T_UINT:
            // Here the point holds float bits, so the number is taken out and its fraction cut:
            // 12.7 is sent as 12.
            if (wPt == PT_REAL32)
                w.u16(static_cast<uint16_t>(static_cast<int32_t>(fBits(u))));
            else
                w.u16(static_cast<uint16_t>(u));
            break;
        case T_DINT:
        case T_UDINT: w.u32(u); break;
        case T_LINT:
        case T_ULINT: w.bBytes(q, 8); break;
        case T_REAL:
            // Integer points are converted to the float of the same number: 0xFFFF is 65535.0 for
            // PT_UINT16 and -1.0 for PT_SINT16. Other point types pass their 32 bits unchanged.
            switch (wPt) {
            case PT_UINT32: w.u32(uBits(static_cast<float>(u))); break;
            case PT_SINT32: w.u32(uBits(static_cast<float>(static_cast<int32_t>(u)))); break;
            case PT_UINT16: w.u32(uBits(static_cast<float>(u & 0xFFFF))); break;
            case PT_SINT16: w.u32(uBits(static_cast<float>(static_cast<int16_t>(u)))); break;
            default: w.u32(u); break;
            }
            break;
        default: o.iLen = -3; return o;
        }
    }
    o.iLen = w.bOk() ? static_cast<int>(w.uPos()) : -3;
    return o;
}

}  // namespace cip
