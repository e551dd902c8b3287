// The web archive row's outside inputs from any bytes: an allow-list file
// (two length bytes, then its text), the nine 32-byte text points and the
// six date registers behind it. The list holds only whole paths, the
// date part of a URL only what a date writes, and a command line's
// program is one the list allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handlers/web_fetch.hpp"

namespace sa = saltrune::automation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    auto take = [&](size_t n) {
        const size_t k = std::min(n, size - at);
        const uint8_t* p = data + at;
        at += k;
        return std::string(reinterpret_cast<const char*>(p), k);
    };
    const std::string sLen = take(2);
    const size_t uFile = sLen.size() == 2 ? (static_cast<uint8_t>(sLen[0]) | static_cast<uint8_t>(sLen[1]) << 8) : 0;
    const std::string sFile = take(uFile);

    const std::vector<std::string> asAllowed = sa::asParsePrograms(sFile);
    for (const std::string& p : asAllowed) {
        if (p.empty() || p[0] != '/' || static_cast<unsigned char>(p.back()) <= ' ' ||
            p.find('\n') != std::string::npos)
            std::abort();
    }

    sa::WebTexts t;
    for (std::string& s : t) {
        uint8_t ab[sa::WEB_TEXT_LEN] = {};
        const std::string raw = take(sa::WEB_TEXT_LEN);
        std::memcpy(ab, raw.data(), raw.size());
        s = sa::sPointText(ab);
        if (s.size() > sa::WEB_TEXT_LEN || s.find('\0') != std::string::npos) std::abort();
    }

    int32_t alDate[6] = {};
    for (int32_t& v : alDate) {
        const std::string w = take(4);
        uint32_t u = 0;
        for (size_t k = 0; k < w.size(); ++k) u |= static_cast<uint32_t>(static_cast<uint8_t>(w[k])) << (8 * k);
        // Mostly values a date could have.
        v = (u >> 31) ? static_cast<int32_t>(u) : static_cast<int32_t>(u % 10000);
    }
    std::string sDate = sa::sUrlDate(2024, 1, 1, 0, 0, 15);
    if (sa::bValidDate(alDate)) {
        sDate = sa::sUrlDate(alDate[0], alDate[1], alDate[2], alDate[3], alDate[4], alDate[5]);
        if (sDate.size() != 21 || sDate.find_first_not_of("0123456789/%:") != std::string::npos) std::abort();
    }

    for (size_t k = 0; k < 4; ++k) {
        const std::vector<std::string> argv = sa::asSplitCommand(sa::sFetchLine(k, t, sDate));
        for (const std::string& w : argv)
            if (w.find('"') != std::string::npos) std::abort();
        if (argv.empty()) continue;
        const std::string sProgram = sa::sAllowedProgram(argv[0], asAllowed);
        if (sProgram.empty()) continue;
        if (std::find(asAllowed.begin(), asAllowed.end(), sProgram) == asAllowed.end()) std::abort();
        if (sProgram != argv[0] && (argv[0].find('/') != std::string::npos ||
                                    sProgram.size() <= argv[0].size() ||
                                    sProgram.compare(sProgram.size() - argv[0].size() - 1, std::string::npos,
                                                     "/" + argv[0]) != 0))
            std::abort();
    }
    return 0;
}
