// libFuzzer target: a report definition file, then each of its fields
// packed from the input's bytes as a typed-read answer, evaluated with its
// math, and its search text scanned over the input as a source text.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string>

#include "field_format.hpp"
#include "report_defs.hpp"
#include "report_text.hpp"

namespace {

class AnyPoint : public saltrune::automation::PointOperand {
public:
    bool bReadPoint(int32_t lAddress, uint32_t& uType, uint32_t& uRaw) override {
        uType = static_cast<uint32_t>(lAddress) & 0x1F;
        uRaw = static_cast<uint32_t>(lAddress) * 2654435761u;
        return (lAddress & 1) == 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace saltrune::automation;
    std::span<const uint8_t> in(data, size);
    ReportRecord rec;
    bParseReportDefinition(in, rec);
    AnyPoint points;
    TextScanner scan;
    scan.vSetText(std::string(reinterpret_cast<const char*>(data), size));
    size_t k = 0;
    for (const ::ReportField& f : rec.table) {
        if (++k > 64) break;
        // The bytes behind the table stand for the typed-read answers.
        const size_t at = std::min(size, REPORT_TOP_HEADER + rec.uTableSize + 8 * (k - 1));
        PackedValue v = xPackField(f, in.subspan(at));
        (void)sValueText(xEvaluateField(f, v, &points), true);
        char text[64] = "value";
        for (size_t i = 0; i < 3; ++i) (void)wXmlMath(text, sizeof text, f.sMath(i).c_str());
        std::string search = f.acName;
        scan._fIsNumeric = (f.wFormat & 1) != 0;
        (void)scan.vMyScanLine(iFieldLine(f), iFieldWord(f), iFieldCount(f), search);
        char tmpl[160] = {};
        std::memcpy(tmpl, rec.head.acName, sizeof rec.head.acName);
        vReplaceString(tmpl, sizeof tmpl, "${RTU#", static_cast<int16_t>(f.wCount));
        vReplaceString(tmpl, sizeof tmpl, "${TAG}", f.acUnits);
        std::string js;
        vWriteJsonString(tmpl, js);
        char safe[64];
        vMakeXMLsafe(f.acName, safe, sizeof safe);
    }
    return 0;
}
