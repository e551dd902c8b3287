#include "scramble.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "saltrune/byte_scramble.hpp"
#include "saltrune/hex.hpp"

namespace saltrune::plc {

namespace {

// A message's text is preceded by its capacity and current-length bytes.
constexpr int MSG_CAPACITY_AT = -2, MSG_LENGTH_AT = -1;
constexpr int BYTES_MAX = 127;  // whole pairs of a 255-character text

// A digit that is not hexadecimal counts as 0, so every pair gives a byte
// and the text keeps its length.
uint8_t uPair(const char* p) {
    const int hi = std::max(saltrune::iHexValue(p[0]), 0);
    const int lo = std::max(saltrune::iHexValue(p[1]), 0);
    return static_cast<uint8_t>(hi << 4 | lo);
}

}  // namespace

void USP_scramble(ArgWord* pFrame) {
    const bool bScramble = static_cast<uint32_t>(pFrame[0]) != 0;
    char* sText = reinterpret_cast<char*>(pFrame[1]);
    const int32_t lChars = static_cast<int32_t>(static_cast<uint32_t>(pFrame[2]));
    pFrame[3] = 0;
    if (!sText || lChars < 2) return;
    uint8_t* pHead = reinterpret_cast<uint8_t*>(sText);
    // No further than the text's own pairs, whatever the count asks.
    const size_t uHeld = strnlen(sText, std::min(pHead[MSG_LENGTH_AT], pHead[MSG_CAPACITY_AT]));
    const int n = static_cast<int>(std::min<size_t>({size_t(lChars) / 2, uHeld / 2, size_t(BYTES_MAX)}));
    if (n == 0) return;
    uint8_t buf[BYTES_MAX];
    for (int i = 0; i < n; ++i) buf[i] = uPair(sText + 2 * i);
    if (bScramble)
        vScrambleChain(buf, static_cast<int16_t>(n));
    else
        vUnscrambleChain(buf, static_cast<int16_t>(n));
    char pair[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", buf[i]);
        std::memcpy(sText + 2 * i, pair, 2);
    }
    sText[2 * n] = 0;
    // The message's length follows the text, or the kernel keeps the old one.
    pHead[MSG_LENGTH_AT] = static_cast<uint8_t>(2 * n);
    pFrame[3] = static_cast<uint32_t>(2 * n);
}

UspRoutine uspdef_scramble(char* pName) {
    std::strcpy(pName, "SCRAMBLE");
    return &USP_scramble;
}

}  // namespace saltrune::plc
