// The alias listing's lines as the pod screens read them, the passwords'
// file read as records, and the value text of any slot.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pod_screens.hpp"
#include "saltrune/clients/pod_console.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        std::string a, b;
        int32_t reg = 0;
        saltrune::podcon::bParseAliasPass(line.c_str(), a, b);
        if (saltrune::podcon::bParseAliasLine(line.c_str(), reg, a)) saltrune::podcon::cAliasTarget(a);
        at = end + 1;
    }
    std::string pass;
    saltrune::podcon::eFindPodPassword(std::vector<uint8_t>(data, data + size), size ? data[0] : 0, 1001, pass);
    if (size >= 1) sPodValueText(data[0] & 0x1F, data + 1, size - 1);
    return 0;
}
