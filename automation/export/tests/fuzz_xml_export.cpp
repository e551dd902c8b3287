// libFuzzer target: the input as a measurement system file and as a report
// definition, each made into its template; the escaped texts are checked
// to hold nothing that breaks an XML document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xml_export.hpp"

namespace {

// Raw specials, control characters and '&' without its reference break it.
void vCheckSafe(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '<' || c == '>' || c == '"' || c == '\'' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            std::abort();
        if (c == '&') {
            const size_t semi = s.find(';', i);
            if (semi == std::string::npos || semi - i > 7) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace saltrune::automation;
    const std::vector<uint8_t> bytes(data, data + size);
    MdSystemFile sys;
    if (bParseMdSystem(bytes, sys)) (void)sSystemTemplate(sys, "010.000.000.001");
    const std::string eth(sys.settings.acIpAddress, strnlen(sys.settings.acIpAddress, sizeof sys.settings.acIpAddress));
    (void)sSystemTemplate(sys, eth.c_str());

    ReportRecord rec;
    bParseReportDefinition(std::span<const uint8_t>(data, size), rec);
    if (rec.table.size() > 256) rec.table.resize(256);
    (void)sReportTemplate(rec);
    (void)sReportBaseName(std::string_view(rec.head.acName, strnlen(rec.head.acName, sizeof rec.head.acName)));

    vCheckSafe(sXmlSafe(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
