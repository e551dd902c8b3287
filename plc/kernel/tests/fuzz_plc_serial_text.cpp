// The escape expansion of serial texts on any bytes and lengths: it reads
// and writes nothing beyond the length it is given, never lengthens the
// text, and gives back every byte sequence that the reading side escaped.
// Input: the text; the first byte also picks a length at or below its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "serial_ports.hpp"

using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    if (n > 0xFFFF) n = 0xFFFF;
    // Exactly as long as the length, so a read past it is caught.
    const size_t uLen = n == 0 ? 0 : (p[0] & 1 ? n : n * p[0] / 256);
    std::unique_ptr<char[]> text(new char[uLen ? uLen : 1]);
    std::memcpy(text.get(), p, uLen);
    uint16_t wLen = static_cast<uint16_t>(uLen);
    MsgDecode2ASCII(text.get(), &wLen);
    if (wLen > uLen) std::abort();

    // The reading side's escapes come back as the bytes they stand for.
    std::vector<char> esc;
    const size_t uBytes = n < 0x3FFF ? n : 0x3FFF;
    for (size_t i = 0; i < uBytes; ++i) {
        char e[4];
        const size_t k = uEscapeByte(p[i], e);
        esc.insert(esc.end(), e, e + k);
    }
    uint16_t wEsc = static_cast<uint16_t>(esc.size());
    MsgDecode2ASCII(esc.data(), &wEsc);
    if (wEsc != uBytes || (uBytes && std::memcmp(esc.data(), p, uBytes) != 0)) std::abort();
    return 0;
}
