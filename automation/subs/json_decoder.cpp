/*
 * Takes a received JSON payload apart and writes its values to the data points that a row's report
 * table assigns to them. The entry function at the end checks that the message is for this row,
 * claims it and hands a byte reader to a walker, which goes through keys and table fields side by
 * side and recurses for nested objects and arrays. Every step draws tokens from the same reader,
 * so each must consume exactly its own value or the next key is misread. The table is matched in
 * order, forward only, and fields passed over are zeroed when flagged. The trigger comes last,
 * after the values are written.
 */
#include "json_decoder.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "report/field_format.hpp"
#include "report/report_text.hpp"
#include "report_defs.hpp"
#include "report_writer.hpp"
#include "saltrune/diag.hpp"
#include "sub_write.hpp"
#include "topics.hpp"

namespace saltrune::automation {

namespace {

// Reads from a copy of the reader, so the original stays where it is and the caller decides
// whether to consume the byte.
bool bPeek(const ByteReader& r, char& c) {
    if (r.uLeft() == 0) return false;
    ByteReader t = r;
    c = static_cast<char>(t.u8());
    return true;
}

bool bIsStructure(char c) {
    return c == '[' || c == ']' || c == '{' || c == '}';
}

// A quoted text after its opening quote; false when the text ends first.
bool bQuoted(ByteReader& r, std::string& s) {
    // The character after a backslash is taken as it stands, so \" does not end the text.
    while (r.uLeft() > 0) {
        char c = static_cast<char>(r.u8());
        if (c == '"') return true;
        if (c == '\\') {
            if (r.uLeft() == 0) return false;
            c = static_cast<char>(r.u8());
        }
        // Characters over the limit are dropped but still read, which leaves the reader behind the
        // closing quote however long the text is.
        if (s.size() < JSON_TOKEN_MAX) s += c;
    }
    return false;
}

}  // namespace

// Delivers the next token: a quoted text, a bare value or a single bracket, the latter marked as
// structure so that a quoted "{" is not mistaken for one. With bKey only quoted texts and brackets
// count. False means the text ended first.
bool bGetJsonToken(ByteReader& r, JsonToken& t, bool bKey) {
    t = JsonToken{};
    char c = 0;
    for (;;) {
        if (!bPeek(r, c)) return false;
        // The colon between a key and its value is passed here, when the value is asked for; where
        // a key is expected it is logged below instead.
        if (static_cast<unsigned char>(c) <= ' ' || c == ',' || (!bKey && c == ':')) {
            r.u8();
            continue;
        }
        if (bIsStructure(c)) {
            r.u8();
            t.s = c;
            t.bStructure = true;
            return true;
        }
        if (c == '"') {
            r.u8();
            const bool bDone = bQuoted(r, t.s);
            // A key cut by the text's end is kept; a value is not.
            return bKey || bDone;
        }
        if (bKey) {
            // No key begins here: passed, so the reader always moves on.
            if (c == ':')
                vVxDiagLog(DIAG_STATUS, "Unexpected COLON");
            else if (c == '\\')
                vVxDiagLog(DIAG_DISPLAY, "KeyName: Unexpected backslash");
            r.u8();
            continue;
        }
        // A bare value up to a separator.
        while (bPeek(r, c)) {
            // The bracket stays unread, as it closes the caller's structure: {"a":5} gives the
            // value 5 and then "}" as a token of its own.
            if (c == '}' || c == ']') return true;
            r.u8();
            // The separator is consumed but not stored. A blank does not end a bare value, so it
            // stays in the text.
            if (c == ',' || static_cast<unsigned char>(c) < ' ') return true;
            if (t.s.size() < JSON_TOKEN_MAX) t.s += c;
        }
        // A bare value needs something after it; cut off by the end of the text it may be
        // incomplete and is not used.
        return false;
    }
}

namespace {

// The high byte of wSwap marks a field to be set to zero when the payload brings no value for it.
bool bZeroFlag(const ReportField& f) {
    return (f.wSwap >> 8) != 0;
}
bool bOpener(uint16_t w) {
    return w == FMT_ARRAY_ON || w == FMT_NEST_START;
}
bool bCloser(uint16_t w) {
    return w == FMT_ARRAY_OFF || w == FMT_NEST_END;
}

// Walks one payload against one record's table. It refers to the table and the context without
// copying them, so both must outlive it; the reader is its own copy and is used up by a single
// run.
class JsonWalk {
public:
    JsonWalk(AutomationContext& ctx, RtuEntry& e, ReportRecord& rec, ByteReader r)
        : ctx_(ctx),
          e_(e),
          tab_(rec.table),
          out_(ctx, e, rec.head.wOutputMode == 20),
          op_(ctx, ctx.pRow->lRtu, e.dbm.iKnown()),
          r_(r) {}

    void vRun() {
        JsonToken t;
        if (!bGetJsonToken(r_, t, true) || !t.bStructure || t.s != "{") {
            vVxDiagLog(DIAG_STATUS, "NO opening '{' Row=%d", ctx_.uRowNum);
            return;
        }
        // The outermost object is level 0 and may use the whole table. False means the text ended
        // before its closing brace.
        if (!bObject(0, tab_.size(), 0, 0))
            vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "End-Of-Text Row=%d", ctx_.uRowNum);
    }

    void vEmpty(int32_t lData) {
        vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "NULL Payload! Should Force all data to Zeros?");
        for (const ReportField& f : tab_)
            if (bZeroFlag(f)) out_.vZero(lFieldPoint(f, lData), f.wFormat);
    }

    SubWriter& out() { return out_; }

private:
    // The entry past the one closing the opener at k.
    size_t uPastClose(size_t k, size_t e) const {
        // Arrays and nests share one depth count. For ArrayOn, field, NestStart, field, NestEnd,
        // ArrayOff the depth runs 1, 1, 2, 2, 1, 0, so the answer is 6 from k = 0. Without a
        // matching closer it is e.
        int iDepth = 0;
        for (size_t j = k; j < e; ++j) {
            if (bOpener(tab_[j].wFormat))
                ++iDepth;
            else if (bCloser(tab_[j].wFormat) && --iDepth == 0)
                return j + 1;
        }
        return e;
    }

    // Reads past a value or a whole structure; false when the text ends.
    bool bSkipValue(const JsonToken* pFirst = nullptr) {
        // A caller that has already read the first token passes it in, since the reader cannot go
        // back. Depth is counted in a loop, not by recursion, so deep nesting costs no stack:
        // {"a":[1,2]} runs 1, 2, 1, 0.
        JsonToken t;
        if (pFirst)
            t = *pFirst;
        else if (!bGetJsonToken(r_, t, false))
            return false;
        if (!t.bStructure) return true;
        int iDepth = 0;
        for (;;) {
            if (t.bStructure) iDepth += (t.s == "{" || t.s == "[") ? 1 : -1;
            // Below zero when the first token is itself a closing bracket, which is then all there
            // is to skip.
            if (iDepth <= 0) return true;
            if (!bGetJsonToken(r_, t, false)) return false;
        }
    }

    // Flagged value fields of [b, e) not reached: zero at their element's address.
    void vZeroRest(size_t b, size_t e, int32_t lIndex) {
        // Openers and closers hold no value of their own, but the flagged fields between them are
        // zeroed too.
        for (size_t j = b; j < e; ++j)
            if (bZeroFlag(tab_[j]) && !bOpener(tab_[j].wFormat) && !bCloser(tab_[j].wFormat))
                out_.vZero(lFieldPoint(tab_[j], lIndex), tab_[j].wFormat);
    }

    // The name a field's key must have; false when it names a tag that has none.
    bool bFieldName(const ReportField& f, std::string& s) {
        // The name may fill its array without a NUL, hence the bounded length. A name such as
        // "~40001" stands for the tag name of register 40001.
        s.assign(f.acName, strnlen(f.acName, sizeof f.acName));
        if (!s.empty() && s[0] == '~') {
            const int32_t lReg = static_cast<int32_t>(std::strtol(s.c_str() + 1, nullptr, 10));
            char sBare[16];
            std::snprintf(sBare, sizeof sBare, "%05d", lReg);
            const char* p = pGetTagName(lReg, &e_.xTags);
            // A tag name that is only the register's five digits counts as none, for example
            // "00007" for register 7.
            if (!p || std::strcmp(p, sBare) == 0) {
                vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "ERROR TagName for %s Row=%d", s.c_str(), ctx_.uRowNum);
                return false;
            }
            s = p;
        }
        return true;
    }

    // One object's keys against the fields [b, e); false when the text ended.
    bool bObject(size_t b, size_t e, int iLvl, int32_t lIndex) {
        // The first field not yet passed; it never moves back, so keys are found only in table
        // order. With fields A, B, C and keys B, C, the key B passes A, which is zeroed if
        // flagged, and C is then looked for from index 2.
        size_t i = b;
        JsonToken t;
        for (;;) {
            if (!bGetJsonToken(r_, t, true)) {
                vZeroRest(i, e, lIndex);
                return false;
            }
            vVxDiagLog(DIAG_DISPLAY, "KeyName=%s Row=%d", t.s.c_str(), ctx_.uRowNum);
            if (t.bStructure) {
                if (t.s == "}") {
                    vZeroRest(i, e, lIndex);
                    return true;
                }
                if (t.s == "]") continue;
                vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "Did not see Rpt[0].FMT_NEST_ON");
                // An opening bracket where a key belongs has no name to match, so the whole
                // structure is read past.
                if (!bSkipValue(&t)) return false;
                continue;
            }
            size_t j = i;
            bool bFound = false, bDrop = false;
            while (j < e) {
                const ReportField& f = tab_[j];
                // Closers have no name to compare.
                if (bCloser(f.wFormat)) {
                    ++j;
                    continue;
                }
                std::string sName;
                if (!bFieldName(f, sName)) {
                    // The key is dropped but i stays, so the next key is compared from the same
                    // field.
                    bDrop = true;
                    break;
                }
                vVxDiagLog(DIAG_DUMP, "Compare %s to %s [%d]", t.s.c_str(), sName.c_str(), static_cast<int>(j));
                if (sName == t.s) {
                    bFound = true;
                    break;
                }
                vVxDiagLog(DIAG_DISPLAY, "UNMATCHED sName=%s Row=%d", sName.c_str(), ctx_.uRowNum);
                const int64_t lAt = lFieldPoint(f, lIndex);
                if (bZeroFlag(f) && lAt > 0) out_.vZero(lAt, f.wFormat);
                // The fields inside a group belong to the nested object; stepping over the group
                // keeps their names from answering a key of this level.
                j = bOpener(f.wFormat) ? uPastClose(j, e) : j + 1;
            }
            if (bDrop || !bFound) {
                // The search has passed every field that was left, zeroing the flagged ones, so
                // nothing remains to match and the object's later keys are only read past.
                if (!bFound && !bDrop) i = e;
                if (!bSkipValue()) return false;
                continue;
            }
            const ReportField& f = tab_[j];
            // Moved on before the value is read, so when the text ends there only the fields after
            // this one are zeroed.
            i = bOpener(f.wFormat) ? uPastClose(j, e) : j + 1;
            JsonToken v;
            if (!bGetJsonToken(r_, v, false)) {
                vVxDiagLog(ctx_.uRowCode(DIAG_STATUS), "EOT Json Text. Finished? Row=%d", ctx_.uRowNum);
                vZeroRest(i, e, lIndex);
                return false;
            }
            vVxDiagLog(DIAG_DISPLAY, "KeyVALUE=%s Row=%d", v.s.c_str(), ctx_.uRowNum);
            bool bOk = true;
            if (f.wFormat == FMT_NEST_START)
                bOk = bNest(f, j, v, iLvl, lIndex);
            else if (f.wFormat == FMT_ARRAY_ON)
                bOk = bArray(f, j, v, iLvl, lIndex);
            else if (v.bStructure) {
                vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "Got Unknown Single Character <%s>", v.s.c_str());
                // A closing bracket has already been consumed; an opening one starts a structure
                // this plain field cannot take, so all of it is read past.
                bOk = v.s == "]" || v.s == "}" ? true : bSkipValue(&v);
                // A closing where a value should be ends this object.
                if (v.s == "}") {
                    vZeroRest(i, e, lIndex);
                    return true;
                }
            } else {
                vWrite(f, lFieldPoint(f, lIndex), v.s, lIndex);
            }
            // The text ended inside the value. Each level zeroes its own remaining fields and
            // passes the false upward.
            if (!bOk) {
                vZeroRest(i, e, lIndex);
                return false;
            }
        }
    }

    bool bNest(const ReportField& f, size_t j, const JsonToken& v, int iLvl, int32_t lIndex) {
        if (!v.bStructure || v.s != "{") {
            vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "WHAT? Row=%d is NEST_ON but VALUE is not", ctx_.uRowNum);
            return bSkipValue(&v);
        }
        // Bounds the recursion. The deeper object is still read to its end, so the keys after it
        // are found.
        if (iLvl + 1 >= JSON_LEVELS) {
            vVxDiagLog(DIAG_STATUS, "ERROR: object deeper than %d levels dropped Row=%d", JSON_LEVELS - 1,
                       ctx_.uRowNum);
            return bSkipValue(&v);
        }
        (void)f;
        // The nested object gets only the fields between opener and closer. An opener that is the
        // table's last entry gives an empty range. The index is passed on unchanged, so an object
        // inside an array element keeps that element's place.
        const size_t uEnd = uPastClose(j, tab_.size());
        return bObject(j + 1, uEnd > j + 1 ? uEnd - 1 : j + 1, iLvl + 1, lIndex);
    }

    // Handles two table forms: a single plain field between ArrayOn and ArrayOff takes a list of
    // values, anything else a list of objects. Both read on to the closing bracket, even past the
    // last element the table has room for.
    bool bArray(const ReportField& on, size_t j, const JsonToken& v, int iLvl, int32_t lIndex) {
        if (!v.bStructure || v.s != "[") {
            vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "WHAT? Row=%d is ARRAY_ON but VALUE is not", ctx_.uRowNum);
            return bSkipValue(&v);
        }
        const size_t uEnd = uPastClose(j, tab_.size());  // past the ArrayOFF
        const size_t uOff = uEnd > j + 1 ? uEnd - 1 : j + 1;
        // True only for opener, field, closer in a row, which puts the closer at j + 2.
        const bool bSimple = j + 2 < tab_.size() && uOff == j + 2 && tab_[j + 1].wFormat != FMT_NEST_START &&
                             !bOpener(tab_[j + 1].wFormat);
        int32_t lCnt = iFieldCount(on);
        JsonToken t;
        if (bSimple) {
            const ReportField& el = tab_[j + 1];
            int64_t lBase = lFieldPoint(on);
            // Address and count may stand on the opener or on the element; the opener's win unless
            // they are zero.
            if (lBase == 0) lBase = lFieldPoint(el);
            if (lCnt == 0) lCnt = iFieldCount(el);
            for (int32_t k = 0;; ++k) {
                if (!bGetJsonToken(r_, t, false)) return false;
                if (t.bStructure && t.s == "]") return true;
                if (t.bStructure) {
                    if (!bSkipValue(&t)) return false;
                    continue;
                }
                // With a base of 100, index 0 and a count of 2, the list [7,8,9] writes 7 at 100
                // and 8 at 101, and the 9 is read but not written. A skipped structure still uses
                // up its k, so later values keep their place.
                if (k < lCnt) vWrite(el, lBase + lIndex + k, t.s, lIndex + k);
            }
        }
        if (iLvl + 1 >= JSON_LEVELS) {
            vVxDiagLog(DIAG_STATUS, "ERROR: array deeper than %d levels dropped Row=%d", JSON_LEVELS - 1,
                       ctx_.uRowNum);
            return bSkipValue(&v);
        }
        vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "AryOn CONTINUE Now TagNum should change Row=%d", ctx_.uRowNum);
        // The element's fields, inside a NestStrt "?" ... NestEnd when there is one.
        size_t b = j + 1, e = uOff;
        // The inner nest only wraps the element and is taken off. For ArrayOn at j, NestStart, two
        // fields, NestEnd, ArrayOff, uOff is j + 5 and the fields become [j + 2, j + 4).
        if (b < uOff && tab_[b].wFormat == FMT_NEST_START) {
            const size_t uNestEnd = uPastClose(b, uOff);
            e = uNestEnd > b + 1 ? uNestEnd - 1 : b + 1;
            ++b;
        }
        for (int32_t k = 0;; ++k) {
            if (!bGetJsonToken(r_, t, false)) return false;
            if (t.bStructure && t.s == "]") return true;
            if (t.bStructure && t.s == "{" && k < lCnt) {
                // Element k writes at index lIndex + k, so the same fields serve each element at
                // its own addresses.
                if (!bObject(b, e, iLvl + 1, lIndex + k)) return false;
                continue;
            }
            if (!bSkipValue(&t)) return false;
        }
    }

    // Step W: one value of field f at lAt.
    void vWrite(const ReportField& f, int64_t lAt, const std::string& s, int32_t lIndex) {
        // Set before the maths below, whose operand helper holds this same context.
        ctx_.lRptIndex = lIndex;
        switch (f.wFormat) {
            case FMT_BOOL:
            case FMT_CHAR8:
            case FMT_UINT:
            case FMT_SINT:
            case FMT_UINT16:
            case FMT_SINT16: {
                // For a bool, other words than true and TRUE go through the number conversion, so
                // "false" gives 0 and "1" gives 1. The cast keeps the low 32 bits: 4294967295
                // becomes -1 and is written as 0xFFFFFFFF, so the full unsigned range survives.
                int32_t v = (f.wFormat == FMT_BOOL && (s == "true" || s == "TRUE"))
                                ? 1
                                : static_cast<int32_t>(std::strtoll(s.c_str(), nullptr, 10));
                // Up to three steps in order, each working on the result of the one before.
                for (size_t k = 0; k < 3; ++k) v = lXmlMath(v, f.sMath(k).c_str(), &op_);
                out_.vWord(lAt, static_cast<uint32_t>(v));
                vVxDiagLog(DIAG_DISPLAY, "Fmt=%d VARINT=@:%lld/%d Row=%d", f.wFormat, static_cast<long long>(lAt), v,
                           ctx_.uRowNum);
                return;
            }
            case FMT_REAL32: {
                float v = std::strtof(s.c_str(), nullptr);
                for (size_t k = 0; k < 3; ++k) v = fXmlMath(v, f.sMath(k).c_str(), &op_);
                uint32_t u;
                // Copies the float's bits unchanged; a cast would turn 1.5 into 1.
                std::memcpy(&u, &v, 4);
                out_.vWord(lAt, u);
                return;
            }
            case FMT_TEXT: {
                // Zeroed and written at full size, so a short text leaves nothing of a longer
                // earlier one. The copy and the closing NUL rely on JSON_TOKEN_MAX being smaller
                // than this buffer.
                char b[SUB_TEXT_POINT] = {};
                std::memcpy(b, s.data(), std::min(s.size(), JSON_TOKEN_MAX));
                out_.vBlock(lAt, b, sizeof b);
                vVxDiagLog(DIAG_DISPLAY, "Fmt=%d WT_STRING Len=%d <%s> Row=%d", f.wFormat, static_cast<int>(s.size()),
                           b, ctx_.uRowNum);
                return;
            }
            case FMT_UINT64:
            case FMT_SINT64: {
                // Serves both signs: strtoull turns "-5" into the same 64 bits as a signed -5. The
                // 64-bit formats are written without the maths steps.
                const unsigned long long u = std::strtoull(s.c_str(), nullptr, 10);
                out_.vBlock(lAt, &u, 8);
                return;
            }
            case FMT_REAL64: {
                const double d = std::strtod(s.c_str(), nullptr);
                out_.vBlock(lAt, &d, 8);
                return;
            }
            default:
                vVxDiagLog(DIAG_STATUS, "ERROR: Unknown Format=%d Row=%d", f.wFormat, ctx_.uRowNum);
        }
    }

    AutomationContext& ctx_;
    RtuEntry& e_;
    // A reference to the record's own table; the indices used throughout the walk are positions in
    // it.
    const std::vector<ReportField>& tab_;
    SubWriter out_;
    ReportOperand op_;
    ByteReader r_;
};

}  // namespace

// Runs for one row. A length of 0 means nothing is waiting, and a negative one a message that came
// without a payload.
void vJSON_SubScr(AutomationContext& ctx) {
    if (ctx.lRxPayLength == 0 || !ctx.pRow || !ctx.pState) return;
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* pE = pFindAddRtu(ctx, row);
    if (!pE) {
        vVxDiagLog(DIAG_STATUS, "Subscribe JSON Chan/Rtu=%d/%d not found row=%d", row.lChannel, row.lRtu, ctx.uRowNum);
        return;
    }
    if (!st.Report) return;
    // The topic is built once and kept in the row's state; later passes only compare it.
    if (st.RowText[0] == '\0')
        std::snprintf(st.RowText, sizeof st.RowText, "%s", sRowTopic(ctx, *st.Report, *pE).c_str());
    // Leaves before the length is cleared, so the message is still there for another row.
    if (std::strcmp(ctx.sRxTopic, st.RowText) != 0) return;
    const int32_t lLen = ctx.lRxPayLength;
    vVxDiagLog(DIAG_DISPLAY, "SUB_JSON matching %s Row=%d", ctx.sRxTopic, ctx.uRowNum);
    // Claimed before it is parsed: a malformed text is also used up and not tried again on the
    // next pass.
    ctx.lRxPayLength = 0;
    // The announced length may exceed the buffer; only the bytes it can hold are read.
    const size_t n = lLen > 0 ? std::min<size_t>(static_cast<size_t>(lLen), sizeof ctx.abRxPayload) : 0;
    ByteReader r(ctx.abRxPayload, n);
    JsonWalk w(ctx, *pE, *st.Report, r);
    if (lLen < 0) {
        w.vEmpty(row.lData);
    } else {
        // Searched by length, since the payload need not end in a NUL. This rejects texts that
        // cannot hold an object before any point is touched.
        const void* pOpen = std::memchr(ctx.abRxPayload, '{', n);
        const void* pClose = std::memchr(ctx.abRxPayload, '}', n);
        if (!pOpen)
            vVxDiagLog(DIAG_STATUS, "NO opening '{' Row=%d", ctx.uRowNum);
        else if (!pClose)
            vVxDiagLog(DIAG_STATUS, "NO closing '}' Row=%d", ctx.uRowNum);
        else if (pOpen > pClose)
            vVxDiagLog(DIAG_STATUS, "1st '{' is after 1st '}'");
        else
            w.vRun();
        // Without a usable pair of braces nothing was written, so nothing is triggered.
        if (!pOpen || !pClose || pOpen > pClose) return;
    }
    // Also reached after an empty payload, and when the text broke off inside the walk.
    w.out().vTrigger(row, true);
}

}  // namespace saltrune::automation
