// The loaded text and its search on any file: OPENTEXT of the bytes, then
// FINDTEXT with keys and lengths from the input. Every result is at most
// 255 characters of the masked text, the text holds no control character,
// and the position never passes its end. The UFF identity of the same
// bytes is a text of at most 255 characters.
// Input: a count of searches, then per search a length byte, a maximum
// byte and the key; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "shell_text.hpp"

using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t at = 0;
    const size_t uSearches = data[at++] % 8;
    struct Search {
        std::string sKey;
        int32_t lMax;
    } searches[8];
    for (size_t k = 0; k < uSearches && at + 2 <= size; ++k) {
        const size_t uLen = data[at] % 16;
        searches[k].lMax = static_cast<int8_t>(data[at + 1]) * 3;
        at += 2;
        const size_t take = uLen < size - at ? uLen : size - at;
        searches[k].sKey.assign(reinterpret_cast<const char*>(data + at), take);
        at += take;
    }
    static int fd = memfd_create("fuzz_plc_text", 0);
    if (fd < 0) return 0;
    ftruncate(fd, 0);
    pwrite(fd, data + at, size - at, 0);
    char sPath[64];
    std::snprintf(sPath, sizeof sPath, "/proc/self/fd/%d", fd);

    const int32_t lSize = OpenText(sPath);
    if (size - at == 0 ? lSize > 0 : lSize != static_cast<int32_t>(size - at + 2)) std::abort();
    const std::string& sText = sLoadedText();
    for (char c : sText) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 1 && u <= 31) std::abort();
    }
    for (size_t k = 0; k < uSearches; ++k) {
        const std::string s = FindText(searches[k].sKey.c_str(), searches[k].lMax);
        if (s.size() > LIB_TEXT_MAX || static_cast<size_t>(lTextPosition()) > sText.size()) std::abort();
        if (!s.empty() && sText.find(s) == std::string::npos) std::abort();
    }
    const std::string sUff = sUffIdentity(data + at, size - at);
    if (sUff.size() > LIB_TEXT_MAX) std::abort();
    return 0;
}
