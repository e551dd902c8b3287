// Hostile compressed payloads: byte 0 picks the method and capacity, the
// rest is the stream. Expansion must stay in its buffer and, on success,
// compressing the result again must round-trip.
#include <cstdint>
#include <cstring>
#include <vector>

#include "saltrune/byte_scramble.hpp"
#include "saltrune/payload_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1200) return 0;
    const uint8_t m = data[0] & 0xC0;
    const uint16_t cap = static_cast<uint16_t>(size - 1 + (data[0] & 0x3F) * 24);
    std::vector<uint8_t> buf(data + 1, data + size);
    buf.resize(cap > buf.size() ? cap : buf.size());
    const int16_t n = saltrune::wVexilDecompress(buf.data(), static_cast<uint16_t>(size - 1), cap, m);
    if (n < 0 || n > cap) __builtin_trap();
    if (n > 0 && (m == 0x40 || m == 0x80)) {
        std::vector<uint8_t> plain(buf.begin(), buf.begin() + n);
        std::vector<uint8_t> c = plain;
        uint16_t len = static_cast<uint16_t>(n);
        const uint8_t mm = saltrune::uVexilCompress(c.data(), &len);
        c.resize(plain.size() + 64);
        const int16_t back = saltrune::wVexilDecompress(c.data(), len, static_cast<uint16_t>(c.size()), mm);
        if (back != n || std::memcmp(c.data(), plain.data(), plain.size()) != 0) __builtin_trap();
    }
    std::vector<uint8_t> s(data, data + size);
    uint16_t held = static_cast<uint16_t>(size);
    saltrune::uSearchScramble(s.data(), &held);
    if (held > size) __builtin_trap();
    return 0;
}
