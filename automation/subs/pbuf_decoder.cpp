/*
 * Takes one received protobuf message apart and writes its values to the points of an RTU.
 * vGooglePBuf finds the RTU and tests the topic, then reads tag after tag while a single position
 * moves forward through the report's field table; the matched entry gives the address, the format
 * and the math steps. Values go out through one SubWriter, whose trigger is called last. The
 * message is taken by setting the shared receive length to zero, which happens only once the topic
 * has matched. A decoding error or an unknown field number ends the tag loop, but values handed to
 * the writer before it stay.
 */
#include "pbuf_decoder.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "report/field_format.hpp"
#include "report_defs.hpp"
#include "report_writer.hpp"
#include "saltrune/diag.hpp"
#include "sub_write.hpp"
#include "topics.hpp"

namespace saltrune::automation {

namespace {

// The field number stands as decimal text in acUnits; strnlen bounds the read should the array
// have no terminator. strtol stops at the first character that is no digit, so "12z" gives 12, and
// text without a leading number gives 0.
int32_t lFieldNumber(const ReportField& f) {
    return static_cast<int32_t>(
        std::strtol(std::string(f.acUnits, strnlen(f.acUnits, sizeof f.acUnits)).c_str(), nullptr, 10));
}

// The three steps run in order, each on the result of the one before, with one operand source
// bound to the row's RTU.
int32_t lIntMath(AutomationContext& ctx, const ReportField& f, int32_t v, int32_t lDbm) {
    ReportOperand op(ctx, ctx.pRow->lRtu, lDbm);
    for (size_t k = 0; k < 3; ++k) v = lXmlMath(v, f.sMath(k).c_str(), &op);
    return v;
}
// The same chain for REAL32 values, so that fractions survive from one step to the next.
float fFloatMath(AutomationContext& ctx, const ReportField& f, float v, int32_t lDbm) {
    ReportOperand op(ctx, ctx.pRow->lRtu, lDbm);
    for (size_t k = 0; k < 3; ++k) v = fXmlMath(v, f.sMath(k).c_str(), &op);
    return v;
}

}  // namespace

void vGooglePBuf(AutomationContext& ctx) {
    // A negative length passes this test and becomes an empty payload below: no field is read, but
    // the topic is still tested, the message taken and the trigger called.
    if (ctx.lRxPayLength == 0 || !ctx.pRow || !ctx.pState) return;
    AutomationRow& row = *ctx.pRow;
    RtuEntry* pE = pFindAddRtu(ctx, row);
    if (!pE) {
        vVxDiagLog(DIAG_STATUS, "GooglePBuf Subscribe Chan/Rtu=%d/%d not found Row=%d", row.lChannel, row.lRtu,
                   ctx.uRowNum);
        return;
    }
    ReportRecord* pRec = ctx.pState->Report;
    if (!pRec) return;
    char sTopic[TOPIC_MAX] = {};
    // The buffer starts zeroed and the copy stops one short of its end, so an overlong topic is
    // cut but still terminated.
    std::strncpy(sTopic, sRowTopic(ctx, *pRec, *pE).c_str(), TOPIC_MAX - 1);
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Searching for %s row=%d", ctx.sRxTopic, ctx.uRowNum);
    const int16_t wHit = wTestTopic(ctx.sRxTopic, sTopic);
    // Leaving here keeps lRxPayLength as it was, so the message is still there for another row.
    if (wHit <= 0) {
        vVxDiagLog(DIAG_STATUS, "Failed Search = %d Row=%d", wHit, ctx.uRowNum);
        return;
    }
    // Limited to the receive buffer, so that the reader stays inside abRxPayload whatever length
    // was announced.
    const int32_t lLen = ctx.lRxPayLength > 0 ? std::min<int32_t>(ctx.lRxPayLength, sizeof ctx.abRxPayload) : 0;
    vVxDiagLog(DIAG_STATUS, "Found matching %s Len=%d Row=%d", ctx.sRxTopic, ctx.lRxPayLength, ctx.uRowNum);
    // Marks the message as taken: a further call with this context ends at the length test. Must
    // stay behind lLen and the log line, which need the length.
    ctx.lRxPayLength = 0;

    SubWriter out(ctx, *pE, true, 2017);
    const std::vector<ReportField>& tab = pRec->table;
    // Kept across all tags, so an entry is gone once passed. With entries 1, 2, 3 a message with
    // fields 1, 3 passes entry 2 and leaves its point unwritten; one with fields 3, 1 stores field
    // 3 and then stops, as no entry is left for field 1.
    size_t i = 0;
    ByteReader r(ctx.abRxPayload, static_cast<size_t>(lLen));
    while (r.uLeft() > 0) {
        uint64_t uTag = 0;
        if (!bReadVarint(r, uTag)) {
            vVxDiagLog(DIAG_STATUS, "ERROR: tag cut off by the payload's end Row=%d", ctx.uRowNum);
            break;
        }
        // The low three bits of a tag are the wire type, the rest is the field number: 0x12 is 18,
        // so type 18 & 7 = 2 and field 18 >> 3 = 2.
        const int iWire = static_cast<int>(uTag & 7);
        const int64_t lNum = static_cast<int64_t>(uTag >> 3);
        // Fields arrive in table order: the search never goes back.
        const ReportField* pF = nullptr;
        while (i < tab.size()) {
            const ReportField& f = tab[i++];
            // Without lNum > 0 a tag with field number 0 would match entries whose units hold no
            // number.
            if (lFieldNumber(f) == lNum && lNum > 0) {
                pF = &f;
                break;
            }
        }
        if (!pF) {
            vVxDiagLog(DIAG_STATUS, "Ran out of Matching TagsID for ProtoBUff Row=%d", ctx.uRowNum);
            break;
        }
        const ReportField& f = *pF;
        const int32_t lAddr = static_cast<int32_t>(uFieldOffset(f));
        vVxDiagLog(DIAG_DISPLAY, "WireType=%d PayLen=%d", iWire, static_cast<int>(r.uLeft()));
        bool bStop = false;
        switch (iWire) {
            case 0: {
                uint64_t u = 0;
                if (!bReadVarint(r, u)) {
                    vVxDiagLog(DIAG_STATUS, "ERROR: varint cut off by the payload's end Row=%d", ctx.uRowNum);
                    bStop = true;
                    break;
                }
                // Protobuf sends a negative int32 as a varint of 64 bits; the low 32 bits bring it
                // back, so 0xFFFFFFFFFFFFFFFF becomes -1.
                const int32_t v = lIntMath(ctx, f, static_cast<int32_t>(static_cast<uint32_t>(u)), pE->dbm.iKnown());
                out.vWord(lAddr, static_cast<uint32_t>(v));
                vVxDiagLog(DIAG_DISPLAY, "Fmt=%d VARINT=@:%d/%d", f.wFormat, lAddr, v);
                break;
            }
            case 1: {
                uint8_t ab[8];
                if (!r.bBytes(ab, 8)) {
                    vVxDiagLog(DIAG_STATUS, "ERROR: 64-bit value cut off by the payload's end Row=%d", ctx.uRowNum);
                    bStop = true;
                    break;
                }
                // Stored as received, with no math and whatever the entry's format.
                out.vBlock(lAddr, ab, 8);
                break;
            }
            case 5: {
                if (r.uLeft() < 4) {
                    vVxDiagLog(DIAG_STATUS, "ERROR: 32-bit value cut off by the payload's end Row=%d", ctx.uRowNum);
                    bStop = true;
                    break;
                }
                uint32_t u = r.u32();
                vVxDiagLog(DIAG_DISPLAY, "WT_32Bit=%d RptFmt=%d PayLen=%d", iWire, f.wFormat,
                           static_cast<int>(r.uLeft()));
                if (f.wFormat == FMT_REAL32) {
                    float fv;
                    std::memcpy(&fv, &u, 4);
                    // The bits were copied, not cast: 0x3FC00000 has to become 1.5 here, where a
                    // cast would give 1069547520.
                    fv = fFloatMath(ctx, f, fv, pE->dbm.iKnown());
                    std::memcpy(&u, &fv, 4);
                } else {
                    if (f.wFormat == FMT_UINT16 || f.wFormat == FMT_SINT16) u &= 0xFFFF;
                    u = static_cast<uint32_t>(lIntMath(ctx, f, static_cast<int32_t>(u), pE->dbm.iKnown()));
                }
                out.vWord(lAddr, u);
                break;
            }
            case 2: {
                uint64_t uLen = 0;
                // The length is checked before the view is taken. After a false length the start
                // of the next tag is unknown, so the whole rest is given up.
                if (!bReadVarint(r, uLen) || uLen > r.uLeft()) {
                    vVxDiagLog(DIAG_STATUS, "ERROR: field %d claims %llu bytes, %d left; rest dropped Row=%d",
                               static_cast<int>(lNum), static_cast<unsigned long long>(uLen),
                               static_cast<int>(r.uLeft()), ctx.uRowNum);
                    bStop = true;
                    break;
                }
                ByteReader fr(r.sView(static_cast<size_t>(uLen)));
                if (f.wFormat == FMT_TEXT) {
                    char s[SUB_TEXT_POINT] = {};
                    // One byte is held back for the terminator that the math and the log line rely
                    // on.
                    const size_t n = std::min<size_t>(fr.uLeft(), SUB_TEXT_POINT - 1);
                    if (fr.uLeft() > n)
                        vVxDiagLog(DIAG_STATUS, "Text of %d bytes cut to %d Row=%d", static_cast<int>(fr.uLeft()),
                                   static_cast<int>(n), ctx.uRowNum);
                    fr.bBytes(s, n);
                    for (size_t k = 0; k < 3; ++k) wXmlMath(s, sizeof s - 1, f.sMath(k).c_str());
                    // The zero-filled buffer is written whole, so nothing of a longer earlier text
                    // remains behind a shorter one.
                    out.vBlock(lAddr, s, SUB_TEXT_POINT);
                    vVxDiagLog(DIAG_DUMP, "pPtr2=%s", s);
                } else if (f.wFormat == FMT_ARRAY_ON) {
                    vVxDiagLog(DIAG_DISPLAY, "Found ARRAY_ON with %d bytes", static_cast<int>(uLen));
                    // i already stands behind ARRAY_ON, so the group has to be exactly ARRAY_ON,
                    // one element entry, ARRAY_OFF.
                    if (i + 1 >= tab.size() || tab[i + 1].wFormat != FMT_ARRAY_OFF) {
                        vVxDiagLog(DIAG_DISPLAY, "Did not locate ARRAY_OFF for Non-Text with %d bytes",
                                   static_cast<int>(uLen));
                        bStop = true;
                        break;
                    }
                    const ReportField& el = tab[i];
                    // Past the element entry and ARRAY_OFF, so that the next tag is searched for
                    // behind the group.
                    i += 2;
                    int64_t lAt = lFieldPoint(el);
                    // Elements past the limit are dropped with the field.
                    for (int32_t n = 0; n < iFieldCount(f) && fr.uLeft() > 0; ++n) {
                        uint32_t u = 0;
                        if (el.wFormat == FMT_REAL32) {
                            if (fr.uLeft() < 4) break;
                            u = fr.u32();
                        } else if (el.wFormat == FMT_UINT64 || el.wFormat == FMT_SINT64 || el.wFormat == FMT_REAL64) {
                            vVxDiagLog(DIAG_DISPLAY, "64bit data is not allowed in Subscription yet");
                            bStop = true;
                            break;
                        } else {
                            uint64_t v = 0;
                            // A cut-off element ends only the array: bStop stays false and the
                            // next tag is read from r.
                            if (!bReadVarint(fr, v)) break;
                            u = static_cast<uint32_t>(v);
                            if (el.wFormat == FMT_BOOL || el.wFormat == FMT_CHAR8) u &= 0xFF;
                            if (el.wFormat == FMT_UINT16 || el.wFormat == FMT_SINT16) u &= 0xFFFF;
                        }
                        // Elements take consecutive points: from 40 on, three elements land at 40,
                        // 41 and 42.
                        out.vWord(lAt++, u);
                    }
                } else {
                    vVxDiagLog(DIAG_DISPLAY, "Did not locate ARRAY_ON for Non-Text with %d bytes",
                               static_cast<int>(uLen));
                    bStop = true;
                }
                break;
            }
            default:
                vVxDiagLog(DIAG_STATUS, "ERROR: Unknown WireType=%d Remain=%d row=%d", iWire,
                           static_cast<int>(r.uLeft()), ctx.uRowNum);
                // The length of a value of unknown wire type is unknown too, so there is no way to
                // the next tag.
                bStop = true;
        }
        // A break inside the switch leaves only the switch; bStop carries the stop out to the tag
        // loop.
        if (bStop) break;
    }
    // Reached however the tag loop ended, so a message broken off half way still triggers.
    out.vTrigger(row, false);
}

}  // namespace saltrune::automation
