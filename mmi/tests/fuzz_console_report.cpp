// A report file over arbitrary bytes: its fields, label and value columns,
// and the moves over them stay within the fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "custom_report.hpp"

// Broken limits end in abort, which the fuzzer reports as a crash; the results of the label, value
// and prompt calls are dropped, since only their running over the bytes matters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    const ReportText t = xReadReportText(s);
    if (t.sTitle.size() > saltrune::CSS_TITLE_MAX || t.sPassword.size() > saltrune::CSS_PASSWORD_MAX ||
        t.fields.size() > static_cast<size_t>(saltrune::CSS_FIELDS_MAX))
        std::abort();
    std::vector<saltrune::CssField> fields;
    ReportRead r;
    r.bOk = size > 0;
    ReportPoint p;
    // The remainder keeps the type within 0 to 17: a first byte of 20 gives 2.
    p.uType = size ? data[0] % 18 : 0;
    p.value.assign(data, data + std::min<size_t>(size, 256));
    r.points.push_back(p);
    for (const std::string& f : t.fields) {
        if (f.size() > saltrune::CSS_FIELD_MAX) std::abort();
        saltrune::CssField c;
        // Fields that do not parse are skipped, so fields can be shorter than t.fields, and the
        // view below counts only the parsed ones.
        if (saltrune::eParseCssField(f, &c) != saltrune::CssParse::Ok) continue;
        fields.push_back(c);
        sReportLabel(c.sLabel, true, c.cCode);
        sReportValue(c.cCode, r, true, true);
        iReportWords(c.cCode, c.sLabel, false);
        ReportValueBytes v;
        bReportEditValue(c.cCode, p.uType, f, &v);
        sReportPrompt(c.cCode, r);
    }
    ReportView v;
    v.nFields = static_cast<int>(fields.size());
    for (char k : std::string("nNpPtTbB")) {
        vReportMove(v, k);
        // With no fields there is no valid selection, so only iW is checked then.
        if (v.nFields > 0 && (v.iSel < 0 || v.iSel >= v.nFields)) std::abort();
        if (v.iW < 1) std::abort();
    }
    int k = 0;
    iReportFind(fields, 0, "a", &k);
    return 0;
}
