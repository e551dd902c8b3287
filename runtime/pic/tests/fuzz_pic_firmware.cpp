// "modem.ver" text, image files and version texts as they come from files
// and from the co-processor.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "saltrune/pic_modem.hpp"

using namespace saltrune::pic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    const PicImageSum sum = xPicImageSum(s);
    if (sum.uBadRecords > sum.uRecords) __builtin_trap();
    const std::string name = sPicVerFileName(s);
    if (name.size() >= PIC_IMAGE_NAME) __builtin_trap();
    const size_t half = size / 2;
    const std::string_view a = s.substr(0, half), b = s.substr(half);
    const int c = iPicVersionCompare(a, b);
    if (c != 2 && iPicVersionCompare(b, a) != -c) __builtin_trap();
    if (bPicVersionTextValid(a) && (a.find('/') != std::string_view::npos || a.size() > PIC_VERSION_TEXT))
        __builtin_trap();
    (void)bPicImageMatches(name, a);
    (void)sPicImageVersion(s);
    return 0;
}
