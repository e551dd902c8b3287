/*
 * Writes the XML lines of a report's fields, decides whether an IF THEN block runs, and sends a
 * field's value on to another point. vReportBegin clears the state, and vXmlField then keeps a
 * stack of closing texts that vFieldsEnd empties before the trailer. Values reach Rtdb2Rtdb by
 * three ways: from vXmlField after its line, from vCopyToRtdb for other forms, and from
 * vHiddenField, where no line was written and the math still has to run. The helpers at the top
 * read and write the raw bytes of a value and chain its three math steps.
 */
#include "report_forms.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "report_text.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::automation {

using dbm::PT_REAL32;
using dbm::PT_STRING256;
using dbm::PT_STRING32;

namespace {

// Copies four bytes whatever uLen says, in the host's byte order; memcpy avoids an unaligned or
// wrongly typed read.
uint32_t u32Of(const PackedValue& v) {
    uint32_t u;
    std::memcpy(&u, v.ab.data(), 4);
    return u;
}
// Low byte first on every host: the bytes 0x34, 0x12 give 0x1234.
uint16_t u16Of(const PackedValue& v) { return static_cast<uint16_t>(v.ab[0] | (v.ab[1] << 8)); }
float fOf(const PackedValue& v) {
    float x;
    std::memcpy(&x, v.ab.data(), 4);
    return x;
}
// Overwrites four bytes but leaves uLen and uPointType as they were, so a two-byte value keeps its
// length of 2 with a float in the buffer.
void vPutFloat(PackedValue& v, float x) { std::memcpy(v.ab.data(), &x, 4); }
uint32_t uBits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}
// The integer part of a float result, kept inside 32 bits.
int32_t lTrunc(float x) {
    // NaN fails both comparisons below, and casting it to an integer is undefined, so it has to
    // leave first.
    if (std::isnan(x)) return 0;
    // As a float this limit is 2147483648, one past INT32_MAX, hence >=. The next float down,
    // 2147483520, still fits the cast.
    if (x >= 2147483647.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(x);
}

// The length is bounded because a text may fill the whole buffer with no terminator.
std::string sText(const PackedValue& v) {
    const char* p = reinterpret_cast<const char*>(v.ab.data());
    return std::string(p, strnlen(p, FIELD_VALUE_MAX));
}

// A leading F in Math1 asks for float math on a field whose format is an integer one.
bool bMathF(const std::string& m1) { return !m1.empty() && m1[0] == 'F'; }

// Each step works on the result of the one before, so the order of Math1 to Math3 matters.
int32_t lIntMath(const ReportField& f, int32_t l, PointOperand* p) {
    for (size_t k = 0; k < 3; ++k) l = lXmlMath(l, f.sMath(k).c_str(), p);
    return l;
}
// Float math; bSkipF starts Math1 after its "F".
float fFltMath(const ReportField& f, float x, bool bSkipF, PointOperand* p) {
    // With bSkipF a Math1 of "F" plus some text reaches fXmlMath as that text alone; without it
    // the string is passed whole, F included.
    const std::string m1 = f.sMath(0);
    x = fXmlMath(x, bSkipF && bMathF(m1) ? m1.c_str() + 1 : m1.c_str(), p);
    x = fXmlMath(x, f.sMath(1).c_str(), p);
    return fXmlMath(x, f.sMath(2).c_str(), p);
}

bool bIntegerFamily(uint16_t w) {
    switch (w) {
    case FMT_BOOL:
    case FMT_CHAR8:
    case FMT_UINT:
    case FMT_SINT:
    case FMT_HEXINT:
    case FMT_HEXINT64:
    case FMT_UINT16:
    case FMT_SINT16: return true;
    default: return false;
    }
}

std::string sFieldName(const ReportRun& run, const ReportField& f) {
    const std::string s(f.acName, strnlen(f.acName, sizeof f.acName));
    // A name starting with '+' stands for the tag name of the point itself. The sum is unsigned,
    // so a negative lData still works: offset 10 with lData -3 looks up 7.
    if (!s.empty() && s[0] == '+')
        return pGetTagName(static_cast<int32_t>(uFieldOffset(f) + static_cast<uint32_t>(run.row.lData)), &run.entry.xTags);
    return s;
}

std::string sEscaped(const std::string& s) {
    std::string out;
    vWriteXmlString(s.c_str(), s.size(), out);
    return out;
}

// Stops at two tabs: deeper levels are still nested correctly but are drawn at the same indent.
const char* sIndent(uint16_t wDepth) { return wDepth == 0 ? "" : wDepth == 1 ? "\t" : "\t\t"; }

}  // namespace

uint16_t wProtoFieldNumber(const ReportField& f) {
    uint32_t u = 0;
    // The size test ends the loop when digits fill acUnits with no terminator. A large number
    // wraps in the cast: "70000" gives 4464.
    for (size_t k = 0; k < sizeof f.acUnits && f.acUnits[k] >= '0' && f.acUnits[k] <= '9'; ++k)
        u = u * 10 + static_cast<uint32_t>(f.acUnits[k] - '0');
    return static_cast<uint16_t>(u);
}

std::string sXmlElementName(const std::string& s) {
    std::string out;
    for (char c : s) {
        const bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-' || c == '.';
        out += bOk ? c : '_';
    }
    // Digits, '-' and '.' may stand inside a name but not first: "2 Flow%" becomes "2_Flow_" and
    // then "_2_Flow_". An empty name becomes "_".
    if (out.empty() || !((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z') || out[0] == '_'))
        out.insert(0, "_");
    return out;
}

// The hooks object outlives a report, so leftovers must go: a stale bPbFailed_ would make vDeliver
// delete a good file, and stale closers would end up in the next XML.
void FormHooks::vReportBegin(ReportRun& run) {
    vPbRelease();
    bPbActive_ = false;
    bPbFailed_ = false;
    wXmlDepth_ = 0;
    xmlOpen_.clear();
    run.ctx.lRptIndex = 0;
    run.uReadShift = 0;
}

void FormHooks::vFieldsEnd(ReportRun& run) {
    const uint16_t wMode = run.rec.head.wOutputMode;
    if ((wMode == 1 || wMode == 2) && !xmlOpen_.empty()) {
        // The trailer follows: an element left open would end the file unparsable.
        vVxDiagLog(run.ctx.uRowCode(DIAG_STATUS), "WARN: %d XML elements left open, closed Row=%d",
                   static_cast<int>(xmlOpen_.size()), run.ctx.uRowNum);
        // Innermost first, as the stack gives them; the last one left is the outermost and gets a
        // single tab.
        while (!xmlOpen_.empty()) {
            std::fputs(xmlOpen_.size() == 1 ? "\t" : "\t\t", run.fp);
            std::fputs(xmlOpen_.back().c_str(), run.fp);
            xmlOpen_.pop_back();
        }
        wXmlDepth_ = 0;
    }
    run.ctx.lRptIndex = 0;
    run.uReadShift = 0;
}

void FormHooks::vDeliver(ReportRun& run) {
    if (bPbFailed_) {
        // A cut message would decode as another one: the file goes, unsent.
        saltrune::vDiagLogEachOf(run.ctx.uRowNum, run.ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: protobuf report %s not delivered Row=%d", run.sPath.c_str(), run.ctx.uRowNum);
        unlink(run.sPath.c_str());
        return;
    }
    DeliveryHooks::vDeliver(run);
}

// Nest and array fields only open or close elements and return early; the rest write one field
// line and then, if an address is set, copy the value. In XML reports wXmlDepth_ equals
// xmlOpen_.size(), so both must change together.
void FormHooks::vXmlField(ReportRun& run, const ReportField& f, PackedValue& v) {
    std::FILE* fp = run.fp;
    const uint16_t w = f.wFormat;
    const std::string sName = sFieldName(run, f);
    switch (w) {
    case FMT_LABEL_ONLY: return;
    case FMT_NEST_START: {
        // Raised before the tag is written, so the first nest sits at one tab and the fields
        // inside it, which add a tab of their own, at two.
        ++wXmlDepth_;
        const std::string sTag = sXmlElementName(sName);
        std::fprintf(fp, "%s<%s>\n", sIndent(wXmlDepth_), sTag.c_str());
        // The closing text is fixed here because the field that ends the nest may carry another
        // name.
        xmlOpen_.push_back("</" + sTag + ">\n");
        return;
    }
    case FMT_ARRAY_ON:
        ++wXmlDepth_;
        std::fprintf(fp, "%s<array Name=\"%s\">\n", run.uField == 0 ? "" : sIndent(wXmlDepth_), sEscaped(sName).c_str());
        xmlOpen_.push_back("</array>\n");
        return;
    case FMT_NEST_END:
    case FMT_ARRAY_OFF:
        // A surplus end field writes nothing; going on would call back() on an empty vector and
        // wrap the unsigned depth to 65535.
        if (xmlOpen_.empty()) return;
        // Each closer ends the element on top, by that element's own name.
        if (w == FMT_NEST_END) std::fputs(sIndent(wXmlDepth_), fp);
        else std::fputs(wXmlDepth_ - 1 == 0 ? "\t" : "\t\t", fp);
        --wXmlDepth_;
        std::fputs(xmlOpen_.back().c_str(), fp);
        xmlOpen_.pop_back();
        return;
    default: break;
    }

    // Mode 1 puts the value in a Value attribute of an empty element, mode 2 between the opening
    // and closing field tags.
    const bool bMode1 = run.rec.head.wOutputMode == 1;
    std::fprintf(fp, "%s\t<field Name=\"%s\" ", sIndent(wXmlDepth_), sEscaped(sName).c_str());
    const std::string sUnits(f.acUnits, strnlen(f.acUnits, sizeof f.acUnits));
    if (!sUnits.empty()) std::fprintf(fp, "Units=\"%s\" ", sEscaped(sUnits).c_str());
    std::fputs(bMode1 ? " Value=\"" : " >", fp);

    ReportOperand xOperand(run.ctx, run.row.lRtu, run.entry.dbm.iKnown());
    // Taken before xEvaluateField, which is handed v itself and can leave a float result in it.
    const size_t uLenBefore = v.uLen;
    std::optional<int32_t> oWord;
    ReportField fc = f;
    std::string sValue;
    if (bIsTextFormat(w)) {
        sValue = sEscaped(sText(v));
    } else {
        const FieldValue x = xEvaluateField(f, v, &xOperand);
        // A character result may be '<' or '&', so it is escaped like text. A zero character is
        // written as an empty value, which keeps a NUL out of the file.
        sValue = x.eKind == FieldValue::Kind::Char ? sEscaped(std::string(1, static_cast<char>(x.uValue))) : sValueText(x);
        if (x.eKind == FieldValue::Kind::Char && x.uValue == 0) sValue.clear();
        const bool bFloated = bIntegerFamily(w) && bMathF(f.sMath(0)) && (uLenBefore == 2 || uLenBefore == 4) &&
                              v.uPointType == PT_REAL32;
        // The buffer now holds a float although the field's format is an integer one. Changing the
        // format on the local copy makes Rtdb2Rtdb send those bits instead of a word.
        if (bFloated) fc.wFormat = FMT_REAL32;
        else if (x.eKind == FieldValue::Kind::Unsigned || x.eKind == FieldValue::Kind::Hex)
            oWord = static_cast<int32_t>(static_cast<uint32_t>(x.uValue));
        else if (x.eKind == FieldValue::Kind::Signed)
            oWord = static_cast<int32_t>(x.iValue);
    }
    std::fputs(sValue.c_str(), fp);
    std::fputs(bMode1 ? "\" />\n" : "</field>\n", fp);
    // Address 0 means no copy. The copy runs after the line is complete because it may write to
    // the same file.
    if (f.lRtdbAddr != 0) Rtdb2Rtdb(run, fc, v, oWord, false);
}

void FormHooks::vHiddenField(ReportRun& run, const ReportField& f, PackedValue& v) {
    Rtdb2Rtdb(run, f, v, std::nullopt, true);
}

void FormHooks::vCopyToRtdb(ReportRun& run, const ReportField& f, PackedValue& v) {
    // The text forms keep the float results in the buffer but not the
    // integer ones: the integer result is worked out again on a copy.
    std::optional<int32_t> oWord;
    ReportField fc = f;
    // The binary form runs no math: its copy is the raw value.
    const uint16_t wMode = run.rec.head.wOutputMode;
    const bool bMathForm = wMode == 3 || wMode == 4 || wMode == 5;
    // Other lengths and formats go on with no integer result, and Rtdb2Rtdb takes the value from
    // the buffer.
    if (bMathForm && bIntegerFamily(f.wFormat) && (v.uLen == 1 || v.uLen == 2 || v.uLen == 4)) {
        if (v.uPointType == PT_REAL32 && v.uLen == 4 && bMathF(f.sMath(0))) {
            fc.wFormat = FMT_REAL32;
        } else if (v.uPointType != PT_REAL32) {
            // Working on a copy keeps v raw. If the math adds 5 to a raw 100, oWord becomes 105
            // while v still holds 100.
            PackedValue c = v;
            ReportOperand xOperand(run.ctx, run.row.lRtu, run.entry.dbm.iKnown());
            const FieldValue x = xEvaluateField(f, c, &xOperand);
            if (x.eKind == FieldValue::Kind::Unsigned || x.eKind == FieldValue::Kind::Hex)
                oWord = static_cast<int32_t>(static_cast<uint32_t>(x.uValue));
            else if (x.eKind == FieldValue::Kind::Signed)
                oWord = static_cast<int32_t>(x.iValue);
        }
    }
    Rtdb2Rtdb(run, fc, v, oWord, false);
}

void FormHooks::Rtdb2Rtdb(ReportRun& run, const ReportField& fIn, PackedValue& v, std::optional<int32_t> oWord,
                          bool bHidden) {
    // Works in three stages: settle the value, running the math first for hidden fields; ask the
    // database for the type of the target point; then send text or a single 32-bit word in the
    // shape that type needs.
    AutomationContext& ctx = run.ctx;
    ReportField f = fIn;
    ReportOperand xOperand(ctx, run.row.lRtu, run.entry.dbm.iKnown());
    // The writer's own result wins; without one the word comes from the buffer, and the hidden
    // math below may replace it.
    int32_t lWord = oWord ? *oWord : v.uLen == 1 ? v.ab[0] : static_cast<int32_t>(u32Of(v));
    const uint16_t w = f.wFormat;
    if (bHidden) {
        const std::string m1 = f.sMath(0);
        if (bIntegerFamily(w)) {
            if (v.uLen == 1) {
                lWord = lIntMath(f, v.ab[0], &xOperand);
            } else if (v.uLen == 2 || v.uLen == 4) {
                const bool bReal = v.uLen == 4 && v.uPointType == PT_REAL32;
                // A real point takes float math even without an F, and then Math1 is passed whole;
                // an integer point needs the F, which is skipped.
                if (bReal || bMathF(m1)) {
                    const float x = bReal ? fFltMath(f, fOf(v), false, &xOperand)
                                          : fFltMath(f, static_cast<float>(v.uLen == 2 ? u16Of(v) : u32Of(v)), true, &xOperand);
                    vPutFloat(v, x);
                    lWord = lTrunc(x);
                } else {
                    lWord = lIntMath(f, static_cast<int32_t>(v.uLen == 2 ? u16Of(v) : u32Of(v)), &xOperand);
                    // The result is kept twice, as a word and as a float in the buffer, since the
                    // target's type is not known yet.
                    vPutFloat(v, static_cast<float>(lWord));
                }
            }
        } else if (w == FMT_REAL32) {
            const float x = fFltMath(f, fOf(v), false, &xOperand);
            vPutFloat(v, x);
            lWord = lTrunc(x);
        } else if (bIsTextFormat(w) || (w >= FMT_TEXT24 && w <= FMT_TEXT128)) {
            char* p = reinterpret_cast<char*>(v.ab.data());
            for (size_t k = 0; k < 3; ++k) wXmlMath(p, FIELD_VALUE_MAX, f.sMath(k).c_str());
        }
    }

    const bool bTask = f.lRtdbAddr < 0;
    // Widened to 64 bits before the sign change, because INT32_MIN has no positive int32_t.
    // Address -4001 means point 4001 through the protocol task.
    const uint32_t uAbs = bTask ? static_cast<uint32_t>(-static_cast<int64_t>(f.lRtdbAddr)) : static_cast<uint32_t>(f.lRtdbAddr);
    const uint16_t wAddr = static_cast<uint16_t>(uAbs);
    const uint16_t wRtu = static_cast<uint16_t>(run.row.lRtu);
    // A negative address writes through the RTU's protocol task, texts too.
    const int32_t lQid = bTask ? run.entry.prot.iKnown() : run.entry.dbm.iKnown();
    int32_t lTarget = -1;
    if (v.uLen > 0) {
        int32_t lIgnored = 0;
        // Only the returned point type matters here; the value read is thrown away. Without a
        // value lTarget stays -1 and the number branch is taken.
        lTarget = lGetDataTyped(ctx, wAddr, wRtu, lIgnored, run.entry.dbm.iKnown());
    }
    const size_t uLen = v.uLen == 0 ? 1 : v.uLen;
    vVxDiagLog(DIAG_DISPLAY, "Rtdb2Rtdb k=%d m=%d 0x%02x%02x%02x%02x 0X%X", lTarget, static_cast<int>(uLen), v.ab[3],
               v.ab[2], v.ab[1], v.ab[0], static_cast<uint32_t>(lWord));

    if (lTarget == static_cast<int32_t>(PT_STRING32) || lTarget == static_cast<int32_t>(PT_STRING256)) {
        char* p = reinterpret_cast<char*>(v.ab.data());
        const size_t uMax = lTarget == static_cast<int32_t>(PT_STRING32) ? SHORT_STR_POINT : LONG_STR_POINT;
        // Cut to what the target point holds, whatever the length of the source text.
        const uint16_t wLen = static_cast<uint16_t>(std::min(strnlen(p, FIELD_VALUE_MAX), uMax));
        std::span<char> s(p, FIELD_VALUE_MAX);
        if (lTarget == static_cast<int32_t>(PT_STRING32)) lWriteShortStrToRtu(ctx, wAddr, wLen, wRtu, s, lQid);
        else lWriteLongStrToRtu(ctx, wAddr, wLen, wRtu, s, lQid);
    } else {
        const bool bTargetReal = lTarget == static_cast<int32_t>(PT_REAL32);
        std::optional<int32_t> oOut;
        if (uLen == 1) {
            oOut = lWord;
        } else if (uLen == 2) {
            // An integer target gets 16 bits, so -1 is sent as 65535. A real target gets the bits
            // of the converted float: 250 goes out as 0x437A0000.
            if (f.wFormat == FMT_REAL32 || !bTargetReal) oOut = lWord & 0xFFFF;
            else oOut = static_cast<int32_t>(uBits(static_cast<float>(lWord)));
        } else if (uLen <= 4) {
            if (f.wFormat == FMT_REAL32) {
                vVxDiagLog(DIAG_DISPLAY, "Is_FLT4 @ %d/%g", f.lRtdbAddr, static_cast<double>(fOf(v)));
                // The buffer already holds a float, so its bits are sent unchanged.
                oOut = static_cast<int32_t>(u32Of(v));
            } else {
                vVxDiagLog(DIAG_DISPLAY, "Not_FLT4 @ %d/0x%X", f.lRtdbAddr, static_cast<uint32_t>(lWord));
                oOut = bTargetReal ? static_cast<int32_t>(uBits(static_cast<float>(lWord))) : lWord;
            }
        }
        // A value longer than four bytes leaves oOut empty, and nothing is sent to a number point.
        if (oOut) {
            int32_t lValue = *oOut;
            lWriteValuesToRtu(ctx, wAddr, 1, wRtu, std::span<int32_t>(&lValue, 1), lQid);
        }
    }

    // The closing text the line's writer leaves to the copy.
    const uint16_t wMode = run.rec.head.wOutputMode;
    if (wMode == 1 || wMode == 2 || (wMode == 5 && bHidden)) std::fputc('\n', run.fp);
}

bool FormHooks::bIfThenSkips(ReportRun& run, const ReportField& f, PackedValue& v) { return !IF_RTDB(run, f, v); }

// The field's name holds the test: the operator at its start, then either a literal or '@' and the
// address of a point in the same RTU. The type of v decides whether numbers, floats or texts are
// compared.
bool FormHooks::IF_RTDB(ReportRun& run, const ReportField& f, PackedValue& v) {
    AutomationContext& ctx = run.ctx;
    const std::string sName(f.acName, strnlen(f.acName, sizeof f.acName));
    const uint32_t uType = v.uPointType;
    int64_t lOperand = 0;
    float fOperand = 0;
    std::string sOperand;
    const size_t uAt = sName.find('@');
    if (uAt != std::string::npos) {
        const long lAddr = std::strtol(sName.c_str() + uAt + 1, nullptr, 10);
        // Starts as zeros, so an address outside 1 to 65535, which is not read, gives the operand
        // 0 or an empty text.
        std::array<uint8_t, LONG_STR_POINT + 8> ab{};
        if (lAddr > 0 && lAddr <= 0xFFFF)
            lGetMultiple(ctx, static_cast<uint16_t>(lAddr), 1, static_cast<uint16_t>(run.row.lRtu),
                         std::span<uint8_t>(ab.data(), LONG_STR_POINT), run.entry.dbm.iKnown());
        uint32_t u;
        std::memcpy(&u, ab.data(), 4);
        // Types below 6 use only the low 16 bits, unsigned; types 6 to 9 use all 32.
        if (uType < 10) lOperand = uType < 6 ? (u & 0xFFFF) : static_cast<int32_t>(u);
        if (uType == PT_REAL32) std::memcpy(&fOperand, ab.data(), 4);
        sOperand.assign(reinterpret_cast<const char*>(ab.data()), strnlen(reinterpret_cast<const char*>(ab.data()), LONG_STR_POINT));
    } else {
        size_t uFrom;
        // Finds where the literal starts: ">=100" after the '=', ">(5)" after the '(', "> 5" at
        // index 2 and ">5" at index 1.
        const size_t uEq = sName.find('='), uPar = sName.find('(');
        if (uEq != std::string::npos) uFrom = uEq + 1;
        else if (uPar != std::string::npos) uFrom = uPar + 1;  // the number ends at its ')'
        else uFrom = sName.size() > 1 && sName[1] == ' ' ? 2 : 1;
        sOperand = uFrom < sName.size() ? sName.substr(uFrom) : std::string();
        lOperand = static_cast<int32_t>(std::strtol(sOperand.c_str(), nullptr, 10));
        fOperand = std::strtof(sOperand.c_str(), nullptr);
        // Drops one blank for the text comparison, so "= ABC" compares with "ABC". The number
        // conversions above skip blanks by themselves.
        if (!sOperand.empty() && sOperand[0] == ' ') sOperand.erase(0, 1);
    }
    vVxDiagLog(DIAG_STATUS, "IF_RTDB @%d type=%d Int=%d Real=%f String=%s",
               static_cast<int>(uFieldOffset(f) + static_cast<uint32_t>(run.row.lData)), static_cast<int>(uType),
               static_cast<int>(lOperand), static_cast<double>(fOperand), sOperand.c_str());

    // -1, 0, 1: the value against the operand.
    int iCmp;
    const char c0 = sName.empty() ? 0 : sName[0], c1 = sName.size() > 1 ? sName[1] : 0;
    const bool bEquality = c0 == '=' || (c0 == '!' && c1 == '=');
    if (uType < 10) {
        // A single byte is compared signed, so a literal -1 lies below every value. Longer values
        // are compared unsigned, where -1 turns into 4294967295.
        if (v.uLen == 1) {
            const int32_t a = v.ab[0], b = static_cast<int32_t>(lOperand);
            iCmp = a < b ? -1 : a > b;
        } else {
            const uint32_t a = v.uLen == 2 ? u16Of(v) : u32Of(v), b = static_cast<uint32_t>(lOperand);
            iCmp = a < b ? -1 : a > b;
            if (bEquality) iCmp = a == b ? 0 : 1;
        }
    } else if (uType == PT_REAL32) {
        const float a = fOf(v);
        // The value 2 matches no ordering test and not '=', so with NaN on either side only "!="
        // is true.
        iCmp = a < fOperand ? -1 : a > fOperand ? 1 : a == fOperand ? 0 : 2;  // 2: unordered (NaN)
    } else {
        // Texts compare byte by byte, not as numbers: "10" comes before "9".
        const int r = std::strcmp(sText(v).c_str(), sOperand.c_str());
        iCmp = r < 0 ? -1 : r > 0;
    }
    // Two-character operators are tested before their one-character forms, or "<=" would be taken
    // for '<'. A name with no known operator ends in false, and its block is skipped.
    if (c0 == '!' && c1 == '=') return iCmp != 0;
    if (c0 == '<' && c1 == '=') return iCmp == -1 || iCmp == 0;
    if (c0 == '<') return iCmp == -1;
    if (c0 == '=') return iCmp == 0;
    if (c0 == '>' && c1 == '=') return iCmp == 1 || iCmp == 0;
    if (c0 == '>') return iCmp == 1;
    return false;
}

}  // namespace saltrune::automation
