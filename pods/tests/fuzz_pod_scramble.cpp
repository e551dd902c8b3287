// The hex scrambler over any register text: byte 0 the length asked for
// (a signed count, as the block's register gives it), byte 1 the
// direction, the rest the text. A text of digits alone comes back from a
// scramble and an unscramble as its capitals, an odd last digit dropped.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fn_scramble.hpp"
#include "saltrune/diag.hpp"

using saltrune::pod::ScrambleRecord;
using saltrune::pod::VIR_scramble;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    if (n < 2) return 0;
    char s[256] = {};
    const size_t k = n - 2 < 255 ? n - 2 : 255;
    std::memcpy(s, p + 2, k);
    ScrambleRecord r{static_cast<int8_t>(p[0]) * 2, p[1] & 1, 0};
    if (r.lLength > 255) r.lLength = 255;
    uint8_t work[128] = {};
    char before[256];
    std::memcpy(before, s, sizeof s);
    VIR_scramble(r, s, work);
    if (r.lResultLength < 0 || r.lResultLength > r.lLength || s[r.lResultLength] != 0) std::abort();

    bool bDigits = r.lLength > 0;
    for (int32_t i = 0; i < r.lLength; ++i) bDigits = bDigits && std::isxdigit(static_cast<unsigned char>(before[i]));
    if (!bDigits || !r.lDirection) return 0;
    ScrambleRecord u{r.lResultLength, 0, 0};
    VIR_scramble(u, s, work);
    for (int32_t i = 0; i < u.lResultLength; ++i)
        if (s[i] != std::toupper(static_cast<unsigned char>(before[i]))) std::abort();
    return 0;
}
