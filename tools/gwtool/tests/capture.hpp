// Test helpers: what a printing function writes, and reply slots.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace gwtool::test {

// The text f(out) prints.
template <class F>
std::string sPrinted(F&& f) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    f(out);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

inline void vPutU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
inline void vPutU64(std::vector<uint8_t>& b, uint64_t v) {
    vPutU32(b, static_cast<uint32_t>(v));
    vPutU32(b, static_cast<uint32_t>(v >> 32));
}

// A slot as the point database writes it: descriptor (type in bits 0..4,
// address in bits 12..29), then the value bytes.
inline void vSlot(std::vector<uint8_t>& b, uint32_t uType, uint32_t uAddr, const std::vector<uint8_t>& value) {
    vPutU32(b, (uType & 0x1F) | ((uAddr & 0x3FFFF) << 12));
    b.insert(b.end(), value.begin(), value.end());
}
inline std::vector<uint8_t> vWord(uint32_t v) {
    std::vector<uint8_t> b;
    vPutU32(b, v);
    return b;
}
inline std::vector<uint8_t> vQuad(uint64_t v) {
    std::vector<uint8_t> b;
    vPutU64(b, v);
    return b;
}
inline std::vector<uint8_t> vText(const std::string& s, size_t uWidth) {
    std::vector<uint8_t> b(uWidth, 0);
    std::memcpy(b.data(), s.data(), s.size() < uWidth ? s.size() : uWidth);
    return b;
}

}  // namespace gwtool::test
