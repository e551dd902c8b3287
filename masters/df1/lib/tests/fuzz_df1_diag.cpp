// libFuzzer target: the Diagnostic Status answer (decoding and the store of
// its words). Byte 0 holds the RTU flags' low byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "df1.hpp"
#include "saltrune/message.hpp"

uint8_t _fReconfigure = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // An exact copy, so a read past the answer is seen.
    std::vector<uint8_t> d(data + 1, data + size);
    df1fam::pIdentifyPlc(d, data[0]);
    static ModuleMessage m;
    const size_t n = df1fam::uBuildModelInfoWrite(&m, 5, 30105, d);
    if (n > sizeof m) __builtin_trap();
    return 0;
}
