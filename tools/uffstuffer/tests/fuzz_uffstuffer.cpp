// One input holds a command line and a UFF image: the arguments after the
// file name, each ended by a NUL, then an empty argument, then the image.
// The patcher must refuse or handle every pair, changing only the bytes it
// reports.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stuffer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    size_t pos = 0;
    for (;;) {
        size_t end = pos;
        while (end < size && data[end] != 0) ++end;
        if (end == size) return 0;
        if (end == pos) break;
        args.emplace_back(reinterpret_cast<const char*>(data + pos), end - pos);
        pos = end + 1;
        if (args.size() > 16) return 0;
    }
    std::vector<uint8_t> image(data + pos + 1, data + size);
    uffstuffer::StuffRequest r;
    std::string err;
    if (!uffstuffer::bParseRequest(args, r, err)) return 0;
    const std::vector<uint8_t> before = image;
    std::string out;
    uffstuffer::Dirty d;
    const int rc = uffstuffer::iStuff(image, r, out, d);
    if (d.uFrom + d.uSize > image.size() || image.size() != before.size()) __builtin_trap();
    for (size_t i = 0; i < image.size(); ++i)
        if (image[i] != before[i] && (rc != 0 || i < d.uFrom || i >= d.uFrom + d.uSize)) __builtin_trap();
    return 0;
}
