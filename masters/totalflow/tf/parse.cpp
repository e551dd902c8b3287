// Register-set and record (DSID) replies into point-database writes: each
// block is checked (length complement, CRC, compression, vector), its values
// typed by the parse definition and written with one CMD_WRITE_DATA. Every
// read is bounded by the block's L and by the bytes received.
#include <cstring>
#include <optional>

#include "saltrune/commands.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "totalflow.hpp"

namespace totalflow {

using namespace saltrune::dbm;

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// Texts go to the database in slots of this fixed size, zero-filled behind the text and cut if
// longer.
constexpr size_t kTextSlot = 32;
// Room kept behind the values for the end block and a block header.
constexpr size_t kTailRoom = 16;

uint32_t uFloatBits(float f) {
    uint32_t v;
    // Copies the bit pattern, since vPoint takes raw 32-bit values whether they hold an integer or
    // a float.
    std::memcpy(&v, &f, 4);
    return v;
}

// One CMD_WRITE_DATA under construction with its open block; a message
// that fills up goes out and the block goes on in the next one.
class WriteMsg {
public:
    // Builds no request yet: vStart must come before the other calls, because they use req_
    // without testing it.
    WriteMsg(TotalflowContext& c, RtuNode* p) : c_(c), p_(p) {}

    void vStart(int32_t lAddr) {
        // Replaces the previous request and builds in the same work buffer, so whatever was there
        // must have been sent by iFinish first.
        req_.emplace(*c_.pWork, MT_PARSE, _iMyMSQID, p_->lAddress);
        req_->bBlock(lAddr);
    }
    // A new block at lAddr; an empty open block gives up its room to it.
    void vOpenAt(int32_t lAddr) { req_->bBlock(lAddr); }
    void vPoint(uint32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
        vSlot(b, 4);
    }
    void vText(const uint8_t* p, size_t n) {
        uint8_t slot[kTextSlot] = {};
        std::memcpy(slot, p, n < kTextSlot ? n : kTextSlot);
        vSlot(slot, kTextSlot);
    }
    int32_t lNextAddr() const { return req_->lNextAddress(); }
    // Ends the message and sends it; 0, or -1 when the database refused it.
    int iFinish() {
        const size_t uSend = req_->uFinish();
        if (uSend == 0) return -1;
        const int r = c_.pDb->iWrite(c_, c_.pWork, uSend);
        // Kept for the whole reply block, because vSlot ignores the result when it sends a full
        // message midway. iParseBlock asks for it through iRefused() at the end.
        if (r != 0) iRefused_ = -1;
        return r;
    }
    int iRefused() const { return iRefused_; }

private:
    void vSlot(const uint8_t* b, size_t uSlot) {
        // Tested before the value is added, so a point or text is not split over two messages.
        if (req_->uRoom(kTailRoom - 8) < uSlot) {
            // Full: this part goes out, the block goes on in a fresh message.
            const int32_t lNext = lNextAddr();
            iFinish();
            vStart(lNext);
        }
        req_->bPoint(b, uSlot);
    }
    TotalflowContext& c_;
    RtuNode* p_;
    std::optional<WriteRequest> req_;
    int iRefused_ = 0;
};

// Running state of one reply block.
struct BlockState {
    // The next free address of each destination, set by iParseBlock from the poll record.
    // vParseStructure moves them on, so repeated structures continue where the last one ended.
    int32_t aR32 = 0, aInt = 0, aStr = 0;
    // Matches the block that vStart opens at the float address, so a leading REAL32 value goes
    // into it without a new block.
    int iLastType = PT_REAL32;
    bool bByte = false, bLong = false;
    bool bBad = false;  // a value ran past the block
};

// Takes the width from the type of the point at the integer address. It decides whether 32-bit
// values are kept whole or split, and how many bytes are packed into one point. Without an integer
// address both flags stay false and the database is not asked.
void vTypeFlags(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec, BlockState& s) {
    s.bByte = s.bLong = false;
    if (rec.wIntAddress == 0) return;
    const uint16_t t = c.pDb->wType(c, p, rec.wIntAddress);
    s.bByte = t == PT_SINT8 || t == PT_UINT8;
    s.bLong = t == PT_SINT32 || t == PT_UINT32;
}

// Switches the open block to a type and the running address of its kind.
void vBlockFor(WriteMsg& w, BlockState& s, int iType, int32_t lAddr) {
    // Values of one type follow each other at consecutive addresses, so the open block can simply
    // grow. A change of type may mean another destination and therefore opens a block at that
    // destination's own address.
    if (iType == s.iLastType) return;
    w.vOpenAt(lAddr);
    s.iLastType = iType;
}

// The structure element rules, one structure from r.
void vParseStructure(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec, saltrune::ByteReader& r,
                     WriteMsg& w, BlockState& s) {
    // The definition holds three bytes an entry, read as type, size and count.
    const size_t n = c._uParseLen / 3;
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Processing %d Structure Elements l=%d wTmp1=%d", static_cast<int>(n),
               static_cast<int>(r.uPos()), static_cast<int>(r.uLeft()));
    if (n == 1) vVxDiagLog(uCat(p, DIAG_DISPLAY), "Only a Single Parse Definition?");
    const bool bInt = rec.wIntAddress != 0;
    size_t e = 0;
    int iPhase = 0;
    bool bLastAfterNext = false;
    for (size_t j = 0; j < n && e < n && !s.bBad; ++j) {
        const ParseDefEntry d = xDefEntry(c, e);
        // Stepped before the test for a new mark, so the marked entry itself has phase 1 and the
        // one after it phase 2. Only at phase 2 can a 32-bit value be stored twice; one entry
        // later the phase falls back to 0.
        if (iPhase != 0 && ++iPhase >= 3) iPhase = 0;
        int t = d.bType;
        // A type above 31 carries a mark on top of the real type, which is removed before the type
        // is compared.
        if (t > 31) {
            iPhase = 1;
            t -= 32;
        }
        bool bUnknown = false;
        if (t == PT_UINT8 && d.bSize >= 2) {
            if (rec.wStringAddress) {
                // With a string address the number of bytes consumed comes from uTextLen, not from
                // the entry's size.
                const size_t k = uTextLen(p);
                const auto v = r.sView(k);
                if (v.empty()) break;
                vBlockFor(w, s, PT_STRING32, s.aStr);
                w.vOpenAt(s.aStr);
                w.vText(v.data(), v.size());
                ++s.aStr;
                w.vOpenAt(s.aStr);  // each text in a block of its own
            } else {
                const auto v = r.sView(d.bSize);
                if (v.empty()) break;
                vBlockFor(w, s, PT_STRING32, s.aInt);
                // Without a string address the bytes are packed into integer points, low byte
                // first, two to a point or four for 32-bit points. Bytes 34 12 56 in hex become
                // 0x1234 and 0x0056, the last point holding what is left.
                const size_t per = s.bLong ? 4 : 2;
                for (size_t k = 0; k < v.size(); k += per) {
                    uint32_t x = 0;
                    for (size_t b = 0; b < per && k + b < v.size(); ++b) x |= static_cast<uint32_t>(v[k + b]) << (8 * b);
                    w.vPoint(x);
                    ++s.aInt;
                }
            }
        } else if (t == PT_UINT8) {
            const uint8_t b = r.u8();
            vBlockFor(w, s, PT_UINT8, bInt ? s.aInt : s.aR32);
            // The presence of an integer address chooses the destination: the number goes there as
            // it is, otherwise it is converted and goes to the float address.
            if (bInt) {
                w.vPoint(b);
                ++s.aInt;
            } else {
                w.vPoint(uFloatBits(static_cast<float>(b)));
                ++s.aR32;
            }
        } else if (t == PT_UINT16) {
            const uint16_t v = r.u16();
            vBlockFor(w, s, PT_UINT16, bInt ? s.aInt : s.aR32);
            if (bInt) {
                w.vPoint(v);
                ++s.aInt;
            } else {
                w.vPoint(uFloatBits(static_cast<float>(v)));
                ++s.aR32;
            }
        } else if (t == PT_UINT24) {
            // The element takes four bytes and makes three points: two single bytes and a 16-bit
            // number. That is why the integer address moves on by 3.
            const uint8_t b0 = r.u8(), b1 = r.u8();
            const uint16_t v = r.u16();
            vBlockFor(w, s, PT_UINT16, s.aInt);
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "U24BIT(%d)=%02x%02x%02x%02x", static_cast<int>(s.aInt), b0, b1,
                       v & 0xFF, v >> 8);
            w.vPoint(b0);
            w.vPoint(b1);
            w.vPoint(v);
            s.aInt += 3;
        } else if (t == PT_UINT32) {
            const uint32_t v = r.u32();
            if (bInt && s.bLong) {
                vBlockFor(w, s, PT_UINT32, s.aInt);
                w.vPoint(v);
                ++s.aInt;
                // The value right after a marked entry is stored at two consecutive integer
                // addresses. Clearing the phase ends the pair.
                if (iPhase == 2) {
                    w.vPoint(v);
                    ++s.aInt;
                    iPhase = 0;
                }
            } else if (bInt) {
                vBlockFor(w, s, PT_UINT32, s.aInt);
                // The points at the integer address are not 32 bits wide, so the value is split,
                // low half first: 0x00012345 is stored as 0x2345 and then 1, using two addresses.
                w.vPoint(v & 0xFFFF);
                w.vPoint(v >> 16);
                s.aInt += 2;
            } else {
                vBlockFor(w, s, PT_UINT32, s.aR32);
                w.vPoint(uFloatBits(static_cast<float>(v)));
                ++s.aR32;
            }
        } else if (t == PT_REAL32) {
            const uint32_t v = r.u32();
            vBlockFor(w, s, PT_REAL32, s.aR32);
            // The bits are already a float and pass through without conversion.
            w.vPoint(v);
            ++s.aR32;
        } else {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Unknown lLastRtdbType=%d", s.iLastType);
            // An unknown type consumes one byte, which goes into the block that is open. One more
            // entry is then handled before bLastAfterNext ends the structure.
            w.vPoint(r.u8());
            bUnknown = true;
        }
        // Tested after the value was added to the message. That does no harm to the pending
        // message, since iParseBlock returns on bBad before sending it; parts that vSlot sent
        // earlier have already gone.
        if (!r.bOk()) {
            s.bBad = true;
            break;
        }
        if (bLastAfterNext) break;
        if (bUnknown) bLastAfterNext = true;
        // An entry with a count other than 0 is used again on the next pass. Since j also counts
        // passes, a structure ends after n of them at the latest.
        if (d.bCount == 0) ++e;
        // An entry of size 0 closes the definition early. The test of e comes first so that no
        // entry past the end is looked up.
        if (e >= n || xDefEntry(c, e).bSize == 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "End of abParseDef[%d] l=%d wTmp1=%d", static_cast<int>(n - j - 1),
                       static_cast<int>(r.uPos()), static_cast<int>(r.uLeft()));
            break;
        }
    }
}

// The register path: N registers of entry 0's type.
void vParseRegisters(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec, saltrune::ByteReader& r,
                     uint16_t wN, WriteMsg& w, BlockState& s) {
    ParseDefEntry d = xDefEntry(c, 0);
    int t = d.bType;
    bool bU8 = false, bU4 = false;
    // The larger mark is tested first because a type above 64 is also above 32. Type 70 becomes 6
    // with 8-byte items, type 38 becomes 6 with 4-byte items.
    if (t > 64) {
        bU8 = true;
        t -= 64;
        vVxDiagLog(DIAG_DISPLAY, "8-Byte UNION for DTYPE=%d", t);
    } else if (t > 32) {
        bU4 = true;
        t -= 32;
        vVxDiagLog(DIAG_DISPLAY, "4-Byte UNION for DTYPE=%d", t);
    }
    const bool bUnion = bU8 || bU4;
    const bool bInt = rec.wIntAddress != 0;
    int iType = PT_REAL32;
    int32_t lAddr = -1;  // -1: the open block as it is
    switch (t) {
    case 0:
        // The definition gives no type here, so the poll record's addresses decide: float first,
        // then integer, then string. For integers the width follows the database point.
        if (rec.wFloatAddress) {
            iType = PT_REAL32;
            lAddr = s.aR32;
        } else if (rec.wIntAddress) {
            iType = s.bLong ? PT_UINT32 : s.bByte ? PT_UINT8 : PT_UINT16;
            lAddr = s.aInt;
        } else if (rec.wStringAddress) {
            iType = PT_STRING32;
            lAddr = s.aStr;
        }
        // Keeps the choice in the loaded definition. A union, or a record without any address,
        // leaves it unchanged.
        if (!bUnion && lAddr >= 0) c._abParseDef[1] = static_cast<uint8_t>(iType);
        break;
    case PT_SINT8:
    case PT_UINT8:
        // A size above 1 makes each register a text of that many bytes rather than a number.
        if (d.bSize > 1) {
            iType = PT_STRING32;
            lAddr = s.aStr;
        } else {
            iType = PT_UINT8;
            lAddr = bInt ? s.aInt : s.aR32;
        }
        break;
    case PT_SINT16:
    case PT_UINT16:
        iType = PT_SINT16;
        lAddr = bInt ? s.aInt : s.aR32;
        break;
    case PT_UINT24:
        iType = PT_UINT24;
        lAddr = s.aInt;
        break;
    case PT_SINT32:
    case PT_UINT32:
        iType = PT_SINT32;
        lAddr = bInt ? s.aInt : s.aR32;
        break;
    case PT_REAL32:
        lAddr = s.aR32;
        break;
    default:
        break;
    }
    const bool bIntDest = bInt;
    // When no address was chosen, values go into the block iParseBlock left open at the float
    // address.
    if (lAddr >= 0) w.vOpenAt(lAddr);
    s.iLastType = iType;
    // Local copies, needed because a union switches between two destinations; the addresses in s
    // stay as they were.
    int32_t aInt = s.aInt, aR32 = s.aR32;
    // An 8-byte union item is consumed whole, but its first four bytes alone are used.
    const size_t uWide = bU8 ? 8 : 4;
    for (uint16_t k = 0; k < wN && r.bOk(); ++k) {
        switch (iType) {
        case PT_UINT8: {
            const uint8_t b = r.u8();
            w.vPoint(bIntDest ? b : uFloatBits(static_cast<float>(b)));
            break;
        }
        case PT_SINT16: {
            const uint16_t v = r.u16();
            // The sign matters for the float destination alone: 0xFFFF is stored as 65535 at an
            // integer address and as -1.0 at a float address.
            w.vPoint(bIntDest ? v : uFloatBits(static_cast<float>(static_cast<int16_t>(v))));
            break;
        }
        case PT_UINT16: {
            const uint16_t v = r.u16();
            w.vPoint(bIntDest ? v : uFloatBits(static_cast<float>(v)));
            break;
        }
        case PT_UINT24: {
            const uint8_t b0 = r.u8(), b1 = r.u8();
            const uint16_t v = r.u16();
            w.vPoint(b0);
            w.vPoint(b1);
            w.vPoint(v);
            break;
        }
        case PT_SINT32:
        case PT_UINT32: {
            const auto v4 = r.sView(uWide);
            if (v4.empty()) break;
            uint32_t v = 0;
            std::memcpy(&v, v4.data(), 4);
            if (!bIntDest) {
                const float f = iType == PT_SINT32 ? static_cast<float>(static_cast<int32_t>(v)) : static_cast<float>(v);
                // Without an integer address, a union's four bytes are passed on as they are,
                // while a plain integer is converted to a float.
                w.vPoint(bUnion ? v : uFloatBits(f));
                break;
            }
            w.vPoint(v);
            ++aInt;
            // A union with both addresses is written to each of them. With integers at 100, floats
            // at 200 and two registers, the points go to 100, 200, 101, 201, each in its own
            // block; after the last register no further block is opened.
            if (bUnion && rec.wFloatAddress) {
                w.vOpenAt(aR32);
                w.vPoint(v);
                ++aR32;
                if (k + 1 < wN) w.vOpenAt(aInt);
                if (wN - k <= 2)
                    vVxDiagLog(DIAG_DISPLAY, "UNION-%d IPCMSG=%d bytes", static_cast<int>(uWide), 0);
            }
            break;
        }
        case PT_STRING32: {
            const auto v = r.sView(d.bSize);
            if (!v.empty()) w.vText(v.data(), v.size());
            break;
        }
        default: {  // REAL32 and the rest: the first 4 bytes as they are
            const auto v4 = r.sView(uWide);
            if (v4.empty()) break;
            uint32_t v = 0;
            std::memcpy(&v, v4.data(), 4);
            w.vPoint(v);
            break;
        }
        }
    }
    if (!r.bOk()) s.bBad = true;
}

// One block at *pAt of the reply; its result, and *pAt stepped past it.
int iParseBlock(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec, const uint8_t* pBuf, size_t uLen,
                size_t& uAt, bool bRecord) {
    uint8_t abAddr[ELEMENT_ADDR_SIZE];
    // The state is new for each reply block, since every block belongs to its own poll record with
    // its own addresses.
    BlockState s;
    int iDef = DEF_STRUCT;
    if (bRecord) {
        vTypeFlags(c, p, rec, s);
        wGetParmsFromString(c, p, rec, abAddr);
        wGetDSID_Defs(c, p, rec);
    } else {
        wGetParmsFromString(c, p, rec, abAddr);
        // c.iLoadDefs, when set, takes the place of wGetParseDefs. The result decides below
        // whether the data is read as an array of registers or as structures. The address has to
        // be worked out first, because the definition is looked up by it.
        iDef = c.iLoadDefs ? c.iLoadDefs(c, p, abAddr) : wGetParseDefs(c, p, abAddr);
        vTypeFlags(c, p, rec, s);
    }
    saltrune::ByteReader hr(pBuf + uAt, uLen - uAt);
    const uint16_t L = hr.u16();
    const uint16_t wNot = hr.u16();
    if (!hr.bOk()) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "X_REG_SET header beyond the %d bytes received", static_cast<int>(uLen));
        return ST_DATA;
    }
    // Tested before L is used for anything: a length of 10 must come with the complement 0xFFF5.
    if (static_cast<uint16_t>(~wNot) != L) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "X_REG_SET Count != ~Count %x/%x", L, static_cast<uint16_t>(~wNot));
        return ST_DATA;
    }
    // Must come before the CRC, which reads L data bytes and the two CRC bytes behind them.
    if (uAt + 4u + L + 2u > uLen) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "X_REG_SET of %d bytes runs past the %d bytes received", L,
                   static_cast<int>(uLen));
        return ST_DATA;
    }
    // Covers the four length bytes as well as the data, as bPutBlock does when sending.
    const uint16_t wCrc = uVxCrc16(nullptr, pBuf + uAt, static_cast<uint16_t>(4 + L), 0);
    const uint16_t wGot = static_cast<uint16_t>(pBuf[uAt + 4 + L] | (pBuf[uAt + 5 + L] << 8));
    if (wCrc != wGot) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "X_REG_SET bad CRC %x/%x", wCrc, wGot);
        // A CRC mismatch is the one failure here that returns ST_FRAMING; the others return
        // ST_DATA.
        return ST_FRAMING;
    }
    // Limited to the L data bytes, so a definition longer than the data cannot read into the CRC
    // or the following block.
    saltrune::ByteReader r(pBuf + uAt + 4, L);
    const uint8_t bCompress = r.u8();
    const uint8_t bKind = r.u8();
    if (bCompress != 0) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "(%d) COMPRESSED REPLY????", bCompress);
        return ST_DATA;
    }
    vVxDiagLog(DIAG_DISPLAY, "Not Compress wTmp1=%d pReply[%d]=%d", static_cast<int>(L), static_cast<int>(uAt + 5),
               bKind);
    WriteMsg w(c, p);
    s.aR32 = rec.wFloatAddress;
    s.aInt = rec.wIntAddress;
    s.aStr = rec.wStringAddress;
    w.vStart(rec.wFloatAddress);
    // A result address above 30000 receives the length of the whole reply as an extra point. The
    // block is then reopened at the float address, where the value parsers expect to start.
    if (rec.wResult > 30000) {
        w.vOpenAt(rec.wResult);
        w.vPoint(static_cast<uint32_t>(uLen));
        w.vOpenAt(rec.wFloatAddress);
    }
    if (bRecord) {
        if (bKind <= 4) {
            saltrune::vDiagLogEach(DIAG_STATUS, "Data not Variable,Structures but (%d)", bKind);
            vVxDiagLog(uCat(p, DIAG_STATUS), "Did not process X_REG_SETS Cleanly %d", -100);
            return ST_DATA;
        }
        const uint8_t bStatus = r.u8();
        vVxDiagLog(DIAG_DISPLAY, "DSID %d,%d,%d Count=%d (%d/%d)", bKind, rec.wHelper, bStatus, rec.wCount,
                   static_cast<int>(uAt + 6), static_cast<int>(r.uLeft()));
        // A nonzero status means no data; the byte after it is logged. Returning here drops the
        // started message, including the reply length.
        if (bStatus != 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Data not Avail%d]", r.u8());
            return ST_DATA;
        }
        // Reads up to wCount structures but stops quietly when the data ends sooner, so a short
        // reply is accepted as long as no value is cut off.
        for (uint16_t k = 0; k < rec.wCount && r.uLeft() > 0 && !s.bBad; ++k) vParseStructure(c, p, rec, r, w, s);
    } else {
        if (bKind != 2) {
            saltrune::vDiagLogEach(DIAG_STATUS, "Data not Variable,Structures but (%d)", bKind);
            vVxDiagLog(uCat(p, DIAG_STATUS), "Did not process X_REG_SETS Cleanly %d", -100);
            return ST_DATA;
        }
        // Same layout as the ten bytes uBuildPoll sent: after the two leading bytes come
        // application, array, register, count and two bytes that are skipped.
        const uint8_t bApp = r.u8(), bArray = r.u8();
        const uint16_t wReg = r.u16();
        const uint16_t wN = r.u16();
        r.bSkip(2);
        vVxDiagLog(DIAG_DISPLAY, "Vectors %d,%d,%d Count=%d (%d/%d)", bApp, bArray, wReg, wN,
                   static_cast<int>(uAt + 6), static_cast<int>(r.uLeft()));
        if (!r.bOk()) return ST_DATA;
        // The reply has to name the application and array that were asked for; otherwise its
        // values would be stored at the addresses of another poll record.
        if (bApp != abAddr[0] || bArray != abAddr[1]) {
            if (iDef == DEF_ARRAY)
                vVxDiagLog(uCat(p, DIAG_STATUS), "Unmatched Vectors[%d,%d]/[%d/%d]", abAddr[0], bApp, abAddr[1], bArray);
            else
                vVxDiagLog(uCat(p, DIAG_STATUS), "Unmatched Vectors[%d,%d]", bApp, bArray);
            return ST_DATA;
        }
        if (iDef == DEF_ARRAY) {
            if (bApp == 0 && bArray == 3) {
                // The system application's slot table: register k is byte 1 + k.
                TotalflowRtu& t = xTf(p);
                // Looks at the bytes through pBuf without moving the reader, so vParseRegisters
                // can still read and store them. The loop is bounded by the count, the bytes left
                // and the size of the table.
                for (size_t k = 0; k < wN && k < r.uLeft() && 1u + wReg + k < sizeof t.abAppTypes; ++k)
                    t.abAppTypes[1 + wReg + k] = pBuf[uAt + 4 + r.uPos() + k];
            }
            vParseRegisters(c, p, rec, r, wN, w, s);
        } else {
            // Used for the log line alone; 0xFF stands in for applications 254 and 255, whose
            // index would pass 255.
            const uint8_t bType = bApp + 2 < 256 ? xTf(p).abAppTypes[bApp + 2] : 0xFF;
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "STRUCT Slot=%d App=%d Array=%d", bApp, bType, bArray);
            for (uint16_t k = 0; k < wN && r.uLeft() > 0 && !s.bBad; ++k) vParseStructure(c, p, rec, r, w, s);
        }
    }
    // Steps over the length bytes, data and CRC, whatever the parsers consumed, so the next block
    // starts at the right place.
    uAt += 4u + L + 2u;
    if (s.bBad) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Values run past the X_REG_SET's %d bytes", L);
        return ST_DATA;
    }
    // iFinish reports on the last message, iRefused on those that filled up and went out before
    // it.
    if (w.iFinish() != 0 || w.iRefused() != 0) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Point database refused the values of RTU %d", p->lAddress);
        return ST_DATA;
    }
    return ST_GOOD;
}

int iParse(TotalflowContext& c, RtuNode* p, size_t iRecord, const uint8_t* pBuf, int32_t lLen, bool bRecord) {
    // The fields up to byte 21 are read below without further tests, so a shorter or negative
    // length has to stop here.
    if (lLen < 24 || static_cast<size_t>(lLen) > FRAME_MAX) return ST_DATA;
    const size_t uLen = static_cast<size_t>(lLen);
    // The two bytes at 19 and 20 mark a refusal, with its code at 21. The same byte 21 is the
    // block count in a normal reply, so this test must come first.
    const bool bNak = (pBuf[19] == 1 && pBuf[20] == 2) || (bRecord && pBuf[19] == 3 && pBuf[20] == 2);
    if (bNak) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Read NAK Code=%d", pBuf[21]);
        return ST_DATA;
    }
    const int nBlocks = pBuf[21];
    vVxDiagLog(DIAG_DISPLAY, "NumRegSets=%d/%d", nBlocks, lLen);
    if (lLen < 90) vVxDiagHex(DIAG_DISPLAY, pBuf, static_cast<uint16_t>(lLen));
    // The first block follows the reply's header, which is longer in the record form.
    size_t uAt = bRecord ? 42 : 24;
    TotalflowPollRecord rec;
    // Blocks carry no record number: the first belongs to iRecord, the next to the record after
    // it. Parsing ends at the first failure, and values written from earlier blocks stay written.
    // A block count of 0 returns ST_GOOD.
    for (int b = 0; b < nBlocks && bPollRecord(p, iRecord, rec); ++b, ++iRecord) {
        const int r = iParseBlock(c, p, rec, pBuf, uLen, uAt, bRecord);
        if (r != ST_GOOD) return r;
    }
    return ST_GOOD;
}

}  // namespace

// For replies to the register form. iRecord must be the index the poll was built from, as it pairs
// the blocks with their records.
int wParseReply(TotalflowContext& c, RtuNode* p, size_t iRecord, const uint8_t* pBuf, int32_t lLen) {
    return iParse(c, p, iRecord, pBuf, lLen, false);
}

// For replies to the record form, where blocks start at byte 42 and values are read as structures.
int wParseAbbReply(TotalflowContext& c, RtuNode* p, size_t iRecord, const uint8_t* pBuf, int32_t lLen) {
    return iParse(c, p, iRecord, pBuf, lLen, true);
}

}  // namespace totalflow
