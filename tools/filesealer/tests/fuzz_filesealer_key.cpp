// The key text decoder on any text; whatever it decodes encodes and decodes
// back to the same bytes, and so does the input taken as bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<uint8_t> key = filesealer::pFrom64toBin(text);
    if (key.size() > size) __builtin_trap();
    if (filesealer::pFrom64toBin(filesealer::sTo64(key)) != key) __builtin_trap();
    const std::vector<uint8_t> raw(data, data + size);
    if (filesealer::pFrom64toBin(filesealer::sTo64(raw)) != raw) __builtin_trap();
    return 0;
}
