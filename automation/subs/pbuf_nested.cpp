/*
 * Decodes protobuf messages with nested messages and arrays into an RTU's points, led by a flat
 * field table in which start and end entries enclose the groups. vGooglePBufV2 takes the message
 * and hands it to a Nested object, whose vDecode reads tags from the innermost open level. For
 * each tag bField moves the table position i_ to a match, then stores a value or a simple array,
 * or opens a level. When a level's bytes run out, vEndLevel brings i_ behind the closing entry, so
 * level stack and table position have to move together. The trigger is called last.
 */
#include "pbuf_nested.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/field_format.hpp"
#include "report_defs.hpp"
#include "report_writer.hpp"
#include "saltrune/diag.hpp"
#include "sub_write.hpp"
#include "topics.hpp"

namespace saltrune::automation {

namespace {

// One open message: a reader over its own bytes and the element whose points its fields go to.
// uArrayOn is the table index of the entry that opened it, ARRAY_ON or NEST_START; in an array the
// search returns to the entry behind it for each new element.
struct Level {
    ByteReader r;
    uint8_t uKind = 0;  // 0 message, 1 simple array, 10 array of messages
    int32_t lIndex = 0;
    int32_t lLeft = 0;  // elements left
    size_t uArrayOn = 0;
};

std::string sUnits(const ReportField& f) {
    return std::string(f.acUnits, strnlen(f.acUnits, sizeof f.acUnits));
}
// Reads up to the first character that is no digit, so a mark behind the number does no harm: "7z"
// is field 7.
int64_t lNumber(const ReportField& f) {
    return std::strtol(sUnits(f).c_str(), nullptr, 10);
}
// A z or Z anywhere in the units asks for zero when the message leaves the field out. Protobuf
// writers often omit fields that hold their default, and without the mark such a point keeps its
// earlier value.
bool bMarked(const ReportField& f) {
    return sUnits(f).find_first_of("zZ") != std::string::npos;
}
// Relies on the structure formats having consecutive values, from FMT_NEST_START to FMT_ARRAY_OFF.
bool bStructure(uint16_t w) {
    return w >= FMT_NEST_START && w <= FMT_ARRAY_OFF;
}

// Serves one message: i_ starts at 0 and vDecode does not set it back. The table is held by
// reference, so the report record has to outlive the object.
class Nested {
public:
    Nested(AutomationContext& ctx, RtuEntry& e, ReportRecord& rec)
        : ctx_(ctx),
          tab_(rec.table),
          out_(ctx, e, rec.head.wOutputMode == 11),
          op_(ctx, ctx.pRow->lRtu, e.dbm.iKnown()) {}

    void vDecode(const uint8_t* p, size_t n) {
        lvl_ = 0;
        at_[0] = Level{ByteReader(p, n)};
        bool bEnd = false;
        while (!bEnd) {
            while (lvl_ > 0 && at_[lvl_].r.uLeft() == 0) vEndLevel();
            // Taken only after the used-up levels are closed, since vEndLevel changes lvl_.
            // Several levels can end at the same byte, so the closing repeats until a level with
            // bytes left, or level 0, is on top.
            Level& L = at_[lvl_];
            if (L.r.uLeft() == 0) break;
            uint64_t uTag = 0;
            // Field number 0 is not valid in protobuf. With the tag unusable, the length of what
            // follows is unknown, so the whole message ends here and not just the level.
            if (!bReadVarint(L.r, uTag) || (uTag >> 3) == 0) {
                vVxDiagLog(DIAG_STATUS, "ERROR: bad tag at level %d, rest dropped Row=%d", lvl_, ctx_.uRowNum);
                break;
            }
            bEnd = !bField(static_cast<int64_t>(uTag >> 3), static_cast<int>(uTag & 7));
        }
        // The whole payload read: the marked fields it did not reach are zero.
        if (at_[0].r.uLeft() == 0 && lvl_ == 0)
            for (size_t k = i_; k < tab_.size(); ++k)
                if (bMarked(tab_[k]) && !bStructure(tab_[k].wFormat))
                    out_.vZero(lFieldPoint(tab_[k]), tab_[k].wFormat);
    }

    // For a negative payload length. No level is open, so the row's lData takes the place of the
    // element index in the addresses; unmarked entries are left as they are.
    void vEmpty(int32_t lData) {
        vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "NULL Payload! Should Force all data to Zeros?");
        for (const ReportField& f : tab_)
            if (bMarked(f)) out_.vZero(lFieldPoint(f, lData), f.wFormat);
    }

    // The caller needs the same writer that took the values, to call its trigger after decoding.
    SubWriter& out() { return out_; }

private:
    // The index comes from the innermost level: in element 2 of an array the address is
    // lFieldPoint(f, 2), at the top level lFieldPoint(f, 0).
    int64_t lAddr(const ReportField& f) const { return lFieldPoint(f, at_[lvl_].lIndex); }

    // Past the entry that closes the one at k (depth counted); the table's end when none does.
    size_t uPastClose(size_t k, uint16_t wOpen, uint16_t wClose) const {
        // k is the opening entry itself, so the depth is 1 after the first step. For ON, ON, OFF,
        // OFF from k = 4 it runs 1, 2, 1, 0 and the result is 8. Entries of the other kind of
        // group are not counted.
        int iDepth = 0;
        for (size_t j = k; j < tab_.size(); ++j) {
            if (tab_[j].wFormat == wOpen) ++iDepth;
            if (tab_[j].wFormat == wClose && --iDepth == 0) return j + 1;
        }
        return tab_.size();
    }

    bool bOpen(uint8_t uKind, int32_t lCount, size_t uLen, size_t uArrayOn) {
        // Level 0 is the message itself, which leaves PBUF_LEVELS - 1 nested ones. A field too
        // deep is skipped by its length, so the enclosing level can go on with its next tag.
        if (lvl_ + 1 >= PBUF_LEVELS) {
            vVxDiagLog(DIAG_STATUS, "ERROR: more than %d levels, field dropped Row=%d", PBUF_LEVELS - 1, ctx_.uRowNum);
            at_[lvl_].r.bSkip(uLen);
            return false;
        }
        Level& up = at_[lvl_];
        Level n{ByteReader(up.r.sView(uLen))};
        n.uKind = uKind;
        // A nested message inside element 2 of an array starts with index 2 as well, so its fields
        // land at that element's points. Under a level of kind 0 the index is 0.
        n.lIndex = up.uKind != 0 ? up.lIndex : 0;
        n.lLeft = lCount;
        n.uArrayOn = uArrayOn;
        at_[++lvl_] = n;
        return true;
    }

    void vClose() {
        if (lvl_ > 0) --lvl_;
    }

    // A level whose bytes ran out: the entries it left out are passed
    // (marked ones zero at their element's address) up to its closing entry.
    void vEndLevel() {
        // Counts groups inside the ending level, so that their closing entries are not taken for
        // its own. Marked entries in such inner groups are passed without being zeroed. Array
        // elements that never began are not touched either: with two of three received, the third
        // keeps its points.
        int iInner = 0;
        while (i_ < tab_.size()) {
            const ReportField& f = tab_[i_];
            if (f.wFormat == FMT_ARRAY_ON || f.wFormat == FMT_NEST_START)
                ++iInner;
            else if (f.wFormat == FMT_ARRAY_OFF || f.wFormat == FMT_NEST_END) {
                if (iInner == 0) {
                    ++i_;
                    break;
                }
                --iInner;
            } else if (bMarked(f) && iInner == 0)
                out_.vZero(lAddr(f), f.wFormat);
            ++i_;
        }
        // Only now, since lAddr above takes the index from the level that is ending.
        vClose();
    }

    // One field of number lNum; false ends the message's field loop.
    bool bField(int64_t lNum, int iWire) {
        Level* L = &at_[lvl_];
        int iWraps = 0;
        while (i_ < tab_.size()) {
            const ReportField& f = tab_[i_];
            // i_ moves on before the entry is tested, so after a match it stands behind the entry;
            // for an opening entry that is the first one inside its group.
            const size_t k = i_++;
            const bool bCloser = f.wFormat == FMT_ARRAY_OFF || f.wFormat == FMT_NEST_END;
            // A closing entry is no match even if its units hold the number sought.
            if (!bCloser && lNumber(f) == lNum) {
                if (f.wFormat == FMT_ARRAY_ON || f.wFormat == FMT_NEST_START) {
                    uint64_t uLen = 0;
                    if (iWire != 2 || !bReadVarint(L->r, uLen) || uLen > L->r.uLeft()) {
                        vVxDiagLog(
                            DIAG_STATUS,
                            "ERROR: field %d of wire type %d is no valid sub-message, rest of level dropped Row=%d",
                            static_cast<int>(lNum), iWire, ctx_.uRowNum);
                        L->r.bSkip(L->r.uLeft() + 1);
                        return true;
                    }
                    if (f.wFormat == FMT_NEST_START) {
                        // Passes on the kind of the enclosing level, so that a nested message
                        // inside an array element still counts as part of the array and keeps its
                        // index.
                        bOpen(at_[lvl_].uKind, iFieldCount(f), static_cast<size_t>(uLen), k);
                        return true;
                    }
                    // i_ stands on the entry behind ARRAY_ON. Only ARRAY_ON, one entry that is not
                    // NEST_START, ARRAY_OFF makes a simple array; every other layout is opened as
                    // a level of messages. vSimpleArray depends on this test, as it reads tab_[i_]
                    // and steps two entries on without a check of its own.
                    const bool bMsgs = (i_ < tab_.size() && tab_[i_].wFormat == FMT_NEST_START) ||
                                       i_ + 1 >= tab_.size() || tab_[i_ + 1].wFormat != FMT_ARRAY_OFF;
                    if (bMsgs) {
                        bOpen(10, iFieldCount(f), static_cast<size_t>(uLen), k);
                        vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "AryOn CONTINUE Now TagNum should change Row=%d",
                                   ctx_.uRowNum);
                        return true;
                    }
                    vSimpleArray(f, ByteReader(L->r.sView(static_cast<size_t>(uLen))));
                    return true;
                }
                vValue(f, iWire);
                return true;
            }
            // Entries passed on the way to the match were left out by the message. With entries 1,
            // 2z, 3 and fields 1, 3, entry 2 is set to zero; without the z its point would stay as
            // it was.
            if (!bCloser && bMarked(f) && lAddr(f) > 0) out_.vZero(lAddr(f), f.wFormat);
            vVxDiagLog(ctx_.uRowCode(DIAG_DUMP), "Unmatched TagID=%s/%d uFormat=%d Row=%d", sUnits(f).c_str(),
                       static_cast<int>(lNum), f.wFormat, ctx_.uRowNum);
            // A group that does not match is passed as a whole. Numbers inside it belong to
            // another message, so field 2 of this level must not match an entry 2 in there.
            if (f.wFormat == FMT_ARRAY_ON)
                i_ = uPastClose(k, FMT_ARRAY_ON, FMT_ARRAY_OFF);
            else if (f.wFormat == FMT_NEST_START)
                i_ = uPastClose(k, FMT_NEST_START, FMT_NEST_END);
            else if (f.wFormat == FMT_ARRAY_OFF && lvl_ > 0 && L->uKind == 10 &&
                     tab_[L->uArrayOn].wFormat == FMT_ARRAY_ON) {
                // The field begins the next element, or is in none of them.
                if (--L->lLeft <= 0 || ++iWraps > 1) {
                    vVxDiagLog(ctx_.uRowCode(DIAG_DUMP), "xxDropping Level=%d Row=%d", lvl_, ctx_.uRowNum);
                    if (L->lLeft <= 0) {
                        L->r.bSkip(L->r.uLeft());
                        vClose();
                    } else {
                        i_ = L->uArrayOn + 1;
                    }
                    return bSkipWireValue(at_[lvl_].r, iWire) || bLevelBroken();
                }
                // The index moves before the search starts again at the element's first entry, so
                // the match found there already gets the new element's address.
                ++L->lIndex;
                i_ = L->uArrayOn + 1;
            }
        }
        vVxDiagLog(DIAG_DISPLAY, "Ran out of Matching TagsID for ProtoBUff Row=%d", ctx_.uRowNum);
        return false;
    }

    // The result is true in every case, which keeps vDecode's tag loop running after the error.
    bool bLevelBroken() {
        vVxDiagLog(DIAG_STATUS, "ERROR: value cut off at level %d, rest dropped Row=%d", lvl_, ctx_.uRowNum);
        at_[lvl_].r.bSkip(at_[lvl_].r.uLeft() + 1);
        return true;
    }

    // A first step that begins with F or f selects float math, with the letter itself cut off.
    // bSigned decides how the word is read: 0xFFFFFFFF is -1 when signed and 4294967295 when not.
    // A float holds whole numbers exactly only up to 16777216, so larger ones can lose their low
    // digits on this path.
    uint32_t uIntMath(const ReportField& f, uint32_t u, bool bSigned) {
        const std::string m1 = f.sMath(0);
        if (!m1.empty() && (m1[0] == 'F' || m1[0] == 'f')) {
            float v = bSigned ? static_cast<float>(static_cast<int32_t>(u)) : static_cast<float>(u);
            v = fXmlMath(v, m1.c_str() + 1, &op_);
            v = fXmlMath(v, f.sMath(1).c_str(), &op_);
            v = fXmlMath(v, f.sMath(2).c_str(), &op_);
            // Past what the point's kind holds: zero, as for no number at all.
            if (!(v == v) || v > 4.29e9f || v < -2.14e9f || (bSigned && v >= 2147483648.0f)) return 0;
            // Converting a float outside the target's range is undefined in C++, hence the limits
            // above and the way through int32_t for negatives: -5.0 becomes 0xFFFFFFFB. Fractions
            // are cut, so 2.9 gives 2.
            return bSigned || v < 0 ? static_cast<uint32_t>(static_cast<int32_t>(v)) : static_cast<uint32_t>(v);
        }
        // An empty or blank first step switches off all three, even if the later ones are filled.
        // The cast keeps characters above 127 from counting as negative and thus as blank.
        if (m1.empty() || static_cast<unsigned char>(m1[0]) <= ' ') return u;
        int32_t v = static_cast<int32_t>(u);
        for (size_t k = 0; k < 3; ++k) v = lXmlMath(v, f.sMath(k).c_str(), &op_);
        return static_cast<uint32_t>(v);
    }

    void vValue(const ReportField& f, int iWire) {
        ByteReader& r = at_[lvl_].r;
        const int64_t lAt = lAddr(f);
        // Set anew for each value, since vSimpleArray leaves its last element number behind.
        ctx_.lRptIndex = lvl_ > 0 && at_[lvl_].uKind != 0 ? at_[lvl_].lIndex : 0;
        vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "WireType=%d PayLen=%d Row=%d", iWire, static_cast<int>(r.uLeft()),
                   ctx_.uRowNum);
        switch (iWire) {
            case 0: {
                uint64_t u = 0;
                if (!bReadVarint(r, u)) return (void)bLevelBroken();
                // 64-bit formats get the whole varint, without math; all others keep its low 32
                // bits.
                if (f.wFormat == FMT_UINT64 || f.wFormat == FMT_SINT64) {
                    out_.vBlock(lAt, &u, 8);
                } else {
                    out_.vWord(lAt, uIntMath(f, static_cast<uint32_t>(u), false));
                }
                return;
            }
            case 1: {
                uint8_t ab[8];
                if (!r.bBytes(ab, 8)) return (void)bLevelBroken();
                out_.vBlock(lAt, ab, 8);
                return;
            }
            case 5: {
                if (r.uLeft() < 4) return (void)bLevelBroken();
                uint32_t u = r.u32();
                const std::string m1 = f.sMath(0);
                if (f.wFormat == FMT_REAL32) {
                    // Without a first step the received bits are stored untouched, with no pass
                    // through a float.
                    if (!m1.empty() && static_cast<unsigned char>(m1[0]) > ' ') {
                        float v;
                        std::memcpy(&v, &u, 4);
                        for (size_t k = 0; k < 3; ++k) v = fXmlMath(v, f.sMath(k).c_str(), &op_);
                        std::memcpy(&u, &v, 4);
                    }
                } else {
                    u = uIntMath(f, u, true);
                    // Cut after the math, so the result fits 16 bits: 70000 becomes 4464.
                    if (f.wFormat == FMT_UINT16) u &= 0xFFFF;
                }
                out_.vWord(lAt, u);
                return;
            }
            case 2: {
                uint64_t uLen = 0;
                if (!bReadVarint(r, uLen) || uLen > r.uLeft()) {
                    vVxDiagLog(DIAG_STATUS, "ERROR: field claims %llu bytes, %d left at level %d; rest dropped Row=%d",
                               static_cast<unsigned long long>(uLen), static_cast<int>(r.uLeft()), lvl_, ctx_.uRowNum);
                    r.bSkip(r.uLeft() + 1);
                    return;
                }
                ByteReader fr(r.sView(static_cast<size_t>(uLen)));
                if (f.wFormat == FMT_CHAR8) {
                    // One character a point, in chunks.
                    uint32_t aw[CHAR_CHUNK];
                    int64_t lNext = lAt;
                    while (fr.uLeft() > 0) {
                        const size_t n = std::min(fr.uLeft(), CHAR_CHUNK);
                        // Each byte is widened to a word of its own, so "AB" becomes 0x41 and
                        // 0x42: 8 bytes for 2 points.
                        for (size_t k = 0; k < n; ++k) aw[k] = fr.u8();
                        out_.vBlock(lNext, aw, 4 * n, static_cast<int32_t>(n));
                        out_.vFlush();
                        lNext += static_cast<int64_t>(n);
                    }
                } else if (f.wFormat == FMT_TEXT) {
                    char s[SUB_TEXT_POINT] = {};
                    // One byte is held back for the terminator, as the math works on s as a C
                    // string.
                    const size_t n = std::min<size_t>(fr.uLeft(), SUB_TEXT_POINT - 1);
                    if (fr.uLeft() > n)
                        vVxDiagLog(DIAG_STATUS, "Text of %d bytes cut to %d Row=%d", static_cast<int>(fr.uLeft()),
                                   static_cast<int>(n), ctx_.uRowNum);
                    fr.bBytes(s, n);
                    for (size_t k = 0; k < 3; ++k) wXmlMath(s, sizeof s - 1, f.sMath(k).c_str());
                    out_.vBlock(lAt, s, SUB_TEXT_POINT);
                } else {
                    vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "Did not locate ARRAY_ON for Non-Text with %d bytes Row=%d",
                               static_cast<int>(uLen), ctx_.uRowNum);
                    // Drops the rest of the level, not this field alone; vDecode then finds the
                    // level empty and ends it.
                    r.bSkip(r.uLeft());
                }
                return;
            }
            default:
                vVxDiagLog(DIAG_STATUS, "ERROR: Unknown WireType=%d Remain=%d row=%d", iWire,
                           static_cast<int>(r.uLeft()), ctx_.uRowNum);
                // Without a known wire type the value's length is unknown, so the next tag in this
                // level cannot be found.
                r.bSkip(r.uLeft());
        }
    }

    // ArrayON, one element entry, ArrayOFF: the elements as one block.
    void vSimpleArray(const ReportField& on, ByteReader fr) {
        // bField has made sure that tab_[i_] is the element and the entry behind it ARRAY_OFF; the
        // step of two leaves i_ behind the group.
        const ReportField& el = tab_[i_];
        i_ += 2;
        vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "Found ARRAY_ON with %d bytes Row=%d", static_cast<int>(fr.uLeft()),
                   ctx_.uRowNum);
        std::vector<uint32_t> words;
        // The count of the ARRAY_ON entry limits the elements. Bytes beyond it are dropped with
        // fr, which is separate from the level's reader.
        const int32_t lCnt = iFieldCount(on);
        int32_t lTaken = 0;
        while (lTaken < lCnt && fr.uLeft() > 0) {
            ctx_.lRptIndex = lTaken;
            uint64_t u = 0;
            if (el.wFormat == FMT_REAL32) {
                if (fr.uLeft() < 4) break;
                uint32_t w = fr.u32();
                const std::string m1 = el.sMath(0);
                if (!m1.empty() && static_cast<unsigned char>(m1[0]) > ' ') {
                    float v;
                    std::memcpy(&v, &w, 4);
                    for (size_t k = 0; k < 3; ++k) v = fXmlMath(v, el.sMath(k).c_str(), &op_);
                    std::memcpy(&w, &v, 4);
                }
                words.push_back(w);
            } else if (el.wFormat == FMT_REAL64) {
                if (fr.uLeft() < 8) break;
                u = fr.u64();
                // 64-bit elements take two words, the low one first: 1.0 is 0x3FF0000000000000 and
                // goes in as 0x00000000, 0x3FF00000.
                words.push_back(static_cast<uint32_t>(u));
                words.push_back(static_cast<uint32_t>(u >> 32));
            } else {
                if (!bReadVarint(fr, u)) break;
                if (el.wFormat == FMT_UINT64 || el.wFormat == FMT_SINT64) {
                    words.push_back(static_cast<uint32_t>(u));
                    words.push_back(static_cast<uint32_t>(u >> 32));
                } else if (el.wFormat == FMT_BOOL || el.wFormat == FMT_CHAR8) {
                    words.push_back(static_cast<uint32_t>(u) & 0xFF);
                } else {
                    uint32_t w = uIntMath(el, static_cast<uint32_t>(u), true);
                    // The mask follows the math, so a SINT16 element of -1 is stored as 0xFFFF.
                    if (el.wFormat == FMT_UINT16 || el.wFormat == FMT_SINT16) w &= 0xFFFF;
                    words.push_back(w);
                }
            }
            // Counted only once complete: a value cut off at the end leaves the loop before this
            // line and is not stored.
            ++lTaken;
        }
        if (lTaken > 0) {
            // Bytes and points are passed separately, as they differ with the format: three REAL64
            // elements are 24 bytes but 3 points. The address is that of the ARRAY_ON entry.
            out_.vBlock(lFieldPoint(on), words.data(), 4 * words.size(), lTaken);
            out_.vFlush();
        }
    }

    AutomationContext& ctx_;
    const std::vector<ReportField>& tab_;
    SubWriter out_;
    ReportOperand op_;
    // Entries 0 to lvl_ are in use; bOpen keeps lvl_ below PBUF_LEVELS.
    Level at_[PBUF_LEVELS];
    int lvl_ = 0;
    // The one table position for all levels, moved by bField, vEndLevel and vSimpleArray.
    size_t i_ = 0;
};

}  // namespace

void vGooglePBufV2(AutomationContext& ctx) {
    // Only a length of zero means no message. A negative one goes on and leads to vEmpty below.
    if (ctx.lRxPayLength == 0 || !ctx.pRow || !ctx.pState) return;
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* pE = pFindAddRtu(ctx, row);
    if (!pE) {
        vVxDiagLog(DIAG_STATUS, "V2-GooglePBuf Subscribe Chan/Rtu=%d/%d not found row=%d", row.lChannel, row.lRtu,
                   ctx.uRowNum);
        return;
    }
    if (!st.Report) return;
    // The topic is built once and kept in the row's state. A later change of its parts has no
    // effect here until RowText is emptied.
    if (st.RowText[0] == '\0')
        std::snprintf(st.RowText, sizeof st.RowText, "%s", sRowTopic(ctx, *st.Report, *pE).c_str());
    // An exact comparison, without wildcards. A message for another topic leaves with its length
    // intact, so another row can still take it.
    if (std::strcmp(ctx.sRxTopic, st.RowText) != 0) return;
    const int32_t lLen = ctx.lRxPayLength;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "V2-Found matching %s Len=%d Row=%d", ctx.sRxTopic, lLen, ctx.uRowNum);
    // Taken from here on; lLen keeps the length for the choice below.
    ctx.lRxPayLength = 0;
    Nested n(ctx, *pE, *st.Report);
    if (lLen < 0)
        n.vEmpty(row.lData);
    else
        n.vDecode(ctx.abRxPayload, std::min<size_t>(static_cast<size_t>(lLen), sizeof ctx.abRxPayload));
    // Called after either path, also when decoding stopped early.
    n.out().vTrigger(row, true);
}

}  // namespace saltrune::automation
