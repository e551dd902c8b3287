// Hex scrambling: a text of hexadecimal digits turned into bytes, run
// through the system's one byte scrambler (the UDP link's and the PLC
// library's, so either end undoes the other) and written back as digits.
#pragma once

#include <cstdint>

namespace saltrune::pod {

struct ScrambleRecord {
    int32_t lLength = 0;        // in: characters to take; out: valid ones found
    int32_t lDirection = 0;     // not 0 scramble, 0 unscramble
    int32_t lResultLength = 0;  // out: digits written, twice the bytes
};

// Converts sText in place; pWork holds at least lLength / 2 bytes. Only
// "0" to "f" count: the text ends at the first other character.
void VIR_scramble(ScrambleRecord& r, char* sText, uint8_t* pWork);

}  // namespace saltrune::pod
