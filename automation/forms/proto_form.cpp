// Output mode 10: the field table as one protobuf message, field numbers
// from the Units texts, nests and arrays as length-delimited fields.
#include <cstring>

#include "report_forms.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::automation {

namespace {

// Protobuf wire types, the low three bits of a tag; they tell a reader how to find the end of a
// value whose field number it does not know.
constexpr uint32_t WT_VARINT = 0;
constexpr uint32_t WT_FIXED64 = 1;
constexpr uint32_t WT_LENGTH = 2;
constexpr uint32_t WT_FIXED32 = 5;

// Copies four bytes whatever v.uLen says, so the caller has to deal with narrower values. memcpy
// avoids an unaligned read through a cast pointer.
int32_t lOf(const PackedValue& v) {
    int32_t l;
    std::memcpy(&l, v.ab.data(), 4);
    return l;
}
uint64_t u64Of(const PackedValue& v) {
    uint64_t u;
    std::memcpy(&u, v.ab.data(), 8);
    return u;
}
float fOf(const PackedValue& v) {
    float x;
    std::memcpy(&x, v.ab.data(), 4);
    return x;
}

std::string sHexDump(const uint8_t* p, size_t n) {
    std::string s;
    // Two hex digits, a blank and the terminating zero fill the four bytes exactly.
    char b[4];
    for (size_t k = 0; k < n; ++k) {
        std::snprintf(b, sizeof b, "%02X ", p[k]);
        s += b;
    }
    return s;
}

}  // namespace

void FormHooks::vPbRelease() {
    // Starts at 1 on purpose: vProtoEnd calls this and then still needs the byte count of level 0.
    // vProtoBegin resets level 0 itself.
    for (size_t k = 1; k < PB_LEVELS; ++k) levels_[k] = PbLevel{};
    uPBlvl = 0;
}

// The failure flag stays set until the next vProtoBegin. The first failure is logged and later
// ones are silent; vProtoField then jumps to the end of the table and vProtoEnd writes nothing.
bool FormHooks::bPbCheck(ReportRun& run, bool bOk, const char* sWhat) {
    if (!bOk && !bPbFailed_) {
        const PbLevel& l = levels_[uPBlvl];
        saltrune::vDiagLogEachOf(run.ctx.uRowNum, run.ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: protobuf %s does not fit level %d (%d of %d bytes) Row=%d", sWhat, uPBlvl,
                                 static_cast<int>(l.stream.bytes_written),
                                 static_cast<int>(uPBlvl ? PB_LEVEL_SIZE : PB_BUFFER_SIZE), run.ctx.uRowNum);
    }
    if (!bOk) bPbFailed_ = true;
    return bOk;
}

void FormHooks::vPbTag(ReportRun& run, uint32_t uWire) {
    PbLevel& l = levels_[uPBlvl];
    // Elements of a simple array are packed: they follow each other without tags inside the one
    // length-delimited field that vPbClose writes.
    if (l.IsArray == PB_SIMPLE_ARRAY) return;
    // The field number sits above the three bits of the wire type: number 3 with type 2 gives 26.
    bPbCheck(run, pb_encode_varint(&l.stream, (static_cast<uint64_t>(l.ID) << 3) | uWire), "tag");
}

void FormHooks::vProtoBegin(ReportRun& run) {
    vPbRelease();
    PbLevel& l = levels_[0];
    l = PbLevel{};
    // Level 0 encodes straight into PB_Buffer; deeper levels get a buffer of their own in vPbOpen.
    l.stream = pb_ostream_from_buffer(PB_Buffer.data(), PB_BUFFER_SIZE);
    bPbActive_ = true;
    bPbFailed_ = false;
    uElements_ = 0;
    run.ctx.lRptIndex = 0;
    run.uReadShift = 0;
}

// Starts a level with its own buffer. Protobuf puts the length ahead of the content, so a nest or
// array has to be encoded completely before vPbClose can append it to its parent.
void FormHooks::vPbOpen(ReportRun& run, const ReportField& f, bool bArray) {
    AutomationContext& ctx = run.ctx;
    if (uPBlvl + 1u >= PB_LEVELS) {
        // The message would lose its structure: the report is refused.
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: protobuf report opens more than %d levels Row=%d",
                                 static_cast<int>(PB_LEVELS - 1), ctx.uRowNum);
        bPbFailed_ = true;
        return;
    }
    const PbLevel& parent = levels_[uPBlvl];
    const uint16_t wId = wProtoFieldNumber(f);
    ++uPBlvl;
    PbLevel& l = levels_[uPBlvl];
    l = PbLevel{};
    l.buffer.assign(PB_LEVEL_SIZE, 0);
    l.stream = pb_ostream_from_buffer(l.buffer.data(), PB_LEVEL_SIZE);
    l.ID = wId;
    // Kept apart from ID, which vProtoField overwrites with the number of each field it handles,
    // the closing one included. vPbClose needs the opening number.
    l.wOpenId = wId;
    l.bNest = !bArray;
    const auto& table = run.rec.table;
    const size_t i = run.uField;
    if (!bArray) {
        // A nest inside an array repeats with its elements, so it takes over the parent's element
        // index; its fields are then read with the same shift and still carry tags.
        if (parent.IsArray != 0) {
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Nesting In ARRAY=%d PBLvl=%d Row=%d", parent.IsArray, uPBlvl,
                       ctx.uRowNum);
            l.IsArray = PB_COMPLEX_ARRAY;
            l.AryNdx = parent.AryNdx;
        }
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "NEST-ON ID=%s PBLvl=%d AryNdx=%d IsArry=%d Row=%d",
                   std::string(f.acUnits, strnlen(f.acUnits, sizeof f.acUnits)).c_str(), uPBlvl, l.AryNdx, l.IsArray,
                   ctx.uRowNum);
        return;
    }
    // Simple means exactly one field, not a nest, between ArrayON and ArrayOFF: ON at 4, the field
    // at 5, OFF at 6. Any other content makes the array complex, and its elements keep their tags.
    const bool bSimple = i + 2 < table.size() && table[i + 1].wFormat != FMT_NEST_START &&
                         table[i + 2].wFormat == FMT_ARRAY_OFF;
    l.IsArray = bSimple ? PB_SIMPLE_ARRAY : PB_COMPLEX_ARRAY;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), bSimple ? "SIMPLE Array to follow LVL=%d Row=%d" : "COMPLEX Array to follow LVL=%d Row=%d",
               uPBlvl, ctx.uRowNum);
    // The count is run down at each ArrayOFF, and uOnField is where vProtoField jumps back to for
    // the next element.
    l.wCount = f.wCount;
    l.uOnField = i;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ARRY_ON %d/%d/%d IsArray=%d", l.wCount, wId, uPBlvl, l.IsArray);
    if (l.wCount == 0) {
        // No elements: the fields up to the matching ArrayOFF are passed
        // over and the array writes nothing, as an empty repeated field.
        int iDepth = 0;
        // An inner ArrayON raises the depth and its ArrayOFF lowers it again, so the loop stops at
        // the closer of this array. With ON, ON, OFF, OFF it is the second OFF.
        size_t k = i + 1;
        for (; k < table.size(); ++k) {
            if (table[k].wFormat == FMT_ARRAY_ON) ++iDepth;
            if (table[k].wFormat == FMT_ARRAY_OFF && iDepth-- == 0) break;
        }
        // The level is dropped by hand, because vPbClose would write a tag and a length of zero.
        levels_[uPBlvl] = PbLevel{};
        --uPBlvl;
        run.uField = k < table.size() ? k : table.size() - 1;
    }
}

// Appends the finished level to its parent as tag, length and bytes: number 5 with three bytes
// gives 2A 03 and the bytes. There must be an open level, as the parent is uPBlvl - 1; vProtoField
// checks that first.
void FormHooks::vPbClose(ReportRun& run, bool bArray) {
    AutomationContext& ctx = run.ctx;
    PbLevel& l = levels_[uPBlvl];
    PbLevel& parent = levels_[uPBlvl - 1];
    const uint64_t uTag = (static_cast<uint64_t>(l.wOpenId) << 3) | WT_LENGTH;
    const size_t n = l.stream.bytes_written;
    const uint16_t wLvl = uPBlvl;
    // Stepped down before the writes, so that bPbCheck reports the fill of the parent, whose
    // buffer is the one that can overflow here.
    --uPBlvl;
    bool bOk = pb_encode_varint(&parent.stream, uTag);
    bOk = bOk && pb_encode_varint(&parent.stream, n);
    bOk = bOk && pb_write(&parent.stream, l.buffer.data(), n);
    bPbCheck(run, bOk, bArray ? "array" : "nest");
    if (bArray) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ARRY_OFF PBLvl=%d ID=%d", wLvl, static_cast<int>(uTag));
        vVxDiagLog(ctx.uRowCode(DIAG_DUMP), "%s", sHexDump(l.buffer.data(), n).c_str());
    } else {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "NEST_OFF PBlvl=%d ID=%d", wLvl, static_cast<int>(uTag));
    }
    // Cleared last, since the write and the dump above still read this level's buffer.
    levels_[wLvl] = PbLevel{};
}

// Encodes one row of the field table, or opens, repeats or closes a level. It steers the walk
// through the table by setting run.uField, and leaves the computed value in v for the copy at the
// end.
void FormHooks::vProtoField(ReportRun& run, const ReportField& fIn, PackedValue& v) {
    AutomationContext& ctx = run.ctx;
    // A copy, because an integer field with 'F' changes its format to real before Rtdb2Rtdb sees
    // it.
    ReportField f = fIn;
    {
        PbLevel& l = levels_[uPBlvl];
        l.ID = wProtoFieldNumber(f);
        ctx.lRptIndex = l.AryNdx;
    }
    ReportOperand xOperand(ctx, run.row.lRtu, run.entry.dbm.iKnown());
    const std::string m1 = f.sMath(0);
    // A first operation starting with 'F' asks for float output. The letter is skipped before the
    // math, so "F*0.1" is worked out as "*0.1".
    const bool bF = !m1.empty() && m1[0] == 'F';
    auto floatMath = [&](float x, bool bSkipF) {
        x = fXmlMath(x, bSkipF && bF ? m1.c_str() + 1 : m1.c_str(), &xOperand);
        x = fXmlMath(x, f.sMath(1).c_str(), &xOperand);
        return fXmlMath(x, f.sMath(2).c_str(), &xOperand);
    };
    bool bCopy = true;
    const uint16_t w = f.wFormat;
    switch (w) {
    case FMT_BOOL:
    case FMT_CHAR8: {
        PbLevel& l = levels_[uPBlvl];
        // Several characters go out as one string, except in a simple array, where a string would
        // need its own length; there, as with a count of 1, the first byte is written as a number.
        if (w == FMT_CHAR8 && f.wCount > 1 && l.IsArray != PB_SIMPLE_ARRAY) {
            vPbTag(run, WT_LENGTH);
            bPbCheck(run, pb_encode_string(&l.stream, v.ab.data(), v.uLen), "string");
            break;
        }
        vPbTag(run, WT_VARINT);
        bPbCheck(run, pb_encode_varint(&l.stream, v.ab[0]), "value");
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "NanoPB Value Bytes=%d Val=%d/%d Row=%d",
                   static_cast<int>(l.stream.bytes_written), v.ab[0], lOf(v), ctx.uRowNum);
        break;
    }
    case FMT_UINT:
    case FMT_SINT:
    case FMT_UINT16:
    case FMT_SINT16: {
        PbLevel& l = levels_[uPBlvl];
        int32_t lRaw = lOf(v);
        // A signed code reads a narrow point with its sign: -1 stays -1.
        if (w == FMT_SINT || w == FMT_SINT16) {
            if (v.uLen == 1) lRaw = static_cast<int8_t>(v.ab[0]);
            else if (v.uLen == 2) lRaw = static_cast<int16_t>(v.ab[0] | (v.ab[1] << 8));
        }
        // Set after the sign step, which needs the length as it was read.
        v.uLen = w == FMT_UINT || w == FMT_SINT ? 4 : 2;
        if (!bF) {
            vPbTag(run, WT_VARINT);
            int32_t lv = lRaw;
            // Each step works on the result of the one before, and the final number is put back
            // into v for the copy.
            for (size_t k = 0; k < 3; ++k) lv = lXmlMath(lv, f.sMath(k).c_str(), &xOperand);
            std::memcpy(v.ab.data(), &lv, 4);
            // Sign-extended: a negative number takes ten bytes.
            bPbCheck(run, pb_encode_varint(&l.stream, static_cast<uint64_t>(static_cast<int64_t>(lv))), "value");
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "NanoPB Value Bytes=%d Val=%d/%d/%g Row=%d",
                       static_cast<int>(l.stream.bytes_written), lv, lOf(v), static_cast<double>(fOf(v)), ctx.uRowNum);
        } else {
            vPbTag(run, WT_FIXED32);
            const float x = floatMath(static_cast<float>(lRaw), true);
            vVxDiagLog(DIAG_DISPLAY, "'F' Int=%d Flt=%g", lRaw, static_cast<double>(x));
            std::memcpy(v.ab.data(), &x, 4);
            bPbCheck(run, pb_encode_fixed32(&l.stream, v.ab.data()), "value");
            f.wFormat = FMT_REAL32;
            v.uLen = 4;
        }
        break;
    }
    case FMT_REAL32: {
        PbLevel& l = levels_[uPBlvl];
        // With 'F' the bytes hold an integer, signed 16 bits for length 2 and otherwise 32, and
        // are turned into a float before the math.
        if (bF) {
            int16_t i16;
            std::memcpy(&i16, v.ab.data(), 2);
            const float x = v.uLen == 2 ? static_cast<float>(i16) : static_cast<float>(lOf(v));
            std::memcpy(v.ab.data(), &x, 4);
            v.uLen = 4;
        }
        if (v.uLen == 4) {
            const float x = floatMath(fOf(v), true);
            std::memcpy(v.ab.data(), &x, 4);
        }
        vPbTag(run, WT_FIXED32);
        bPbCheck(run, pb_encode_fixed32(&l.stream, v.ab.data()), "value");
        break;
    }
    case FMT_TEXT:
    case FMT_TEXT8:
    case FMT_TEXT16:
    case FMT_ALLCHARS: {
        PbLevel& l = levels_[uPBlvl];
        vPbTag(run, WT_LENGTH);
        // The text ends at its first zero byte or at FIELD_VALUE_MAX; v.uLen plays no part.
        const size_t n = strnlen(reinterpret_cast<const char*>(v.ab.data()), FIELD_VALUE_MAX);
        bPbCheck(run, pb_encode_string(&l.stream, v.ab.data(), n), "text");
        break;
    }
    case FMT_UINT64:
    case FMT_SINT64: {
        PbLevel& l = levels_[uPBlvl];
        vPbTag(run, WT_VARINT);
        // The math operations are not applied to 64-bit values. A negative one is sent as its
        // unsigned bit pattern in ten bytes.
        bPbCheck(run, pb_encode_varint(&l.stream, u64Of(v)), "value");
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "NanoPB Value Bytes=%d Val=%d/%d Row=%d",
                   static_cast<int>(l.stream.bytes_written), lOf(v), lOf(v), ctx.uRowNum);
        break;
    }
    case FMT_REAL64: {
        PbLevel& l = levels_[uPBlvl];
        vPbTag(run, WT_FIXED64);
        bPbCheck(run, pb_encode_fixed64(&l.stream, v.ab.data()), "value");
        break;
    }
    case FMT_NEST_START:
        vPbOpen(run, f, false);
        bCopy = false;
        break;
    case FMT_ARRAY_ON:
        vPbOpen(run, f, true);
        bCopy = false;
        break;
    case FMT_NEST_END:
    case FMT_ARRAY_OFF: {
        bCopy = false;
        // A closer with no open level is passed over, which also protects vPbClose from stepping
        // below level 0.
        if (uPBlvl == 0) break;
        PbLevel& l = levels_[uPBlvl];
        const bool bArray = w == FMT_ARRAY_OFF;
        // bNest is true for a nest and bArray for an ArrayOFF, so equal values mean that the kinds
        // do not match. The level stays open.
        if (l.bNest == bArray) {
            // A closer of the other kind would end the wrong level.
            saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                     "ERROR: %s inside an open %s ignored Row=%d", bArray ? "ArrayOFF" : "NestEnd",
                                     l.bNest ? "nest" : "array", ctx.uRowNum);
            break;
        }
        if (!bArray) {
            vPbClose(run, false);
            break;
        }
        // A count of 3 goes to 2 and 1 with a jump back each time, then to 0 and closes: three
        // passes with AryNdx 0, 1 and 2. vPbOpen has already removed arrays with a count of 0.
        --l.wCount;
        // Counts the repeats of all arrays in the report together, because nested counts multiply:
        // 100 in 100 makes 10000 passes.
        if (l.wCount != 0 && ++uElements_ > PB_ELEMENTS_MAX) {
            saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                     "ERROR: protobuf report makes more than %u array elements Row=%d",
                                     static_cast<unsigned>(PB_ELEMENTS_MAX), ctx.uRowNum);
            bPbFailed_ = true;
            break;
        }
        if (l.wCount != 0) {
            // The next element starts again after this array's own ArrayON.
            ++l.AryNdx;
            run.uField = l.uOnField;
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ARRY_ON %d/%d/%d", l.AryNdx, l.wCount, uPBlvl);
            break;
        }
        vPbClose(run, true);
        break;
    }
    default: break;
    }
    {
        const PbLevel& l = levels_[uPBlvl];
        // Set after the switch, so it belongs to the level that is open now, and the next field is
        // read at the right element.
        run.uReadShift = l.IsArray != 0 ? l.AryNdx : 0;
    }
    if (bPbFailed_) {
        // The report is refused: its other fields need not be read.
        run.uField = run.rec.table.empty() ? 0 : run.rec.table.size() - 1;
        return;
    }
    // Rows that only open or close a level have no value to copy, and address 0 means no target.
    if (bCopy && f.lRtdbAddr != 0) Rtdb2Rtdb(run, f, v, std::nullopt, false);
}

void FormHooks::vProtoEnd(ReportRun& run) {
    AutomationContext& ctx = run.ctx;
    // Bytes reach a parent only through vPbClose, so releasing the open levels drops their fields
    // while the rest of the message is still written.
    if (uPBlvl != 0) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: protobuf report ends with %d levels open, their fields left out Row=%d",
                                 uPBlvl, ctx.uRowNum);
        vPbRelease();
    }
    ctx.lRptIndex = 0;
    run.uReadShift = 0;
    if (!bPbActive_ || bPbFailed_) return;
    // The message reaches the file here in a single write, so a report refused earlier has put
    // none of its bytes there. An empty message writes nothing.
    const size_t n = levels_[0].stream.bytes_written;
    if (n && std::fwrite(PB_Buffer.data(), 1, n, run.fp) != n) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS), "ERROR writing %s : %m Row=%d",
                                 run.sPath.c_str(), ctx.uRowNum);
        bPbFailed_ = true;
    }
}

}  // namespace saltrune::automation
